#include "feed/feed.h"

int is_valid_product_name(const char *name) {
    size_t len = 0;
    for (const char *p = name; *p != '\0'; ++p, ++len) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x7F || c == '/' || c == '\\' || c == ':') return 0;
    }
    return len <= product_name_max ? 1 : 0;
}
