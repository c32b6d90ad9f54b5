// The client's text helpers for HTTP header lines and values (header_guard, byteranges, the range
// reply): ASCII only, whatever the locale, as HTTP is.
#pragma once

#include <cstddef>
#include <string_view>

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// a and b are equal but for the case of ASCII letters.
constexpr bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// `line` starts with `name` but for the case of ASCII letters.
constexpr bool starts_with_letters(std::string_view line, std::string_view name) {
    return line.size() >= name.size() && same_letters(line.substr(0, name.size()), name);
}

// A space or a tab: the blanks between the words of a header value.
constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// A blank or a byte of a line end: what surrounds a value taken from a whole header line.
constexpr bool is_blank_or_line_end(char c) {
    return is_blank(c) || c == '\r' || c == '\n';
}

// s without the bytes `drop` names at its ends.
constexpr std::string_view stripped(std::string_view s, bool (*drop)(char)) {
    while (!s.empty() && drop(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && drop(s.back()))
        s.remove_suffix(1);
    return s;
}

// s without blanks at its ends (a line end stays).
constexpr std::string_view strip_blanks(std::string_view s) {
    return stripped(s, is_blank);
}

// s without blanks and line-end bytes at its ends: a value cut from a header line with its CR LF.
constexpr std::string_view strip_blanks_and_line_ends(std::string_view s) {
    return stripped(s, is_blank_or_line_end);
}
