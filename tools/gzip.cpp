#include "tools/gzip.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string.h> // memmem
#include <thread>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

#include "chunk/chunk.h"

namespace {

constexpr std::size_t chunk_bytes = 64 * 1024;
// windowBits 15 plus 16 selects the gzip wrapper in zlib; minus 15 a raw deflate stream.
constexpr int gzip_window_bits = 15 + 16;
constexpr int raw_window_bits = -15;
// libdeflate's level 9: on product data about three times zlib's level 9 per core, and smaller.
constexpr int deflate_level = 9;
constexpr int gzip_os_unknown = 255;
// ID1 ID2 CM=8 FLG=0 MTIME=0 XFL=2 (best compression) OS: the header the publisher has always
// written (zlib's gzip wrapper at level 9 with a zeroed header).
constexpr unsigned char gzip_header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, gzip_os_unknown};
constexpr std::size_t gzip_header_bytes = sizeof gzip_header;
constexpr std::size_t gzip_trailer_bytes = 8;
// Blocks in flight per thread: one being worked on and two waiting, so that no thread idles while
// the calling thread reads or writes, or waits for a block that a busy machine holds up.
constexpr std::size_t slots_per_job = 3;
// Compressed bytes the check reads at a time, and the most it holds of one block: a block that
// gzip_pack wrote is never larger than libdeflate's bound for gzip_block_bytes, far below this.
constexpr std::size_t check_read_bytes = 256 * 1024;
constexpr std::size_t check_block_in_max = 2 * gzip_block_bytes;
constexpr std::size_t marker_bytes = sizeof gzip_restart_marker;
// What the chunked form reads ahead at a time: many chunks per read, and always more than the
// longest chunk, so that the chunker sees every byte a cut may need.
constexpr std::size_t chunk_read_ahead_bytes = std::size_t{4} << 20;
static_assert(chunk_size_max < gzip_block_bytes && chunk_size_max < chunk_read_ahead_bytes,
              "a chunk fits in a block's slot and in the read-ahead");

// Ends the inflate stream on every path.
struct InflateGuard {
    z_stream *z;
    ~InflateGuard() { inflateEnd(z); }
};

// One zlib stream per worker, each ended on every path. Never resized once streams are started,
// since zlib's state points back at its stream.
template <int (*end)(z_streamp)> class Streams {
  public:
    explicit Streams(std::size_t n) : z_(n), started_(0) {}
    ~Streams() {
        for (std::size_t i = 0; i < started_; ++i)
            end(&z_[i]);
    }
    Streams(const Streams &) = delete;
    Streams &operator=(const Streams &) = delete;
    // Starts every stream with `init`; false (the rest unstarted) when one fails.
    template <class Init> bool start(Init init) {
        for (; started_ < z_.size(); ++started_)
            if (init(z_[started_]) != Z_OK) return false;
        return true;
    }
    z_stream &operator[](std::size_t i) { return z_[i]; }

  private:
    std::vector<z_stream> z_;
    std::size_t started_;
};

void put_le32(unsigned char *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t get_le32(const unsigned char *p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// Runs work(slot, worker) on `threads` threads for the slots the caller submits, in the order
// submitted; the caller then waits for each slot in turn. A worker's index lets it keep its own
// zlib stream.
class SlotPool {
  public:
    using Work = std::function<void(std::size_t slot, std::size_t worker)>;

    SlotPool(std::size_t slots, unsigned threads, Work work)
        : work_(std::move(work)), done_(slots, 0) {
        for (unsigned t = 0; t < threads; ++t)
            threads_.emplace_back([this, t] { run(t); });
    }
    ~SlotPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        ready_.notify_all();
        for (std::thread &t : threads_)
            t.join();
    }
    SlotPool(const SlotPool &) = delete;
    SlotPool &operator=(const SlotPool &) = delete;

    void submit(std::size_t slot) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_[slot] = 0;
            queue_.push_back(slot);
        }
        ready_.notify_one();
    }
    void wait(std::size_t slot) {
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [&] { return done_[slot] != 0; });
    }

  private:
    void run(std::size_t worker) {
        for (;;) {
            std::size_t slot;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                if (queue_.empty()) return;
                slot = queue_.front();
                queue_.pop_front();
            }
            work_(slot, worker);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                done_[slot] = 1;
            }
            finished_.notify_all();
        }
    }

    Work work_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable finished_;
    std::deque<std::size_t> queue_;
    std::vector<char> done_;
    std::vector<std::thread> threads_;
    bool stop_ = false;
};

unsigned at_least_one(unsigned jobs) {
    return jobs == 0 ? 1 : jobs;
}

// ---- compression --------------------------------------------------------------------------------

struct PackSlot {
    std::vector<unsigned char> plain;
    std::size_t plain_len = 0;
    bool last = false;
    std::vector<unsigned char> packed;
    std::size_t packed_len = 0;
    std::uint32_t crc = 0;
    unsigned char hash[chunk_index_hash_bytes] = {}; // of the plain bytes, in the chunked form
    bool ok = false;
};

// One worker's compressor, and the inflater that finds the final block in what it made.
struct Packer {
    libdeflate_compressor *compressor = nullptr;
    z_stream inflater{};
    bool inflater_started = false;
    std::vector<unsigned char> scratch = std::vector<unsigned char>(gzip_block_bytes + 1);

    Packer() = default;
    Packer(const Packer &) = delete;
    Packer &operator=(const Packer &) = delete;
    ~Packer() {
        libdeflate_free_compressor(compressor);
        if (inflater_started) inflateEnd(&inflater);
    }
    bool start() {
        compressor = libdeflate_alloc_compressor(deflate_level);
        inflater_started = inflateInit2(&inflater, raw_window_bits) == Z_OK;
        return compressor != nullptr && inflater_started;
    }
};

// Deflates one block on its own into slot.packed. libdeflate writes a whole deflate stream; for
// every block but the last, its final-block bit is cleared and the stream is continued from the
// bit after its end with an empty stored block (which ends on a byte boundary) and then the
// second one of the marker. Inflating the block with zlib finds where its final block starts
// and ends, and checks that it gives back the block's bytes.
void deflate_block(Packer &packer, PackSlot &slot) {
    slot.ok = false;
    constexpr std::size_t tail_room = 1 + marker_bytes;
    std::size_t n =
        libdeflate_deflate_compress(packer.compressor, slot.plain.data(), slot.plain_len,
                                    slot.packed.data(), slot.packed.size() - tail_room);
    if (n == 0) return;

    z_stream &z = packer.inflater;
    if (inflateReset(&z) != Z_OK) return;
    z.next_in = slot.packed.data();
    z.avail_in = static_cast<uInt>(n);
    z.next_out = packer.scratch.data();
    z.avail_out = static_cast<uInt>(packer.scratch.size());
    // Bit offset of the block header read last; data_type holds the bits not yet used, +64 in
    // the final block, +128 between blocks.
    std::uint64_t header_bit = 0;
    unsigned padding = 8; // bits after the final block's end, once it is found
    for (;;) {
        const int rc = inflate(&z, Z_BLOCK);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) return;
        if ((z.data_type & 128) == 0) continue;
        const unsigned bits = static_cast<unsigned>(z.data_type & 63);
        if ((z.data_type & 64) != 0)
            padding = bits;
        else
            header_bit = std::uint64_t{z.total_in} * 8 - bits;
    }
    const std::size_t plain_out = packer.scratch.size() - z.avail_out;
    if (z.avail_in != 0 || padding >= 8 || plain_out != slot.plain_len ||
        std::memcmp(packer.scratch.data(), slot.plain.data(), slot.plain_len) != 0)
        return;
    if (!slot.last) {
        slot.packed[header_bit / 8] &= static_cast<unsigned char>(~(1u << (header_bit % 8)));
        // The padding after the final block's end: the stored block's three header bits go
        // there when they fit, else into one more byte; either way what follows is aligned.
        slot.packed[n - 1] &= static_cast<unsigned char>((1u << (8 - padding)) - 1);
        constexpr unsigned stored_header_bits = 3;
        if (padding < stored_header_bits) slot.packed[n++] = 0;
        std::memcpy(slot.packed.data() + n, gzip_restart_marker, marker_bytes);
        n += marker_bytes;
    }
    slot.packed_len = n;
    slot.crc =
        static_cast<std::uint32_t>(crc32(0, slot.plain.data(), static_cast<uInt>(slot.plain_len)));
    slot.ok = true;
}

// Fills slot.plain with the next block; slot.last when the input ends with it.
bool read_block(std::FILE *in, PackSlot &slot) {
    slot.plain_len = std::fread(slot.plain.data(), 1, gzip_block_bytes, in);
    if (std::ferror(in)) return false;
    if (slot.plain_len < gzip_block_bytes) {
        slot.last = true;
        return true;
    }
    const int next = std::fgetc(in);
    if (next == EOF) {
        slot.last = true;
        return !std::ferror(in);
    }
    slot.last = std::ungetc(next, in) == EOF;
    return !slot.last;
}

// The chunked form's reading: the file read ahead in large pieces and cut by the chunker, which
// starts afresh at every chunk (its cuts depend on the chunk's own bytes only).
class ChunkReader {
  public:
    explicit ChunkReader(std::FILE *in) : in_(in) {}

    // Fills slot.plain with the next chunk, slot.last when the file ends with it; false on a read
    // error.
    bool next(PackSlot &slot) {
        // More than a chunk held, unless the file ends within it: then a chunk that ends where
        // the held bytes end is known to be the last.
        if (end_ - begin_ <= chunk_size_max && !eof_ && !fill()) return false;
        const std::size_t held = end_ - begin_;
        Chunker chunker;
        chunker_init(&chunker);
        int cut = 0;
        const std::size_t n = chunker_scan(&chunker, buf_.data() + begin_,
                                           held < chunk_size_max ? held : chunk_size_max, &cut);
        std::memcpy(slot.plain.data(), buf_.data() + begin_, n);
        slot.plain_len = n;
        begin_ += n;
        slot.last = eof_ && begin_ == end_;
        return true;
    }

  private:
    // Moves what is held to the front and reads behind it to the end of the buffer; a read that
    // comes back short has reached the end of the file.
    bool fill() {
        const std::size_t held = end_ - begin_;
        std::memmove(buf_.data(), buf_.data() + begin_, held);
        begin_ = 0;
        end_ = held;
        const std::size_t want = buf_.size() - end_;
        const std::size_t got = std::fread(buf_.data() + end_, 1, want, in_);
        if (std::ferror(in_)) return false;
        end_ += got;
        eof_ = got < want;
        return true;
    }

    std::FILE *const in_;
    std::vector<unsigned char> buf_ = std::vector<unsigned char>(chunk_read_ahead_bytes);
    std::size_t begin_ = 0; // held bytes are buf_[begin_, end_)
    std::size_t end_ = 0;
    bool eof_ = false;
};

// The first bytes of the chunk's SHA-1, which its index entry carries.
void hash_chunk(PackSlot &slot) {
    unsigned char digest[sha1_bytes];
    slot.ok = sha1_of(slot.plain.data(), slot.plain_len, digest);
    std::memcpy(slot.hash, digest, sizeof slot.hash);
}

// ---- check --------------------------------------------------------------------------------------

struct CheckSlot {
    std::vector<unsigned char> packed;
    std::vector<unsigned char> plain;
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

// The end of the first restart marker in data[from, size), or 0 when there is none.
std::size_t find_marker(const std::vector<unsigned char> &data, std::size_t from) {
    if (data.size() < from + marker_bytes) return 0;
    const void *at =
        memmem(data.data() + from, data.size() - from, gzip_restart_marker, marker_bytes);
    return at == nullptr
               ? 0
               : static_cast<std::size_t>(static_cast<const unsigned char *>(at) - data.data()) +
                     marker_bytes;
}

enum class Parallel { valid, invalid, not_applicable };

// The parallel check. not_applicable when the file is not cut as gzip_pack cuts it (or is not
// sound at all): the caller then inflates it from its start on one thread, which gives the
// verdict and the reason.
Parallel unpack_parallel(std::FILE *in, unsigned jobs, unsigned char (&digest)[sha1_bytes],
                         const ByteProgress &progress, std::string &error) {
    unsigned char header[gzip_header_bytes];
    if (std::fread(header, 1, sizeof header, in) != sizeof header || header[0] != 0x1f ||
        header[1] != 0x8b || header[2] != 8 || header[3] != 0)
        return Parallel::not_applicable;
    Sha1 md;
    if (!md.ok()) {
        error = "cannot start SHA-1";
        return Parallel::invalid;
    }

    const std::size_t slots = slots_per_job * jobs;
    std::vector<CheckSlot> slot(slots);
    Streams<inflateEnd> streams(jobs);
    if (!streams.start([](z_stream &z) { return inflateInit2(&z, raw_window_bits); })) {
        error = "cannot start inflate";
        return Parallel::invalid;
    }
    for (CheckSlot &s : slot)
        s.plain.resize(gzip_block_bytes + 1);
    SlotPool pool(slots, jobs,
                  [&](std::size_t i, std::size_t w) { inflate_block(streams[w], slot[i]); });

    // A reader thread cuts the file into blocks and hands them to the workers; this thread takes
    // the results in order and digests them, so that reading and the one sequential digest of
    // the content run side by side.
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t submitted = 0; // blocks handed to the workers
    std::size_t consumed = 0;  // blocks taken in order; their slots are free again
    bool ended = false;        // the block that holds the end of the file has been handed out
    bool reader_done = false;
    bool stop = false;
    Parallel reader_verdict = Parallel::valid;
    std::atomic<std::uint64_t> handed_out{gzip_header_bytes};

    std::thread reader([&] {
        std::vector<unsigned char> pending; // read but not yet handed out, from a block's start
        std::vector<unsigned char> piece(check_read_bytes);
        std::size_t scanned = 0; // where in `pending` the marker search goes on
        bool eof = false;
        Parallel verdict = Parallel::valid;
        bool last = false;
        while (verdict == Parallel::valid && !last) {
            std::size_t index;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return stop || submitted - consumed < slots; });
                if (stop) break;
                index = submitted % slots;
            }
            // The next block: up to the next marker, or what is left at the end of the file.
            std::vector<unsigned char> &out = slot[index].packed;
            for (;;) {
                const std::size_t end = find_marker(pending, scanned);
                if (end != 0) {
                    out.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(end));
                    pending.erase(pending.begin(),
                                  pending.begin() + static_cast<std::ptrdiff_t>(end));
                    scanned = 0;
                    break;
                }
                scanned = pending.size() < marker_bytes ? 0 : pending.size() - marker_bytes + 1;
                if (eof) {
                    out.swap(pending);
                    pending.clear();
                    last = true;
                    break;
                }
                if (pending.size() > check_block_in_max) {
                    verdict = Parallel::not_applicable;
                    break;
                }
                const std::size_t n = std::fread(piece.data(), 1, piece.size(), in);
                if (std::ferror(in)) {
                    verdict = Parallel::invalid;
                    break;
                }
                eof = n == 0;
                pending.insert(pending.end(), piece.begin(),
                               piece.begin() + static_cast<std::ptrdiff_t>(n));
            }
            if (verdict != Parallel::valid) break;
            handed_out += out.size();
            pool.submit(index);
            std::lock_guard<std::mutex> lock(mutex);
            ++submitted;
            ended = last;
            changed.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex);
        reader_verdict = verdict;
        reader_done = true;
        changed.notify_all();
    });

    std::uint64_t plain_total = 0;
    std::uint32_t crc = 0;
    Parallel verdict = Parallel::valid;
    for (;;) {
        std::size_t index;
        bool last;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return consumed < submitted || reader_done; });
            if (consumed == submitted) break;
            index = consumed % slots;
            // The reader counts a block and marks the end in one step, so this is exact.
            last = ended && consumed + 1 == submitted;
        }
        pool.wait(index);
        const CheckSlot &s = slot[index];
        if (last ? !s.final : !s.at_boundary) {
            verdict = Parallel::not_applicable;
            break;
        }
        if (!md.update(s.plain.data(), s.plain_len)) {
            error = "SHA-1 failed";
            verdict = Parallel::invalid;
            break;
        }
        crc = static_cast<std::uint32_t>(
            crc32_combine(crc, s.crc, static_cast<z_off_t>(s.plain_len)));
        plain_total += s.plain_len;
        if (progress) progress(handed_out.load());
        // The trailer is what follows the final block in the last piece.
        if (last) {
            const unsigned char *trailer =
                s.tail == gzip_trailer_bytes ? s.packed.data() + s.packed.size() - s.tail : nullptr;
            if (trailer == nullptr || get_le32(trailer) != crc ||
                get_le32(trailer + 4) != static_cast<std::uint32_t>(plain_total))
                verdict = Parallel::not_applicable;
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++consumed;
        changed.notify_all();
        if (last || verdict != Parallel::valid) break;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        changed.notify_all();
    }
    reader.join();
    // Let the workers finish what they hold before the slots go away.
    for (std::size_t i = consumed; i < submitted; ++i)
        pool.wait(i % slots);
    if (verdict == Parallel::valid) verdict = reader_verdict;
    if (verdict == Parallel::invalid && error.empty()) error = "read error";
    if (verdict != Parallel::valid) return verdict;
    if (!ended || consumed != submitted) return Parallel::not_applicable;
    if (!md.finish(digest)) {
        error = "SHA-1 failed";
        return Parallel::invalid;
    }
    return Parallel::valid;
}

// Any gzip file, inflated from its start on the calling thread.
int unpack_sequential(std::FILE *in, unsigned char (&digest)[sha1_bytes],
                      const ByteProgress &progress, std::string &error) {
    Sha1 md;
    if (!md.ok()) {
        error = "cannot start SHA-1";
        return 0;
    }
    z_stream z{};
    if (inflateInit2(&z, gzip_window_bits) != Z_OK) {
        error = "cannot start inflate";
        return 0;
    }
    InflateGuard guard{&z};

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

int gzip_pack(std::FILE *in, std::FILE *out, unsigned jobs, unsigned char (&digest)[sha1_bytes],
              std::uint64_t &size, const ByteProgress &progress, std::string &error) {
    return gzip_pack_cut(in, out, jobs, GzipCut::blocks, nullptr, digest, size, progress, error);
}

int gzip_pack_cut(std::FILE *in, std::FILE *out, unsigned jobs, GzipCut cut,
                  std::vector<ChunkIndexChunk> *chunks, unsigned char (&digest)[sha1_bytes],
                  std::uint64_t &size, const ByteProgress &progress, std::string &error) {
    jobs = at_least_one(jobs);
    std::unique_ptr<ChunkReader> reader;
    if (cut == GzipCut::chunks) reader = std::make_unique<ChunkReader>(in);
    if (chunks != nullptr) chunks->clear();
    Sha1 md;
    if (!md.ok()) {
        error = "cannot start SHA-1";
        return 0;
    }
    const std::size_t slots = slots_per_job * jobs;
    std::unique_ptr<Packer[]> packers(new Packer[jobs]);
    for (unsigned w = 0; w < jobs; ++w) {
        if (!packers[w].start()) {
            error = "cannot start deflate";
            return 0;
        }
    }
    std::vector<PackSlot> slot(slots);
    // Room for the worst case of a block and what follows it.
    const std::size_t packed_room =
        libdeflate_deflate_compress_bound(packers[0].compressor, gzip_block_bytes) + 1 +
        marker_bytes;
    for (PackSlot &s : slot) {
        s.plain.resize(gzip_block_bytes);
        s.packed.resize(packed_room);
    }
    SlotPool pool(slots, jobs, [&](std::size_t i, std::size_t w) {
        deflate_block(packers[w], slot[i]);
        if (slot[i].ok && reader) hash_chunk(slot[i]);
    });

    if (std::fwrite(gzip_header, 1, sizeof gzip_header, out) != sizeof gzip_header) {
        error = "write error";
        return 0;
    }
    std::uint32_t crc = 0;
    std::uint64_t plain_total = 0;
    std::size_t next_submit = 0;
    std::size_t next_done = 0;
    bool read_all = false;
    int result = 1;
    while (result) {
        while (!read_all && next_submit - next_done < slots) {
            PackSlot &s = slot[next_submit % slots];
            if (!(reader ? reader->next(s) : read_block(in, s))) {
                error = "read error";
                result = 0;
                break;
            }
            if (!md.update(s.plain.data(), s.plain_len)) {
                error = "SHA-1 failed";
                result = 0;
                break;
            }
            read_all = s.last;
            pool.submit(next_submit % slots);
            ++next_submit;
        }
        if (!result || next_done == next_submit) break;
        PackSlot &s = slot[next_done % slots];
        pool.wait(next_done % slots);
        if (!s.ok) {
            error = "deflate failed";
            result = 0;
            break;
        }
        if (std::fwrite(s.packed.data(), 1, s.packed_len, out) != s.packed_len) {
            error = "write error";
            result = 0;
            break;
        }
        crc = static_cast<std::uint32_t>(
            crc32_combine(crc, s.crc, static_cast<z_off_t>(s.plain_len)));
        plain_total += s.plain_len;
        if (chunks != nullptr) {
            ChunkIndexChunk chunk{static_cast<std::uint32_t>(s.plain_len),
                                  static_cast<std::uint32_t>(s.packed_len),
                                  {}};
            std::memcpy(chunk.hash, s.hash, sizeof chunk.hash);
            chunks->push_back(chunk);
        }
        if (progress) progress(plain_total);
        ++next_done;
    }
    for (std::size_t i = next_done; i < next_submit; ++i)
        pool.wait(i % slots);
    if (!result) return 0;

    unsigned char trailer[gzip_trailer_bytes];
    put_le32(trailer, crc);
    put_le32(trailer + 4, static_cast<std::uint32_t>(plain_total));
    if (std::fwrite(trailer, 1, sizeof trailer, out) != sizeof trailer) {
        error = "write error";
        return 0;
    }
    if (!md.finish(digest)) {
        error = "SHA-1 failed";
        return 0;
    }
    size = plain_total;
    return 1;
}

int gzip_unpack_digest(std::FILE *in, unsigned jobs, unsigned char (&digest)[sha1_bytes],
                       const ByteProgress &progress, std::string &error, bool *in_parallel) {
    const Parallel verdict = unpack_parallel(in, at_least_one(jobs), digest, progress, error);
    if (in_parallel) *in_parallel = verdict == Parallel::valid;
    if (verdict == Parallel::valid) return 1;
    if (verdict == Parallel::invalid) return 0;
    if (std::fseek(in, 0, SEEK_SET) != 0) {
        error = "cannot read the file again from its start";
        return 0;
    }
    return unpack_sequential(in, digest, progress, error);
}
