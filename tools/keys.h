// Signing keys, on OpenSSL: DSA keys of the shape the updater trusts (1024-bit p, 160-bit q),
// loaded, made, written, named by their fingerprint, and exported as the key bytes the updater is
// built with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "tools/owned.h"

using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
// Cleared on release: the private value x and the nonce k pass through these.
using BnPtr = Owned<BIGNUM, BN_clear_free>;

// The key shape the updater's built-in key has.
inline constexpr int key_p_bits = 1024;
inline constexpr int key_q_bits = 160;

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

[[nodiscard]] bool feedsign_export(EVP_PKEY *key, FeedKeyBytes &out, std::string &error);

// C++ source defining feed_key_p, feed_key_q, feed_key_g and feed_key_y (see auth/feed_key.h).
[[nodiscard]] std::string feedsign_key_source(const FeedKeyBytes &bytes,
                                              std::string_view fingerprint);

// One of the key's numbers by its OpenSSL parameter name (OSSL_PKEY_PARAM_FFC_P, ...); null when
// the key has none of that name.
[[nodiscard]] BnPtr key_number(EVP_PKEY *key, const char *name);

// OpenSSL's own reason for its last failure, for messages; the error queue is cleared.
[[nodiscard]] std::string openssl_reason();
