#include "tools/hex.h"

#include <memory>

#include <openssl/crypto.h>

namespace {

constexpr char lower_digits[] = "0123456789abcdef";

struct OsslFree {
    void operator()(char *p) const { OPENSSL_free(p); }
};

int lower_digit_value(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

} // namespace

std::string hex_of_bytes(const unsigned char *bytes, std::size_t n) {
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += lower_digits[bytes[i] >> 4];
        out += lower_digits[bytes[i] & 15];
    }
    return out;
}

std::string hex_of_bn(const BIGNUM *bn) {
    const std::unique_ptr<char, OsslFree> text(BN_bn2hex(bn));
    if (!text) return {};
    // BN_bn2hex writes whole bytes, so a value may start with one 0 digit.
    const std::string_view digits(text.get());
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

bool bytes_of_hex(std::string_view text, unsigned char *bytes, std::size_t n) {
    if (text.size() != 2 * n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const int hi = lower_digit_value(text[2 * i]);
        const int lo = lower_digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}
