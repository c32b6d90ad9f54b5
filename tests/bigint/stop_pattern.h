// Death-test pattern for the module's precondition stop: the unit name and the exact condition
// text, with every regular-expression metacharacter of the text escaped.
#ifndef VELTRO_TESTS_BIGINT_STOP_PATTERN_H
#define VELTRO_TESTS_BIGINT_STOP_PATTERN_H

#include <cstring>
#include <string>

inline std::string stop_pattern(const char *condition) {
    std::string out = "bigint: .*Assertion `";
    for (const char *p = condition; *p; ++p) {
        if (std::strchr("\\^$.|?*+()[]{}", *p)) out += '\\';
        out += *p;
    }
    return out + "' failed";
}

#endif
