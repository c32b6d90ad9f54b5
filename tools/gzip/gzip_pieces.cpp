// The pieces of a product (tools/gzip/gzip_pieces.h): blocks and chunks deflated, each checked by
// inflating it again, and small products packed whole.
#include "tools/gzip/gzip_pieces.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

#include "chunk/chunk.h"
#include "feed/gzip_format.h"
#include "tools/files.h"
#include "tools/gzip/zlib_stream.h"
#include "tools/pipeline.h"

namespace {

// libdeflate's level 9: on product data about three times zlib's level 9 per core, and smaller.
constexpr int deflate_level = 9;
// zlib's level and memory level for the chunks deflated with their history: those of `gzip -9`,
// whose size they match.
constexpr int chunk_deflate_level = 9;
constexpr int chunk_deflate_mem_level = 8;
// zlib's search at that level, tuned (deflateTune) for a fifth less time at about 0.1% more bytes
// on text: a match of chunk_good_length bytes or more quarters the chain searched for the next
// one (level 9: 32), and one of chunk_max_lazy or more is taken without looking one byte further
// (level 9: 258); the chain and the length that ends a search are level 9's.
constexpr int chunk_good_length = 8;
constexpr int chunk_max_lazy = 16;
constexpr int chunk_nice_length = 258;
constexpr int chunk_max_chain = 4096;
// libdeflate's level for the chunks deflated on their own: its near-optimal parsing, which on code
// and packed data gains more than the history would (smaller than its level 9 on 1 MiB blocks).
constexpr int chunk_alone_level = 10;
// The trial: libdeflate's fastest level over the chunk's first chunk_trial_bytes (the sample),
// alone and after its history. What the history saves it saves near the chunk's start, where the
// chunk has little history of its own yet (half the window's length as the sample: as small as
// the sizes stay; at 8 KiB they grow by up to 1.4%); a chunk whose sample it makes cheaper by at
// least chunk_history_gain_percent of the whole chunk's cost alone (reckoned from the sample) is
// deflated with it. A sample left at chunk_packed_percent of its length or more (packed or random
// bytes, which may hide text behind them) makes the whole chunk the sample. A whole chunk the
// trial leaves there is deflated at deflate_level, since the near-optimal parsing gains nothing
// on it and costs three times the time, or stored when the trial gives nothing back at all.
constexpr int chunk_trial_level = 1;
constexpr std::size_t chunk_trial_bytes = std::size_t{16} << 10;
constexpr std::size_t chunk_history_gain_percent = 2;
constexpr std::size_t chunk_packed_percent = 90;
// A stored block holds at most this many bytes after its five-byte header.
constexpr std::size_t stored_block_max = 65535;
constexpr std::size_t stored_header_bytes = 5;

// How a chunk is deflated.
enum class ChunkWay { history, alone, packed, stored };
constexpr std::size_t marker_bytes = sizeof gzip_restart_marker;

// Room for a chunk of len bytes stored, and what follows it.
constexpr std::size_t stored_room(std::size_t len) {
    return (len / stored_block_max + 1) * stored_header_bytes + len + 1 + marker_bytes;
}

// Where the final block of a deflate stream made by libdeflate starts, found by inflating it with
// zlib block by block, and whether it gives back `plain`. `padding` is the number of unused bits
// in the stream's last byte.
bool find_final_block(Packer &packer, const unsigned char *packed, std::size_t n,
                      const unsigned char *plain, std::size_t plain_len, std::uint64_t &header_bit,
                      unsigned &padding) {
    z_stream &z = *packer.inflater;
    if (inflateReset(&z) != Z_OK) return false;
    z.next_in = const_cast<unsigned char *>(packed);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = packer.scratch.data();
    z.avail_out = static_cast<uInt>(packer.scratch.size());
    // data_type holds the bits not yet used of the last byte read, +64 in the final block, +128
    // between blocks.
    padding = 8;
    for (;;) {
        const int rc = inflate(&z, Z_BLOCK);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) return false;
        if ((z.data_type & 128) == 0) continue;
        const unsigned bits = static_cast<unsigned>(z.data_type & 63);
        if ((z.data_type & 64) != 0)
            padding = bits;
        else
            header_bit = std::uint64_t{z.total_in} * 8 - bits;
    }
    const std::size_t plain_out = packer.scratch.size() - z.avail_out;
    return z.avail_in == 0 && padding < 8 && plain_out == plain_len &&
           std::memcmp(packer.scratch.data(), plain, plain_len) == 0;
}

// A block deflated on its own by `compressor` into packed (room bytes), checked by inflating it
// again, and for every block but the last continued to a byte boundary with the restart marker.
// libdeflate writes a whole deflate stream; for such a block its final-block bit is cleared and the
// stream is continued from the bit after its end with an empty stored block (which ends on a byte
// boundary) and then the second one of the marker. Returns the compressed length, 0 on failure.
std::size_t deflate_block(Packer &packer, libdeflate_compressor *compressor,
                          const unsigned char *plain, std::size_t len, bool last,
                          unsigned char *packed, std::size_t room) {
    constexpr std::size_t tail_room = 1 + marker_bytes;
    std::size_t n = libdeflate_deflate_compress(compressor, plain, len, packed, room - tail_room);
    if (n == 0) return 0;
    std::uint64_t header_bit = 0;
    unsigned padding = 8;
    if (!find_final_block(packer, packed, n, plain, len, header_bit, padding)) return 0;
    if (!last) {
        packed[header_bit / 8] &= static_cast<unsigned char>(~(1u << (header_bit % 8)));
        // The padding after the final block's end: the stored block's three header bits go
        // there when they fit, else into one more byte; either way what follows is aligned.
        packed[n - 1] &= static_cast<unsigned char>((1u << (8 - padding)) - 1);
        constexpr unsigned stored_header_bits = 3;
        if (padding < stored_header_bits) packed[n++] = 0;
        std::memcpy(packed + n, gzip_restart_marker, marker_bytes);
        n += marker_bytes;
    }
    return n;
}

// Whether packed[0 .. n - 1], inflated raw with `history` as its dictionary, gives back exactly
// plain[0 .. len - 1], ending the stream when `last` and on a block boundary otherwise.
bool inflates_back(Packer &packer, const unsigned char *history, std::size_t history_len,
                   const unsigned char *packed, std::size_t n, const unsigned char *plain,
                   std::size_t len, bool last) {
    z_stream &z = *packer.inflater;
    if (inflateReset(&z) != Z_OK) return false;
    if (history_len > 0 &&
        inflateSetDictionary(&z, history, static_cast<uInt>(history_len)) != Z_OK)
        return false;
    z.next_in = const_cast<unsigned char *>(packed);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = packer.scratch.data();
    z.avail_out = static_cast<uInt>(packer.scratch.size());
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    const std::size_t out = packer.scratch.size() - z.avail_out;
    return (last ? rc == Z_STREAM_END : rc == Z_OK) && z.avail_in == 0 && out == len &&
           std::memcmp(packer.scratch.data(), plain, len) == 0;
}

// A chunk deflated by zlib into packed (room bytes) with the plain bytes before it, `history`, as
// its dictionary: every chunk but the last ends with a sync flush (an empty stored block, on a
// byte boundary), the last with the final block. Each chunk starts from a reset deflater, so its
// bytes depend on its own bytes and its history only, whatever the thread. It is inflated again
// with that history and must give back its bytes. Returns the compressed length, 0 on failure.
std::size_t deflate_chunk(Packer &packer, const unsigned char *history, std::size_t history_len,
                          const unsigned char *plain, std::size_t len, bool last,
                          unsigned char *packed, std::size_t room) {
    z_stream &z = *packer.deflater;
    if (deflateReset(&z) != Z_OK || deflateTune(&z, chunk_good_length, chunk_max_lazy,
                                                chunk_nice_length, chunk_max_chain) != Z_OK)
        return 0;
    if (history_len > 0 &&
        deflateSetDictionary(&z, history, static_cast<uInt>(history_len)) != Z_OK)
        return 0;
    z.next_in = const_cast<unsigned char *>(plain);
    z.avail_in = static_cast<uInt>(len);
    z.next_out = packed;
    z.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    // A flush is complete when it leaves room in the output.
    if (last ? rc != Z_STREAM_END : (rc != Z_OK || z.avail_in != 0 || z.avail_out == 0)) return 0;
    const std::size_t n = room - z.avail_out;
    return inflates_back(packer, history, history_len, packed, n, plain, len, last) ? n : 0;
}

// A chunk that nothing deflates, as stored blocks into packed (room bytes), inflated again to
// check it; every chunk but the last ends with the restart marker after one more empty stored
// block, as a deflated one does. Returns the compressed length, 0 on failure.
std::size_t store_chunk(Packer &packer, const unsigned char *plain, std::size_t len, bool last,
                        unsigned char *packed, std::size_t room) {
    if (stored_room(len) > room) return 0;
    std::size_t n = 0;
    std::size_t at = 0;
    do {
        const std::size_t take = std::min(len - at, stored_block_max);
        const bool final = last && at + take == len;
        packed[n] = final ? 1 : 0;
        packed[n + 1] = static_cast<unsigned char>(take & 0xff);
        packed[n + 2] = static_cast<unsigned char>(take >> 8);
        packed[n + 3] = static_cast<unsigned char>(~take & 0xff);
        packed[n + 4] = static_cast<unsigned char>((~take >> 8) & 0xff);
        std::memcpy(packed + n + stored_header_bytes, plain + at, take);
        n += stored_header_bytes + take;
        at += take;
    } while (at < len);
    if (!last) {
        packed[n++] = 0;
        std::memcpy(packed + n, gzip_restart_marker, marker_bytes);
        n += marker_bytes;
    }
    return inflates_back(packer, nullptr, 0, packed, n, plain, len, last) ? n : 0;
}

// The trial's verdict on a chunk, plain[0 .. len - 1] after its history_len bytes of history,
// from libdeflate's fastest level over its sample: the sample costs at least
// chunk_history_gain_percent of the whole chunk's cost less after its history than alone (the
// history's own cost taken off), or else whether the chunk is packed, or not deflated at all.
// Sizes that depend on the bytes alone.
ChunkWay choose_way(Packer &packer, const unsigned char *plain, std::size_t len,
                    std::size_t history_len) {
    unsigned char *out = packer.scratch.data();
    const std::size_t room = packer.scratch.size();
    const unsigned char *history = plain - history_len;
    std::size_t sample = std::min(len, chunk_trial_bytes);
    std::size_t alone = libdeflate_deflate_compress(packer.trial, plain, sample, out, room);
    const auto packed = [&] { return alone == 0 || alone * 100 >= sample * chunk_packed_percent; };
    if (packed() && sample < len) {
        sample = len;
        alone = libdeflate_deflate_compress(packer.trial, plain, len, out, room);
    }
    if (packed()) return alone == 0 || alone >= len ? ChunkWay::stored : ChunkWay::packed;
    if (history_len == 0) return ChunkWay::alone;
    const std::size_t both =
        libdeflate_deflate_compress(packer.trial, history, history_len + sample, out, room);
    const std::size_t before =
        libdeflate_deflate_compress(packer.trial, history, history_len, out, room);
    if (both == 0 || before == 0 || both <= before || both - before >= alone)
        return ChunkWay::alone;
    // The gain against the whole chunk's cost alone, reckoned as the sample's times len / sample.
    const std::uint64_t gain = alone - (both - before);
    return gain * 100 * sample >= std::uint64_t{alone} * len * chunk_history_gain_percent
               ? ChunkWay::history
               : ChunkWay::alone;
}

} // namespace

Packer::~Packer() {
    libdeflate_free_compressor(compressor);
    libdeflate_free_compressor(alone);
    libdeflate_free_compressor(trial);
}
bool Packer::start() {
    compressor = libdeflate_alloc_compressor(deflate_level);
    alone = libdeflate_alloc_compressor(chunk_alone_level);
    trial = libdeflate_alloc_compressor(chunk_trial_level);
    const bool inflater_started = inflater.start(start_raw_inflate);
    const bool deflater_started = deflater.start([](z_stream &z) {
        return deflateInit2(&z, chunk_deflate_level, Z_DEFLATED, gzip_raw_window_bits,
                            chunk_deflate_mem_level, Z_DEFAULT_STRATEGY);
    });
    if (compressor == nullptr || alone == nullptr || trial == nullptr || !inflater_started ||
        !deflater_started)
        return false;
    packed.resize(piece_room());
    return true;
}

std::size_t Packer::piece_room() {
    const std::size_t blocks =
        libdeflate_deflate_compress_bound(compressor, gzip_block_bytes) + 1 + marker_bytes;
    // zlib's bound, and the empty stored block of a sync flush.
    constexpr std::size_t sync_flush_bytes = 5;
    const std::size_t chunks = deflateBound(&*deflater, chunk_size_max) + sync_flush_bytes;
    return std::max({blocks, chunks, stored_room(chunk_size_max)});
}

// The one place a piece is compressed: plain[0 .. len - 1] in the form `cut` says; a chunk, whose
// history_len plain bytes before it (plain - history_len .. plain - 1) are its history, the way
// the trial chooses.
std::size_t deflate_piece(Packer &packer, GzipCut cut, const unsigned char *plain, std::size_t len,
                          std::size_t history_len, bool last, unsigned char *packed,
                          std::size_t room) {
    if (cut != GzipCut::chunks)
        return deflate_block(packer, packer.compressor, plain, len, last, packed, room);
    switch (choose_way(packer, plain, len, history_len)) {
    case ChunkWay::history:
        return deflate_chunk(packer, plain - history_len, history_len, plain, len, last, packed,
                             room);
    case ChunkWay::alone:
        return deflate_block(packer, packer.alone, plain, len, last, packed, room);
    case ChunkWay::stored:
        return store_chunk(packer, plain, len, last, packed, room);
    case ChunkWay::packed:
        break;
    }
    return deflate_block(packer, packer.compressor, plain, len, last, packed, room);
}

// The first bytes of a chunk's SHA-1, which its index entry carries.
bool hash_piece(const unsigned char *plain, std::size_t len,
                unsigned char (&hash)[chunk_index_hash_bytes]) {
    unsigned char digest[sha1_bytes];
    if (!sha1_of(plain, len, digest)) return false;
    std::memcpy(hash, digest, sizeof hash);
    return true;
}

namespace {

// The pieces of a whole product held in memory: the chunker's cuts, or blocks. Their ends go to
// `ends`; an empty product is one empty piece.
void cut_whole(const std::vector<unsigned char> &plain, std::size_t len, GzipCut cut,
               std::vector<std::size_t> &ends) {
    ends.clear();
    if (cut == GzipCut::chunks && len != 0) {
        ends.resize(static_cast<std::size_t>(chunk_count_max(len)));
        ends.resize(chunk_buffer(plain.data(), len, ends.data()));
        return;
    }
    for (std::size_t at = gzip_block_bytes; at < len; at += gzip_block_bytes)
        ends.push_back(at);
    ends.push_back(len);
}

} // namespace

// A whole product packed by one worker: read, cut, each piece deflated and checked, and the .gz
// written. Returns null on success, else what failed.
const char *pack_whole(Packer &packer, const PackInput &in, PackOutput &out, bool &create_failed) {
    create_failed = false;
    std::size_t len = 0;
    if (!read_whole_file(in.source, static_cast<std::size_t>(in.size), packer.plain, len))
        return "read error";
    cut_whole(packer.plain, len, in.cut, packer.ends);
    // The whole .gz is made in `packed` and written in one call.
    std::vector<unsigned char> &gz = packer.packed;
    const std::size_t room = packer.piece_room();
    if (gz.size() < gzip_header_bytes + room) gz.resize(gzip_header_bytes + room);
    unsigned char header[gzip_header_bytes];
    gzip_put_header(header);
    std::memcpy(gz.data(), header, sizeof header);
    out.chunks.clear();
    std::size_t gz_size = sizeof header;
    std::size_t start = 0;
    for (std::size_t k = 0; k < packer.ends.size(); ++k) {
        const std::size_t end = packer.ends[k];
        const unsigned char *plain = packer.plain.data() + start;
        const std::size_t history = std::min(start, chunk_index_history_bytes);
        if (gz.size() < gz_size + room) gz.resize(gz_size + room);
        const std::size_t n = deflate_piece(packer, in.cut, plain, end - start, history,
                                            k + 1 == packer.ends.size(), gz.data() + gz_size, room);
        if (n == 0) return "deflate failed";
        if (in.cut == GzipCut::chunks) {
            ChunkIndexChunk chunk{
                static_cast<std::uint32_t>(end - start), static_cast<std::uint32_t>(n), {}};
            if (!hash_piece(plain, end - start, chunk.hash)) return "SHA-1 failed";
            out.chunks.push_back(chunk);
        }
        gz_size += n;
        start = end;
    }
    if (gz.size() < gz_size + gzip_trailer_bytes) gz.resize(gz_size + gzip_trailer_bytes);
    gzip_put_le32(gz.data() + gz_size, libdeflate_crc32(0, packer.plain.data(), len));
    gzip_put_le32(gz.data() + gz_size + gzip_at_trailer_length, static_cast<std::uint32_t>(len));
    gz_size += gzip_trailer_bytes;
    // Its writeback starts as it is written, so that the one sync of the build after the last
    // product finds the files on disk already.
    if (!write_whole_file(in.target, gz.data(), gz_size, in.create_new)) {
        create_failed = true;
        return "cannot create";
    }
    if (!sha1_of(packer.plain.data(), len, out.digest)) return "SHA-1 failed";
    out.size = len;
    out.gz_size = gz_size;
    return nullptr;
}
