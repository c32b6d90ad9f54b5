// The deterministic signer: DSA signatures over a feed body with a nonce derived from the key and
// the body, so that a rebuilt feed is byte for byte the same, and the signed feed around them.
#pragma once

#include <string>
#include <string_view>

#include <openssl/evp.h>

// DSA signature over SHA-1(body) with a deterministic nonce (RFC 6979, HMAC-SHA-1), so that the
// same key and body always give the same r and s and a rebuilt feed is byte for byte the same.
// r and s come out in upper-case hexadecimal without leading zeros.
[[nodiscard]] bool feedsign_signature(EVP_PKEY *key, std::string_view body, std::string &r_hex,
                                      std::string &s_hex, std::string &error);

// The signed feed: r, s and comment as the three header lines (feed_format_header), then body
// unchanged. Refuses a body that the updater would take as unsigned (empty, or starting with a NUL
// byte) and a comment that holds an LF or a NUL.
[[nodiscard]] bool feedsign_sign(EVP_PKEY *key, std::string_view body, std::string_view comment,
                                 std::string &feed, std::string &error);
