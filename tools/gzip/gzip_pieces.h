// The pieces of a product as the packer makes them, inside the gzip room: one worker's
// compressors, a piece deflated and hashed, and a small product packed whole by one worker.
#pragma once

#include <cstddef>
#include <vector>

#include <libdeflate.h>

#include "tools/gzip/gzip.h"
#include "tools/gzip/zlib_stream.h"

// A block is read with one byte more, which tells whether the file ends with it.
constexpr std::size_t read_bytes = gzip_block_bytes + 1;

// One worker's compressors (libdeflate for blocks, zlib for chunks), the inflater that checks
// what they made, and its buffers for products packed whole.
struct Packer {
    libdeflate_compressor *compressor = nullptr; // blocks, and packed chunks
    libdeflate_compressor *alone = nullptr;      // chunks deflated on their own
    libdeflate_compressor *trial = nullptr;      // the chunks' trial
    Inflater inflater;
    Deflater deflater;
    std::vector<unsigned char> scratch = std::vector<unsigned char>(gzip_block_bytes + 1);
    std::vector<unsigned char> plain;  // a whole product
    std::vector<unsigned char> packed; // its .gz
    std::vector<std::size_t> ends;     // its pieces' ends

    Packer() = default;
    Packer(const Packer &) = delete;
    Packer &operator=(const Packer &) = delete;
    ~Packer();
    // Starts every compressor and stream; false when one cannot be had.
    [[nodiscard]] bool start();
    // Room for the worst case of a piece and what follows it, in either form.
    [[nodiscard]] std::size_t piece_room();
};

// The one place a piece is compressed: plain[0 .. len - 1] in the form `cut` says; a chunk, whose
// history_len plain bytes before it (plain - history_len .. plain - 1) are its history, the way
// the trial chooses.
[[nodiscard]] std::size_t deflate_piece(Packer &packer, GzipCut cut, const unsigned char *plain,
                                        std::size_t len, std::size_t history_len, bool last,
                                        unsigned char *packed, std::size_t room);

// The first bytes of a chunk's SHA-1, which its index entry carries.
[[nodiscard]] bool hash_piece(const unsigned char *plain, std::size_t len,
                              unsigned char (&hash)[chunk_index_hash_bytes]);

// A whole product packed by one worker: read, cut, each piece deflated and checked, and the .gz
// written. Returns null on success, else what failed.
[[nodiscard]] const char *pack_whole(Packer &packer, const PackInput &in, PackOutput &out,
                                     bool &create_failed);
