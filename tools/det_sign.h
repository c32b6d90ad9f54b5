// DSA signatures over feed bodies with a deterministic nonce (RFC 6979, HMAC-SHA-1), so that the
// same key and body always give the same r and s and a rebuilt feed is byte for byte the same.
#pragma once

#include <string>
#include <string_view>

#include <openssl/evp.h>

// Signs SHA-1(body) with the DSA private key `key` (1024-bit p, 160-bit q, as feedsign_load_key
// accepts). r and s come out in upper-case hexadecimal without leading zeros, as `sign` writes
// them. Returns non-zero on success; on failure 0 with `error` set.
[[nodiscard]] int det_sign_body(EVP_PKEY *key, std::string_view body, std::string &r_hex,
                                std::string &s_hex, std::string &error);
