// The chunk index of a product: how its `.gz` on the server is cut into chunks, each deflated on
// its own, so that a client holding an older file can fetch only the chunks it lacks by range
// requests. The publisher writes one per product under a name derived from its content
// (chunk_index_name) and names it in the product's entry (entry_index_key, entry_index_size_key
// in feed/feed.h); the client reads it. The digests are the callers' to compute (SHA-1 is not
// part of this module): the reader takes bytes, the writer gives bytes.
//
// The bytes, in order (integers little-endian):
//   offset  size  field
//        0     4  magic "VCIX" (chunk_index_magic)
//        4     1  format version: how the chunks are deflated (chunk_index_version_alone or
//                 chunk_index_version_history, below)
//        5     1  chunker id
//        6     4  the chunker's minimum chunk length
//       10     4  its average chunk length (where its cut masks switch)
//       14     4  its maximum chunk length
//       18     8  the product's plain size in bytes
//       26     8  the size of its `.gz` in bytes
//       34    20  the SHA-1 of the whole plain product
//       54     4  the chunk count
//       58        the chunks, in file order, each:
//                   its plain length, an unsigned LEB128 number (7 bits a byte, low group first,
//                   the top bit set on every byte but the last), in its shortest form
//                   its compressed length, LEB128 likewise
//                   8 bytes: the first 8 bytes of the SHA-1 of its plain bytes
// and nothing after the last chunk. Offsets are running sums: chunk k's plain bytes start at the
// sum of the plain lengths before it; its compressed bytes start gzip_header_bytes
// (feed/gzip_format.h) plus the sum of the compressed lengths before it into the `.gz`.
//
// What the compressed lengths cover: the `.gz` is one gzip member made of the 10-byte gzip header
// (no optional fields), the chunks' compressed bytes back to back, and the 8-byte gzip trailer
// (CRC-32 and length of the whole plain product), which belongs to no chunk. A chunk's compressed
// bytes are deflate blocks that start and end on a byte boundary. Every chunk but the last ends
// with non-final blocks (closed by an empty stored block, which ends on a byte); the last carries
// the final deflate block and the bits that pad it to a byte. What a chunk's blocks may refer back
// to is what the version says:
//   version 1 (chunk_index_version_alone): the chunk's own plain bytes only. It is deflated on its
//     own, with no history, and inflates raw (zlib, gzip_raw_window_bits) by itself.
//   version 2 (chunk_index_version_history): also the chunk_index_history_bytes plain bytes before
//     it (fewer for a chunk that starts closer to the file's start), its dictionary. It inflates
//     raw with those bytes of the product set as the dictionary; chunks that follow one another
//     inflate as one stream, each continuing where the one before ended. So the whole `.gz` costs
//     about what one deflate stream does, and a client that assembles the file in order has the
//     history of every chunk it fetches.
// Either way a chunk takes all of its compressed bytes and gives exactly its plain length, the
// last one ending the deflate stream, the others not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "feed/feed.h"
#include "feed/gzip_format.h"

inline constexpr unsigned char chunk_index_magic[4] = {'V', 'C', 'I', 'X'};
// The versions the reader takes, and the one the publisher writes.
inline constexpr uint8_t chunk_index_version_alone = 1;
inline constexpr uint8_t chunk_index_version_history = 2;
inline constexpr uint8_t chunk_index_version = chunk_index_version_history;

// The history a chunk of version 2 may refer to: deflate's whole window.
inline constexpr size_t chunk_index_history_bytes = size_t{1} << gzip_window_log;

// The fixed fields before the first chunk, and the least and most bytes of one chunk's entry.
inline constexpr size_t chunk_index_header_bytes = 58;
inline constexpr size_t chunk_index_hash_bytes = 8;
inline constexpr size_t chunk_index_entry_bytes_min = 1 + 1 + chunk_index_hash_bytes;

// Largest index the client takes. It keeps the whole index in memory while it assembles the file,
// and fetches it before it can check more than its size and digest, so the bound is fixed here
// whatever a signed line says. At most 14 bytes a chunk (3 + 3 + 8 for the lengths of chunker 1),
// 4 MiB holds the index of any product up to 4.5 GiB even if every chunk had the minimum length,
// and of products of 16 GiB at the average length.
inline constexpr size_t chunk_index_size_max = size_t{4} << 20;

// A chunker as an index names it: its id and its three lengths. The reader is told which one the
// caller's chunker is and takes no other.
struct ChunkIndexChunker {
    uint8_t id;
    uint32_t min;
    uint32_t average;
    uint32_t max;
};

struct ChunkIndexChunk {
    uint32_t plain_length;
    uint32_t packed_length; // its compressed bytes in the `.gz`
    unsigned char hash[chunk_index_hash_bytes];
};

struct ChunkIndex {
    uint8_t version; // chunk_index_version_alone or chunk_index_version_history
    ChunkIndexChunker chunker;
    uint64_t plain_size;
    uint64_t gz_size;
    unsigned char sha1[feed_digest_bytes];
    uint32_t chunk_count;
};

// Why the reader refused an index, in the order it checks.
enum class ChunkIndexFault {
    none,
    too_large,     // more than chunk_index_size_max bytes
    truncated,     // the bytes end inside the fixed fields or a chunk's entry
    magic,         // the first 4 bytes are not chunk_index_magic
    version,       // a format version other than the two above
    chunker,       // a chunker id or length other than the caller's chunker's
    empty,         // plain size 0: an empty product has no index
    count,         // a chunk count the sizes do not allow (see chunk_index_read)
    varint,        // a length longer than its bound needs, or not in its shortest form
    plain_length,  // a plain length 0 or above the maximum, or below the minimum before the last
    packed_length, // a compressed length 0 or above chunk_index_packed_max
    plain_sum,     // the plain lengths do not add up to the plain size
    gz_sum,        // header, compressed lengths and trailer do not add up to the `.gz` size
    trailing,      // bytes after the last chunk's entry
};

// Largest compressed length of one chunk for a chunker whose maximum chunk length is chunk_max:
// twice that. Deflate grows incompressible data by 5 bytes per stored block of up to 64 KiB, and
// the end of a chunk by a few bytes more, far below this.
[[nodiscard]] uint64_t chunk_index_packed_max(uint32_t chunk_max);

// Most chunk entries that len bytes of index can hold (what chunk_index_read may fill).
[[nodiscard]] size_t chunk_index_chunks_room(size_t len);

// Reads and checks the index bytes[0 .. len - 1] against `expected`, the caller's chunker (id any,
// 1 <= min <= average <= max <= 2^30). chunks holds chunk_index_chunks_room(len) entries.
// Returns
// - ChunkIndexFault::none with *index filled and chunks[0 .. index->chunk_count - 1] holding the
//   chunks in file order;
// - else the first fault found, *index and chunks holding nothing of use. Besides each field's
//   rule (the enum), `count` is refused when it is 0, above chunk_count_max's rule
//   ((plain size - 1) / min + 1), below what the plain size needs at the maximum length, or when
//   the `.gz` size leaves less than one compressed byte a chunk.
// The work is bounded by len, which is checked first.
[[nodiscard]] ChunkIndexFault chunk_index_read(const unsigned char *bytes, size_t len,
                                               const ChunkIndexChunker *expected, ChunkIndex *index,
                                               ChunkIndexChunk *chunks);

// The exact length of the bytes chunk_index_write gives for index and its index->chunk_count
// chunks.
[[nodiscard]] size_t chunk_index_size(const ChunkIndex *index, const ChunkIndexChunk *chunks);

// Writes index and chunks[0 .. index->chunk_count - 1] into out, which holds
// chunk_index_size(index, chunks) bytes, and returns that length. It serialises what it is given;
// chunk_index_read on the result gives the same record back when the record obeys the reader's
// rules.
size_t chunk_index_write(const ChunkIndex *index, const ChunkIndexChunk *chunks,
                         unsigned char *out);

// The index's file name on the server, beside the products' `.gz` files: the SHA-1 of its bytes
// in feed_digest_digits lower-case hexadecimal digits and chunk_index_suffix, so a changed index
// has a new name and caches may keep any of them for ever.
inline constexpr char chunk_index_suffix[] = ".idx";
inline constexpr size_t chunk_index_name_size = feed_digest_digits + sizeof chunk_index_suffix;

// The client builds an index URL as it builds a product's (the base URL, the name, in the same
// buffer), so the name may be no longer than a product name with served_suffix.
static_assert(chunk_index_name_size - 1 <= product_name_max + sizeof served_suffix - 1,
              "an index URL must fit where a product URL fits");

// Writes the file name of the index whose SHA-1 is digest, NUL-terminated, into name.
void chunk_index_name(const unsigned char digest[feed_digest_bytes],
                      char name[chunk_index_name_size]);

// Reads a file name as chunk_index_name writes it. Returns 1 with the index's SHA-1 in digest when
// name is exactly feed_digest_digits lower-case hexadecimal digits and chunk_index_suffix; else 0,
// digest unspecified. The publisher removes no other file as a stale index.
[[nodiscard]] int chunk_index_name_read(std::string_view name,
                                        unsigned char digest[feed_digest_bytes]);
