// The chunk index files of an update directory (format in feed/chunk_index.h): the record of a
// product as the build cut it, its bytes under their content-derived name, and the old ones that
// no feed names any more.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "feed/chunk_index.h"
#include "tools/build/build_files.h"

// A product's chunks as its index lists them, in file order.
struct ChunkedProduct {
    ChunkIndex index{};
    std::vector<ChunkIndexChunk> chunks;
};

// The index's bytes as chunk_index_write gives them.
[[nodiscard]] std::string chunk_index_bytes(const ChunkedProduct &product);

// The file name of the index whose bytes are `bytes`.
[[nodiscard]] std::string chunk_index_file_name(std::string_view bytes);

// Writes `bytes` as out_dir/<name> (chunk_index_file_name), through a temporary file committed to
// disk and renamed, or with `pending` given, a temporary file left to its commit (none when one
// is pending already: the same name is the same bytes; safe beside other calls with the same
// `pending`); a file of that name already holding those bytes is left as it is. `name` is set
// either way. On failure 0 with `error` set.
[[nodiscard]] int write_chunk_index(const char *out_dir, std::string_view bytes, std::string &name,
                                    std::string &error, PendingFiles *pending = nullptr);

// Reads out_dir/<name> and takes it only when name is an index name, its bytes have that SHA-1,
// and chunk_index_read accepts them with chunker_current; then 1 with *product and *bytes filled.
// 0 otherwise (no file, another content, or a fault of any kind), which says only that the file
// cannot serve.
[[nodiscard]] int read_chunk_index(const char *out_dir, std::string_view name,
                                   ChunkedProduct &product, std::string *bytes = nullptr);

// The first index file of out_dir, by name, that read_chunk_index takes and that describes content
// of `size` bytes whose SHA-1 is digest[0 .. sha1_bytes - 1]: 1 with *product and *bytes filled,
// else 0.
[[nodiscard]] int find_chunk_index(const char *out_dir, const unsigned char *digest,
                                   std::uint64_t size, ChunkedProduct &product, std::string &bytes);

// Removes every file of out_dir whose name is an index name (chunk_index_name_read) and not in
// `keep`, and lists the names removed in `removed`, sorted. A file that cannot be removed is
// reported in `error`, with 0; the others are still removed.
[[nodiscard]] int remove_stale_chunk_indexes(const char *out_dir,
                                             const std::vector<std::string> &keep,
                                             std::vector<std::string> &removed, std::string &error);
