// Content-defined chunking, shared by the publisher (which cuts each product into chunks and
// deflates each on its own) and the client (which cuts the file it already has the same way, to
// find the chunks it need not download). Both sides must find the same cut points in the same
// bytes on every platform, so the chunker's rule, its gear table and the sizes below are part of
// the download format and are named by chunker_id: change any of them and the id changes too.
//
// The rule (a gear rolling hash with normalised cut masks, after FastCDC): after byte i of the
// input the hash is sum(gear[input[i - k]] << k) mod 2^64 over k = 0 .. chunk_gear_window - 1,
// that is, hash = (hash << 1) + gear[byte] rolled over the bytes, in which a byte is shifted out
// after chunk_gear_window more; so a cut depends only on the 64 bytes that end at it. A chunk that
// has reached length L with byte i ends there when
//   chunk_size_min <= L < chunk_size_average and (hash & chunk_mask_strict) == 0, or
//   L >= chunk_size_average and (hash & chunk_mask_loose) == 0, or
//   L == chunk_size_max.
// The end of the input ends the last chunk, which may be shorter than chunk_size_min. (The code
// skips a chunk's first chunk_size_min - chunk_gear_window bytes, which no cut can see.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "feed/chunk_index.h"

// The chunker of this file, as a chunk index names it.
inline constexpr uint8_t chunker_id = 1;

// Chunk lengths in bytes: no chunk but the last is shorter than chunk_size_min, none is longer
// than chunk_size_max; the masks switch at chunk_size_average.
inline constexpr uint32_t chunk_size_min = uint32_t{16} << 10;
inline constexpr uint32_t chunk_size_average = uint32_t{64} << 10;
inline constexpr uint32_t chunk_size_max = uint32_t{256} << 10;

// Bytes that a hash value depends on: a byte's gear value is shifted out after 64 more bytes.
inline constexpr uint32_t chunk_gear_window = 64;

static_assert((chunk_size_average & (chunk_size_average - 1)) == 0,
              "the average chunk length must be a power of two: the cut masks are derived from it");

// log2 of a power of two.
constexpr unsigned chunk_log2(uint32_t power) {
    unsigned bits = 0;
    while (power > 1) {
        power >>= 1;
        ++bits;
    }
    return bits;
}

// The cut masks: the top bits of the hash, which depend on the whole window. A mask of
// log2(chunk_size_average) bits would cut on average once per average length; the strict mask
// has chunk_mask_normalisation bits more (18 bits for the 64 KiB average, a cut on 1 in 2^18
// positions), which makes chunks shorter than the average rare, and the loose one as many fewer
// (14 bits, 1 in 2^14), which ends most chunks soon after it, so lengths cluster near the average.
inline constexpr unsigned chunk_mask_normalisation = 2;
inline constexpr unsigned chunk_mask_strict_bits =
    chunk_log2(chunk_size_average) + chunk_mask_normalisation;
inline constexpr unsigned chunk_mask_loose_bits =
    chunk_log2(chunk_size_average) - chunk_mask_normalisation;
inline constexpr uint64_t chunk_mask_strict = ~uint64_t{0} << (64 - chunk_mask_strict_bits);
inline constexpr uint64_t chunk_mask_loose = ~uint64_t{0} << (64 - chunk_mask_loose_bits);

static_assert(chunk_gear_window <= chunk_size_min && chunk_size_min < chunk_size_average &&
                  chunk_size_average < chunk_size_max,
              "the chunk sizes must grow from the hash window to the maximum");

// The chunker of this file as a chunk index names it: the one the publisher writes indexes for and
// the client reads them with.
inline constexpr ChunkIndexChunker chunker_current{chunker_id, chunk_size_min, chunk_size_average,
                                                   chunk_size_max};

// A chunker in the middle of a stream: the hash and the length of the chunk in progress. A plain
// record; copy it to fork the stream.
struct Chunker {
    uint64_t hash;
    uint32_t length; // bytes of the current chunk taken so far, < chunk_size_max
};

// Starts a stream: no bytes taken, the first chunk begins.
void chunker_init(Chunker *chunker);

// Takes the next bytes of the stream, data[0 .. len - 1], and returns how many of them belong to
// the chunk in progress: when that chunk ends inside them, the count up to and including its last
// byte, with *cut set to 1 (the next call starts the next chunk with the byte after it); otherwise
// len, with *cut set to 0. Returns 0 only for len 0. The cut points do not depend on how the stream
// is divided into calls.
[[nodiscard]] size_t chunker_scan(Chunker *chunker, const unsigned char *data, size_t len,
                                  int *cut);

// Most chunks that `size` bytes can be cut into: every chunk but the last holds at least
// chunk_size_min bytes and the last at least one. 0 for size 0.
[[nodiscard]] uint64_t chunk_count_max(uint64_t size);

// Cuts data[0 .. len - 1] into chunks in one call and writes the end offset of each chunk, in
// order, to ends (the last one is len); returns the number of chunks, 0 for len 0. ends holds
// chunk_count_max(len) entries.
[[nodiscard]] size_t chunk_buffer(const unsigned char *data, size_t len, size_t *ends);

// Cutting in parallel. A chunker started afresh at any point of a stream finds cut points of its
// own; once it finds one that is also a cut point of the stream, every later one is the stream's
// too (the chunker starts afresh at each cut, and a cut depends only on the bytes since it). So a
// stream can be cut segment by segment on several threads: each segment is cut with chunk_speculate
// from chunk_size_max bytes before it (where the stream has them, since the stream's chunk in
// progress at the segment's start began at most that far back), and then chunk_join, in order,
// keeps its cuts from the first one that agrees with the stream's, cutting serially up to there.

// The bytes before a segment that its speculative cut starts with: every chunk in progress at the
// segment's start began within them.
inline constexpr uint32_t chunk_join_lead = chunk_size_max;

// Most cut points that len bytes can hold: one per chunk_size_min bytes.
[[nodiscard]] size_t chunk_cut_room(size_t len);

// Cuts data[0 .. len - 1] with a chunker started afresh at data[0] and writes the end of each chunk
// that the chunker's rule ends (not the end of the data), as base plus its offset, in order, to
// ends, which holds chunk_cut_room(len) entries. Returns the number written.
[[nodiscard]] size_t chunk_speculate(const unsigned char *data, size_t len, uint64_t base,
                                     uint64_t *ends);

// Joins a segment's speculative cuts to the stream's. data[0 .. len - 1] are the stream's bytes
// from offset `base` to the end of the segment; `last` is the stream's last cut point before the
// segment (0 at its start), with base <= last < base + len; guessed[0 .. n - 1] are the cut points
// chunk_speculate found from `base` over the same bytes. Writes the stream's cut points in
// (last, base + len] to out (room for chunk_cut_room(len)), in order, and returns their count. The
// end of the stream is not a cut point here: the caller ends the last chunk there.
[[nodiscard]] size_t chunk_join(const unsigned char *data, size_t len, uint64_t base, uint64_t last,
                                const uint64_t *guessed, size_t n, uint64_t *out);
