// Keys and signatures, on OpenSSL: DSA keys of the shape the updater trusts (1024-bit
// p, 160-bit q), signed feeds, an independent check of a feed, and the key bytes the updater is
// built with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "tools/owned.h"

using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;

// The stored forms of the updater's built-in key, big-endian; y has one leading zero byte.
struct FeedKeyBytes {
    std::uint8_t p[128];
    std::uint8_t q[20];
    std::uint8_t g[128];
    std::uint8_t y[129];
};

enum class KeyPart { public_key, private_key };

// Loads a PEM key from path. For KeyPart::public_key a public key file or a private key file (its
// public half) is accepted. The key must be DSA with a 1024-bit p and a 160-bit q. Null with error
// set otherwise.
[[nodiscard]] PkeyPtr feedsign_load_key(const std::string &path, KeyPart part, std::string &error);

// A fresh DSA key pair with a 1024-bit p and a 160-bit q.
[[nodiscard]] PkeyPtr feedsign_generate_key(std::string &error);

// Writes the private key as PEM into a new file of mode 0600; an existing file is never replaced.
[[nodiscard]] bool feedsign_write_private(EVP_PKEY *key, const std::string &path,
                                          std::string &error);
// Writes the public key as PEM (SubjectPublicKeyInfo).
[[nodiscard]] bool feedsign_write_public(EVP_PKEY *key, const std::string &path,
                                         std::string &error);

// "SHA256:" and the hexadecimal SHA-256 of the DER public key.
[[nodiscard]] std::string feedsign_fingerprint(EVP_PKEY *key);

// DSA signature over SHA-1(body) with a deterministic nonce (RFC 6979, HMAC-SHA-1), so that the
// same key and body always give the same r and s and a rebuilt feed is byte for byte the same.
// r and s come out in upper-case hexadecimal without leading zeros.
[[nodiscard]] bool feedsign_signature(EVP_PKEY *key, std::string_view body, std::string &r_hex,
                                      std::string &s_hex, std::string &error);

// The signed feed: r, s and comment as the three header lines, then body unchanged. Refuses a body
// that the updater would take as unsigned (empty, or starting with a NUL byte) and a comment that
// holds an LF or a NUL.
[[nodiscard]] bool feedsign_sign(EVP_PKEY *key, std::string_view body, std::string_view comment,
                                 std::string &feed, std::string &error);

enum class FeedCheck { valid, bad_signature, malformed };

// Checks a signed feed with OpenSSL's DSA verification, its header read by the updater's own
// reader (feed_read_header), so that the two never differ on which feeds they take. detail says
// why a feed is not valid.
[[nodiscard]] FeedCheck feedsign_verify(EVP_PKEY *key, std::string_view feed, std::string &detail);

[[nodiscard]] bool feedsign_export(EVP_PKEY *key, FeedKeyBytes &out, std::string &error);

// C++ source defining feed_key_p, feed_key_q, feed_key_g and feed_key_y (see auth/feed_key.h).
[[nodiscard]] std::string feedsign_key_source(const FeedKeyBytes &bytes,
                                              std::string_view fingerprint);
