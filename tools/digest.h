// SHA-1 (and SHA-256) digests of product contents, on OpenSSL (the updater's own SHA-1 is checked
// against it in the authentication tests).
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "auth/auth.h"
#include "tools/owned.h"

constexpr int sha256_digest_bytes = 32;

// An incremental SHA-1. ok() is false when OpenSSL could not start it.
class Sha1 {
  public:
    Sha1();
    [[nodiscard]] bool ok() const { return ctx_ != nullptr; }
    [[nodiscard]] bool update(const void *data, std::size_t n);
    [[nodiscard]] bool finish(unsigned char (&digest)[sha1_bytes]);

  private:
    Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx_;
};

// The SHA-1 digest of data[0 .. n - 1] in one call. False when OpenSSL cannot compute it.
[[nodiscard]] bool sha1_of(const void *data, std::size_t n, unsigned char (&digest)[sha1_bytes]);

// The SHA-1 digest of everything `in` holds from its current position to its end. Returns non-zero
// on success; on failure 0 with `error` set.
[[nodiscard]] int sha1_stream(std::FILE *in, unsigned char (&digest)[sha1_bytes],
                              std::string &error);

// The SHA-1 and the SHA-256 of everything `in` holds from its current position to its end, in
// one reading. Returns non-zero on success; on failure 0 with `error` set.
[[nodiscard]] int sha1_sha256_stream(std::FILE *in, unsigned char (&sha1)[sha1_bytes],
                                     unsigned char (&sha256)[sha256_digest_bytes],
                                     std::string &error);
