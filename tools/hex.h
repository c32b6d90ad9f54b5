// Hexadecimal text of digests, fingerprints and signature values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <openssl/bn.h>

// Two lower-case digits per byte.
[[nodiscard]] std::string hex_of_bytes(const unsigned char *bytes, std::size_t n);

// Upper-case digits without leading zeros ("0" for zero), as the feed's signature lines carry r
// and s. Empty when OpenSSL cannot convert the number.
[[nodiscard]] std::string hex_of_bn(const BIGNUM *bn);

// Decodes exactly 2 * n lower-case hexadecimal digits into `bytes`; false for any other text.
[[nodiscard]] bool bytes_of_hex(std::string_view text, unsigned char *bytes, std::size_t n);
