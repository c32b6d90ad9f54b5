// Helpers for the tests of the client's digests: a digest as a byte string, and the SHA-1 of a
// whole message as the reference a streamed digest must match.
#pragma once

#include <cstdint>
#include <string>

#include "auth/auth.h"

inline std::string digest_string(const unsigned char (&digest)[20]) {
    return std::string(reinterpret_cast<const char *>(digest), sizeof digest);
}

inline std::string sha1_of(const std::string &data) {
    Sha1Context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, data.data(), static_cast<uint32_t>(data.size()));
    unsigned char digest[20];
    sha1_final(digest, &ctx);
    return digest_string(digest);
}
