// The checker: a .gz inflated to the digest of its content, block by block on the pipeline's
// workers when it is cut as the packer cuts it, else from its start on the calling thread.
#include "tools/gzip/gzip.h"

#include <cstring>
#include <memory>
#include <string.h> // memmem
#include <vector>

#include <zlib.h>

#include "feed/gzip_format.h"
#include "tools/files.h"
#include "tools/gzip/zlib_stream.h"
#include "tools/pipeline.h"

namespace {

constexpr std::size_t chunk_bytes = 64 * 1024;
// Compressed bytes the check reads at a time, and the most it holds of one block: a block that
// gzip_pack wrote is never larger than libdeflate's bound for gzip_block_bytes, far below this.
constexpr std::size_t check_read_bytes = gzip_block_bytes;
constexpr std::size_t check_block_in_max = 2 * gzip_block_bytes;
constexpr std::size_t marker_bytes = sizeof gzip_restart_marker;

enum class Parallel { valid, invalid, not_applicable };

struct CheckSlot {
    std::vector<unsigned char> packed;
    // What cutting the block out of the file found: valid, or why the check cannot go on.
    Parallel cut = Parallel::valid;
    bool last = false; // the block runs to the end of the file
    std::vector<unsigned char> plain = std::vector<unsigned char>(gzip_block_bytes + 1);
    std::size_t plain_len = 0;
    std::uint32_t crc = 0;
    // The block ended at a block boundary of the deflate stream, on a byte boundary.
    bool at_boundary = false;
    // The deflate stream ended in this block; `tail` bytes of it follow the end.
    bool final = false;
    std::size_t tail = 0;
};

// Inflates one block from its own start: nothing before it is known, so a back reference into an
// earlier block is an error here. A block that does not end exactly where its bytes end, on a
// block boundary, or that inflates to more than a block, is neither at_boundary nor final.
void inflate_block(z_stream &z, CheckSlot &slot) {
    slot.at_boundary = slot.final = false;
    slot.plain_len = 0;
    if (inflateReset(&z) != Z_OK) return;
    z.next_in = slot.packed.data();
    z.avail_in = static_cast<uInt>(slot.packed.size());
    // One byte of room beyond a block tells a block that inflates to more.
    const std::size_t room = slot.plain.size();
    for (;;) {
        z.next_out = slot.plain.data() + slot.plain_len;
        z.avail_out = static_cast<uInt>(room - slot.plain_len);
        const int rc = inflate(&z, Z_BLOCK);
        slot.plain_len = room - z.avail_out;
        if (slot.plain_len > gzip_block_bytes) return;
        if (rc == Z_STREAM_END) {
            slot.final = true;
            slot.tail = z.avail_in;
            break;
        }
        if (rc != Z_OK) return;
        if (z.avail_in == 0) {
            // data_type: bits left in the last byte, +64 in the last block, +128 between blocks.
            slot.at_boundary =
                (z.data_type & 128) != 0 && (z.data_type & 64) == 0 && (z.data_type & 7) == 0;
            break;
        }
    }
    slot.crc =
        static_cast<std::uint32_t>(crc32(0, slot.plain.data(), static_cast<uInt>(slot.plain_len)));
}

// The read stage: cuts the file after the header into blocks, each up to the end of the next
// restart marker, the last one to the end of the file (with the trailer).
class Cutter {
  public:
    Cutter(int fd, std::uint64_t from)
        : in_{fd, from, std::vector<unsigned char>(check_block_in_max + check_read_bytes)} {}

    // Fills slot.packed with the next block. A block that cannot be cut (no marker within the
    // most a block can take, or a read error) is the last one, with the reason in slot.cut.
    PipeStep next(CheckSlot &slot) {
        slot.cut = Parallel::valid;
        for (;;) {
            const std::size_t held = in_.end - in_.begin;
            const unsigned char *data = in_.buf.data() + in_.begin;
            const void *at =
                held < scanned_ + marker_bytes
                    ? nullptr
                    : memmem(data + scanned_, held - scanned_, gzip_restart_marker, marker_bytes);
            if (at != nullptr) {
                const std::size_t n =
                    static_cast<std::size_t>(static_cast<const unsigned char *>(at) - data) +
                    marker_bytes;
                return hand_out(slot, n, false);
            }
            // A marker may start in the last few bytes and end in what is read next.
            scanned_ = held < marker_bytes ? 0 : held - marker_bytes + 1;
            if (eof_) return hand_out(slot, held, true);
            if (held > check_block_in_max) return refuse(slot, Parallel::not_applicable);
            if (!fill()) return refuse(slot, Parallel::invalid);
        }
    }

  private:
    PipeStep hand_out(CheckSlot &slot, std::size_t n, bool last) {
        slot.packed.assign(in_.buf.data() + in_.begin, in_.buf.data() + in_.begin + n);
        in_.begin += n;
        scanned_ = 0;
        slot.last = last;
        return last ? PipeStep::last : PipeStep::more;
    }

    static PipeStep refuse(CheckSlot &slot, Parallel why) {
        slot.cut = why;
        slot.last = true;
        return PipeStep::last;
    }

    // Reads the next piece behind what is held.
    bool fill() {
        std::size_t got = 0;
        if (!read_ahead(in_, check_read_bytes, got)) return false;
        eof_ = got == 0;
        return true;
    }

    // A piece is read only while the held bytes are at most check_block_in_max, so it always fits.
    ReadAhead in_;
    std::size_t scanned_ = 0; // where in the held bytes the marker search goes on
    bool eof_ = false;
};

// The parallel check. not_applicable when the file is not cut as gzip_pack cuts it (or is not
// sound at all): the caller then inflates it from its start on one thread, which gives the
// verdict and the reason.
class ParallelCheck {
  public:
    ParallelCheck(int fd, unsigned jobs, const ByteProgress &progress)
        : fd_(fd), jobs_(jobs), progress_(progress), slot_(slots_per_job * jobs), streams_(jobs),
          cutter_(fd, gzip_header_bytes) {}

    Parallel run(unsigned char (&digest)[sha1_bytes], std::string &error) {
        unsigned char header[gzip_header_bytes];
        std::size_t got = 0;
        if (!read_at(fd_, header, sizeof header, 0, got) || got != sizeof header ||
            !gzip_header_is_bare(header))
            return Parallel::not_applicable;
        if (!md_.ok()) {
            error = "cannot start SHA-1";
            return Parallel::invalid;
        }
        if (!streams_.start(start_raw_inflate)) {
            error = "cannot start inflate";
            return Parallel::invalid;
        }
        const PipelineStages stages{
            [this](std::size_t s, std::uint64_t) { return cutter_.next(slot_[s]); },
            [this](std::size_t s, unsigned worker) {
                if (slot_[s].cut == Parallel::valid) inflate_block(streams_[worker], slot_[s]);
                return PipeStep::more;
            },
            [this](std::size_t s) { return take(slot_[s]); },
        };
        if (!pipeline_run(slot_.size(), jobs_, stages)) {
            error = error_;
            return verdict_;
        }
        if (!md_.finish(digest)) {
            error = "SHA-1 failed";
            return Parallel::invalid;
        }
        return Parallel::valid;
    }

  private:
    // The write stage: digests the blocks in order and checks the trailer after the last.
    PipeStep take(const CheckSlot &s) {
        if (s.cut != Parallel::valid)
            return stop(s.cut, s.cut == Parallel::invalid ? "read error" : "");
        if (s.last ? !s.final : !s.at_boundary) return stop(Parallel::not_applicable, "");
        if (!md_.update(s.plain.data(), s.plain_len))
            return stop(Parallel::invalid, "SHA-1 failed");
        crc_ = static_cast<std::uint32_t>(
            crc32_combine(crc_, s.crc, static_cast<z_off_t>(s.plain_len)));
        plain_total_ += s.plain_len;
        done_ += s.packed.size();
        if (progress_) progress_(done_);
        if (!s.last) return PipeStep::more;
        // The trailer is what follows the final block in the last piece.
        const unsigned char *trailer =
            s.tail == gzip_trailer_bytes ? s.packed.data() + s.packed.size() - s.tail : nullptr;
        if (trailer == nullptr || gzip_get_le32(trailer) != crc_ ||
            gzip_get_le32(trailer + gzip_at_trailer_length) !=
                static_cast<std::uint32_t>(plain_total_))
            return stop(Parallel::not_applicable, "");
        return PipeStep::last;
    }

    PipeStep stop(Parallel verdict, const char *why) {
        verdict_ = verdict;
        error_ = why;
        return PipeStep::fail;
    }

    const int fd_;
    const unsigned jobs_;
    const ByteProgress &progress_;
    std::vector<CheckSlot> slot_;
    Inflaters streams_;
    Cutter cutter_;
    Sha1 md_;
    std::uint32_t crc_ = 0;
    std::uint64_t plain_total_ = 0;
    std::uint64_t done_ = gzip_header_bytes; // compressed bytes of the blocks digested
    Parallel verdict_ = Parallel::valid;
    std::string error_;
};

// Any gzip file, inflated from its start on the calling thread.
int unpack_sequential(std::FILE *in, unsigned char (&digest)[sha1_bytes],
                      const ByteProgress &progress, std::string &error) {
    Sha1 md;
    if (!md.ok()) {
        error = "cannot start SHA-1";
        return 0;
    }
    Inflater inflater;
    if (!inflater.start([](z_stream &z) { return inflateInit2(&z, gzip_window_bits); })) {
        error = "cannot start inflate";
        return 0;
    }
    z_stream &z = *inflater;

    std::unique_ptr<unsigned char[]> packed(new unsigned char[chunk_bytes]);
    std::unique_ptr<unsigned char[]> plain(new unsigned char[chunk_bytes]);
    std::uint64_t read_total = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        const std::size_t n = std::fread(packed.get(), 1, chunk_bytes, in);
        if (std::ferror(in)) {
            error = "read error";
            return 0;
        }
        if (n == 0) {
            error = "gzip data ends early";
            return 0;
        }
        read_total += n;
        z.next_in = packed.get();
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = plain.get();
            z.avail_out = static_cast<uInt>(chunk_bytes);
            rc = inflate(&z, Z_NO_FLUSH);
            // Z_BUF_ERROR only says no progress was possible with this output room; the loop
            // then asks for more input.
            if (rc == Z_BUF_ERROR) rc = Z_OK;
            if (rc != Z_OK && rc != Z_STREAM_END) {
                error = "corrupt gzip data";
                return 0;
            }
            const std::size_t have = chunk_bytes - z.avail_out;
            if (have > 0 && !md.update(plain.get(), have)) {
                error = "SHA-1 failed";
                return 0;
            }
        } while (rc != Z_STREAM_END && z.avail_out == 0);
        if (progress) progress(read_total);
        if (rc == Z_STREAM_END && (z.avail_in > 0 || std::fgetc(in) != EOF)) {
            error = "data after the gzip member";
            return 0;
        }
    }
    if (!md.finish(digest)) {
        error = "SHA-1 failed";
        return 0;
    }
    return 1;
}

} // namespace

int gzip_unpack_digest(std::FILE *in, unsigned jobs, unsigned char (&digest)[sha1_bytes],
                       const ByteProgress &progress, std::string &error, bool *in_parallel) {
    ParallelCheck check(fileno(in), jobs == 0 ? 1 : jobs, progress);
    const Parallel verdict = check.run(digest, error);
    if (in_parallel) *in_parallel = verdict == Parallel::valid;
    if (verdict == Parallel::valid) return 1;
    if (verdict == Parallel::invalid) return 0;
    if (std::fseek(in, 0, SEEK_SET) != 0) {
        error = "cannot read the file again from its start";
        return 0;
    }
    return unpack_sequential(in, digest, progress, error);
}
