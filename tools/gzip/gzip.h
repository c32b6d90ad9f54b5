// The gzip form of a product that the server sends, and the check of such a file.
//
// A product is cut into blocks of gzip_block_bytes plain bytes that are deflated on all cores at
// once (libdeflate) and joined, in order, into one deflate stream of one gzip member. Each block
// is deflated on its own, with no dictionary, and ends on a byte boundary with
// gzip_restart_marker (two empty stored blocks), so the same content always gives the same
// bytes, whatever the number of threads or the machine, and so the check can inflate the blocks
// of such a file in parallel too (zlib).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "feed/chunk_index.h"
#include "tools/digest.h"

// Plain bytes per compressed block: large enough that deflating each block on its own costs about
// a thousandth of the size, small enough that the blocks in flight stay a few dozen MiB.
constexpr std::size_t gzip_block_bytes = std::size_t{1} << 20;

// What ends every block but the last, after the byte boundary that the first of two empty stored
// blocks brings: the first one's lengths ("00 00 ff ff"), then the whole second one. Nine bytes,
// so that they all but never occur inside compressed data by chance.
constexpr unsigned char gzip_restart_marker[] = {0x00, 0x00, 0xff, 0xff, 0x00,
                                                 0x00, 0x00, 0xff, 0xff};

// Told the number of bytes done so far (plain bytes while compressing, compressed bytes while
// checking), from the calling thread only.
using ByteProgress = std::function<void(std::uint64_t done)>;

// Compresses everything the file `in` holds from its stream's current position to its end into
// `out` as one gzip member whose header carries no file name, no time stamp and the OS code
// "unknown", using `jobs` threads, and puts the SHA-1 digest of the plain content into `digest` and
// its length into `size`. The threads read `in` by offset (so it must be a file that can be read
// at offsets, not a pipe) and leave its stream's position as it was. The bytes written do not
// depend on `jobs`. Returns non-zero on success; on failure returns 0 with `error` set (the caller
// removes the partial output).
[[nodiscard]] int gzip_pack(std::FILE *in, std::FILE *out, unsigned jobs,
                            unsigned char (&digest)[sha1_bytes], std::uint64_t &size,
                            const ByteProgress &progress, std::string &error);

// How a product is cut into the pieces that are deflated one by one: blocks of
// gzip_block_bytes (the form without a chunk index), or the chunker's chunks (chunk/chunk.h), the
// form a chunk index describes (feed/chunk_index.h). Both end every piece but the last on
// a byte boundary (with empty stored blocks: gzip_restart_marker after a block) and are one gzip
// member to any decoder. Chunks are deflated as feed/chunk_index.h version 2 says: each either on
// its own or with the 32 KiB before it as its dictionary.
enum class GzipCut { blocks, chunks };

// gzip_pack (same contract, same bytes for GzipCut::blocks) with the cut chosen. When `chunks` is
// given it receives, in file order, each piece's plain length, compressed length (its bytes in
// the member, header and trailer excluded) and, for GzipCut::chunks, the first bytes of the SHA-1
// of its plain bytes: the entries of its chunk index. Empty input gives one piece of plain length
// 0 (an empty product has no index).
[[nodiscard]] int gzip_pack_cut(std::FILE *in, std::FILE *out, unsigned jobs, GzipCut cut,
                                std::vector<ChunkIndexChunk> *chunks,
                                unsigned char (&digest)[sha1_bytes], std::uint64_t &size,
                                const ByteProgress &progress, std::string &error);

// One product of gzip_pack_products: its file, where its .gz goes, and its form.
struct PackInput {
    std::string source;     // the product file, read from its start to its end
    std::string target;     // created or truncated and written; the caller commits it
    std::uint64_t size = 0; // its size when the build looked (the bytes packed are what is read)
    GzipCut cut = GzipCut::chunks;
    bool create_new = false; // target must not exist yet: created with O_EXCL, never truncated
};

// What gzip_pack_products made of one product: the SHA-1 and length of what was read, the size of
// the .gz written, and for GzipCut::chunks its index entries (as gzip_pack_cut gives them).
struct PackOutput {
    unsigned char digest[sha1_bytes] = {};
    std::uint64_t size = 0;
    std::uint64_t gz_size = 0;
    std::vector<ChunkIndexChunk> chunks;
};

// What gzip_pack_products tells its caller: in product order on the calling thread, but for
// `made`.
struct PackEvents {
    // Product k's compression begins to be written (for a product packed whole on one worker,
    // right before `done`). May be empty.
    std::function<void(std::size_t k)> begin;
    // Plain bytes of the current product written so far. May be empty.
    ByteProgress advance;
    // Product k's .gz is complete and closed (not yet committed to disk): called on the worker
    // that packed it whole, or for a larger one on the calling thread, before `done`; calls for
    // different products may run at once. False stops the run at that product with `error` as
    // the run's error.
    std::function<bool(std::size_t k, const PackOutput &out, std::string &error)> made;
    // Product k is done, after `made`. False stops the run with `error` as the run's error.
    std::function<bool(std::size_t k, const PackOutput &out, std::string &error)> done;
};

// Compresses every product into its target as gzip_pack_cut would, in one pipeline over the whole
// list on `jobs` threads. Nothing is synced to disk.
// Returns
// - 1 when every product is done;
// - 0 with `error` naming the product file or the target; products from the failed one on are not
//   reported (their targets may hold partial output).
// Guarantees:
// - The same bytes for the same content and cut, whatever the number of threads or products.
// - A product of up to gzip_whole_bytes (by `size`) is read, cut, deflated, checked and written
//   whole by one worker, several to a batch, side by side; a larger one goes piece by piece through
//   all workers, its chunker's cut points found in parallel, and is written in order on the
//   calling thread.
[[nodiscard]] int gzip_pack_products(const std::vector<PackInput> &products, unsigned jobs,
                                     const PackEvents &events, std::string &error);

// Products of at most this many bytes are packed whole by one worker, many to a batch.
constexpr std::uint64_t gzip_whole_bytes = std::uint64_t{1} << 20;

// Inflates the gzip data the file `in` holds (from its start, read by offset and then from the
// stream set back to its start, so `in` must be a file that can be read at offsets) and puts the
// SHA-1 digest of the inflated content into `digest`.
// Returns
// - 1 when the data is exactly one complete gzip member with a correct CRC and length trailer and
//   nothing after it, which is what the updater's decoder must see;
// - 0 with `error` saying why otherwise.
// A file cut into blocks as gzip_pack writes them is inflated on `jobs` threads, each block from
// its own start; a block that needs what came before it fails that way, and the file is then
// inflated from its start on one thread as any other gzip file is. The verdict is the same either
// way; `in_parallel`, when given, says which way it went.
[[nodiscard]] int gzip_unpack_digest(std::FILE *in, unsigned jobs,
                                     unsigned char (&digest)[sha1_bytes],
                                     const ByteProgress &progress, std::string &error,
                                     bool *in_parallel = nullptr);
