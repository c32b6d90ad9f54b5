// Helpers for the SHA-1 tests: random messages, digests in hexadecimal and OpenSSL's SHA-1 as the
// oracle.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "feed/feed.h"

// Finishes ctx and gives its digest in hexadecimal.
inline std::string final_hex(Sha1Context &ctx) {
    unsigned char d[20];
    sha1_final(d, &ctx);
    return feed_hex_text(d, sizeof d);
}

inline std::vector<unsigned char> random_bytes(std::mt19937 &rng, std::size_t n) {
    std::vector<unsigned char> v(n);
    for (auto &b : v)
        b = static_cast<unsigned char>(rng());
    return v;
}

inline std::string openssl_sha1(const std::vector<unsigned char> &msg) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), d, &n, EVP_sha1(), nullptr), 1);
    return feed_hex_text(d, n);
}
