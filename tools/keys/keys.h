// Signing keys, on OpenSSL: DSA keys of the shape the updater trusts (1024-bit p, 160-bit q) and
// Ed25519 keys for the feed's second signature, loaded, made, written, named by their fingerprint,
// and exported as the key bytes the updater is built with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "auth/feed_key.h"
#include "tools/owned.h"

using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
// Cleared on release: the private value x and the nonce k pass through these.
using BnPtr = Owned<BIGNUM, BN_clear_free>;

// The key shape the updater's built-in key has.
inline constexpr int key_p_bits = 1024;
inline constexpr int key_q_bits = 160;

// The stored forms of the updater's built-in key, big-endian; y has one leading zero byte.
struct FeedKeyBytes {
    std::uint8_t p[feed_key_p_bytes];
    std::uint8_t q[feed_key_q_bytes];
    std::uint8_t g[feed_key_g_bytes];
    std::uint8_t y[feed_key_y_bytes];
};
static_assert(feed_key_p_bytes * 8 == key_p_bits && feed_key_q_bytes * 8 == key_q_bits,
              "the stored forms hold the key shape the updater takes");

enum class KeyPart { public_key, private_key };

// The feed's two signatures: DSA on header lines 1 and 2, Ed25519 on line 3.
enum class KeyKind { dsa, ed25519 };

// Loads a PEM key from path. For KeyPart::public_key a public key file or a private key file (its
// public half) is accepted. The key must be of `kind`: DSA with a 1024-bit p and a 160-bit q, or
// Ed25519. Null with error set otherwise.
[[nodiscard]] PkeyPtr publisher_load_key(const std::string &path, KeyPart part, std::string &error,
                                         KeyKind kind = KeyKind::dsa);

// A fresh DSA key pair with a 1024-bit p and a 160-bit q.
[[nodiscard]] PkeyPtr publisher_generate_key(std::string &error);

// A fresh Ed25519 key pair.
[[nodiscard]] PkeyPtr publisher_generate_ed25519_key(std::string &error);

// Writes the private key as PEM into a new file of mode 0600; an existing file is never replaced.
[[nodiscard]] bool publisher_write_private(EVP_PKEY *key, const std::string &path,
                                           std::string &error);
// Writes the public key as PEM (SubjectPublicKeyInfo).
[[nodiscard]] bool publisher_write_public(EVP_PKEY *key, const std::string &path,
                                          std::string &error);

// "SHA256:" and the hexadecimal SHA-256 of the DER public key.
[[nodiscard]] std::string publisher_fingerprint(EVP_PKEY *key);

// 1 when `key` is the key of the public key file at expected_path (the same fingerprint); else 0
// with `error` naming both fingerprints, or why that file cannot be loaded. key_path names `key`
// in the message.
[[nodiscard]] int check_expected_key(EVP_PKEY *key, const std::string &key_path,
                                     const std::string &expected_path, std::string &error);

[[nodiscard]] bool publisher_export(EVP_PKEY *key, FeedKeyBytes &out, std::string &error);

// Bytes of an Ed25519 public key as the updater is built with it (RFC 8032's encoding of A).
inline constexpr std::size_t ed25519_key_bytes = 32;

// The Ed25519 key's public half as those bytes, judged by the updater's own rule for a key it
// trusts (ed25519_check_public_key): a non-canonical or small-order key is refused with the reason.
[[nodiscard]] bool publisher_export_ed25519(EVP_PKEY *key, std::uint8_t (&out)[ed25519_key_bytes],
                                            std::string &error);

// C++ source defining feed_key_p, feed_key_q, feed_key_g and feed_key_y, and feed_key_ed25519 with
// feed_key_has_ed25519 (see auth/feed_key.h): the Ed25519 key's bytes at `ed25519` with
// `ed25519_fingerprint` named, or, when it is null, 32 zero bytes and feed_key_has_ed25519 0.
[[nodiscard]] std::string publisher_key_source(const FeedKeyBytes &bytes,
                                               std::string_view fingerprint,
                                               const std::uint8_t *ed25519 = nullptr,
                                               std::string_view ed25519_fingerprint = {});

// One of the key's numbers by its OpenSSL parameter name (OSSL_PKEY_PARAM_FFC_P, ...); null when
// the key has none of that name.
[[nodiscard]] BnPtr key_number(EVP_PKEY *key, const char *name);

// OpenSSL's own reason for its last failure, for messages; the error queue is cleared.
[[nodiscard]] std::string openssl_reason();
