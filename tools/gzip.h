// The gzip form of a product that the server sends, written so that the same content always gives
// the same bytes, and the check of such a file.
#pragma once

#include <cstdio>
#include <string>

#include "tools/digest.h"

// Compresses everything `in` holds from its current position to its end into `out` as one gzip
// member whose header carries no file name, no time stamp and the OS code "unknown", and puts
// the SHA-1 digest of the plain content into `digest`. Returns non-zero on success; on failure
// returns 0 with `error` set (the caller removes the partial output).
[[nodiscard]] int gzip_pack(std::FILE *in, std::FILE *out, unsigned char (&digest)[sha1_bytes],
                            std::string &error);

// Inflates the gzip data `in` holds and puts the SHA-1 digest of the inflated content into
// `digest`. Fails unless the data is exactly one complete gzip member with a correct CRC and
// length trailer and nothing after it, which is what the updater's decoder must see.
[[nodiscard]] int gzip_unpack_digest(std::FILE *in, unsigned char (&digest)[sha1_bytes],
                                     std::string &error);
