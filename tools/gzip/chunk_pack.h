// The chunked form of a product's `.gz` (feed/chunk_index.h): the check of such a file against its
// index, and the chunking of a product file, which tells whether an index still fits it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/digest.h"
#include "tools/gzip/chunk_files.h"
#include "tools/gzip/gzip.h"

// Checks the file `in` (from its start, read by offset) against `product`'s index.
// Returns
// - 1 when all of the following hold;
// - 0 with `error` saying what did not.
// Checks:
// - The file is exactly index.gz_size bytes: a gzip header with no optional field, the chunks,
//   the trailer with the CRC-32 and length of the whole.
// - Every chunk, inflated raw (zlib) as its index's version says, takes exactly its compressed
//   length and gives exactly its plain length, whose SHA-1 starts with its hash; every chunk but
//   the last ends at a block boundary, the last ends the deflate stream.
// - With `whole_digest`, the SHA-1 of the whole content is index.sha1 (the one sequential pass;
//   without it the chunk hashes and the CRC stand for it).
// How: a chunk of version 1 inflates by itself on one of `jobs` threads; one of version 2 with
// the 32 KiB before it as its dictionary, in file order on one thread, or, given `plain` (the
// product file, read by offset), on the `jobs` threads with that history from the file (a file
// that is not the index's content then gives a chunk other bytes than its hash, and it fails).
// Hashes are checked on the `jobs` threads. Progress counts compressed bytes.
[[nodiscard]] int chunk_check(std::FILE *in, const ChunkedProduct &product, unsigned jobs,
                              bool whole_digest, const ByteProgress &progress, std::string &error,
                              std::FILE *plain = nullptr);

// Reads the product file at `path` once: its SHA-1, its length and the plain length of each of its
// chunks as the chunker (chunk/chunk.h) cuts them, in file order (none for an empty file).
// Returns
// - 1 with all three filled;
// - 0 with `error` naming the path when it cannot be read.
[[nodiscard]] int chunk_source(const std::string &path, unsigned char (&digest)[sha1_bytes],
                               std::uint64_t &size, std::vector<std::uint32_t> &lengths,
                               std::string &error);

// Whether `product`'s index describes content with this digest, size and chunking: the one test
// before its `.gz` is checked for reuse.
[[nodiscard]] bool chunking_matches(const ChunkedProduct &product,
                                    const unsigned char (&digest)[sha1_bytes], std::uint64_t size,
                                    const std::vector<std::uint32_t> &lengths);
