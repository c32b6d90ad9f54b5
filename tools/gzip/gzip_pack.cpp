// The packer: products cut into blocks or into the chunker's chunks, deflated on the pipeline's
// workers and joined in order into one gzip member per product. Blocks are deflated on their own
// by libdeflate. A chunk is deflated either by zlib with the 32 KiB of plain bytes before it as its
// dictionary (libdeflate takes none) or on its own by libdeflate at a higher level, whichever a
// quick trial says pays: text-like data gains most from the history, code and packed data from
// libdeflate's better parsing, and the chunks together cost about what one stream does. One
// pipeline serves a whole build: small products are batched and packed whole by one worker each; a
// large one is cut (in parallel) and its pieces shared by all workers.
#include "tools/gzip/gzip.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

#include "chunk/chunk.h"
#include "feed/gzip_format.h"
#include "tools/files.h"
#include "tools/gzip/gzip_pieces.h"
#include "tools/gzip/parallel_cuts.h"
#include "tools/gzip/zlib_stream.h"
#include "tools/pipeline.h"

namespace {

// Compressed bytes after which their writeback is started, so that the commit after the last
// block (the fsync before the rename) finds most of the file on disk already.
constexpr std::uint64_t writeback_bytes = std::uint64_t{8} << 20;
// A batch of small products: about this many plain bytes, at most this many products, so that a
// batch is worth a trip through the pipeline and the batches still spread over the workers.
constexpr std::uint64_t batch_bytes = std::uint64_t{1} << 20;
constexpr std::size_t batch_products_max = 64;
static_assert(chunk_size_max < gzip_block_bytes, "a chunk fits in a block's slot");
static_assert(gzip_whole_bytes <= batch_bytes, "a product packed whole fits a batch");

// A slot's bytes, allocated and not written: the system gives the process a page only once it is
// written, so that a slot costs what its pieces fill, not the worst case it has room for.
struct SlotBuffer {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;
    void make(std::size_t n) {
        if (n == size) return;
        bytes.reset(new unsigned char[n]);
        size = n;
    }
    [[nodiscard]] unsigned char *data() const { return bytes.get(); }
};

// What the pipeline carries: a batch of small products, packed whole by one worker, or one
// piece of a large product.
struct PackSlot {
    // A batch: products batch_first .. batch_first + batch_count - 1.
    std::size_t batch_first = 0;
    std::size_t batch_count = 0;
    std::string fault; // the first failure in the batch, as the run's error; empty for none
    std::size_t fault_product = 0;
    // A piece.
    std::size_t product = 0;
    SlotBuffer plain; // a chunk's history (history_len bytes), then the piece
    std::size_t history_len = 0;
    std::size_t plain_len = 0;
    bool first = false;
    bool last = false;
    bool read_ok = false;
    SlotBuffer packed;
    std::size_t packed_len = 0;
    std::uint32_t crc = 0;
    unsigned char hash[chunk_index_hash_bytes] = {}; // of the plain bytes, in the chunked form
    bool packed_ok = false;

    [[nodiscard]] const unsigned char *piece() const { return plain.data() + history_len; }
};

// Where a product's pieces come from and go: its file and where it starts (the calling thread's
// stream for gzip_pack_cut), and its output.
struct Source {
    File owned;
    int fd = -1;
    std::uint64_t from = 0;
};

// One run over a list of products. The single-product form (gzip_pack_cut) is a list of one
// large product whose file and output the caller opened.
class Pack {
  public:
    Pack(const std::vector<PackInput> &products, unsigned jobs, const PackEvents &events)
        : products_(products), jobs_(jobs), events_(events), results_(products.size()),
          slot_(slots_per_job * jobs), packers_(new Packer[jobs]) {}

    // The single-product form: `in` read from its stream's position, `out` written as it is.
    void use_streams(std::FILE *in, std::FILE *out) {
        stream_in_ = in;
        stream_out_ = out;
    }

    int run(std::string &error) {
        for (unsigned w = 0; w < jobs_; ++w) {
            if (!packers_[w].start()) {
                error = "cannot start deflate";
                return 0;
            }
        }
        for (PackSlot &s : slot_)
            s.packed.make(packers_[0].piece_room());
        if (products_.empty()) return 1;
        const PipelineStages stages{
            [this](std::size_t s, std::uint64_t) { return read(slot_[s]); },
            [this](std::size_t s, unsigned worker) {
                work(slot_[s], packers_[worker]);
                return PipeStep::more;
            },
            [this](std::size_t s) { return write(slot_[s]); },
        };
        if (!pipeline_run(slot_.size(), jobs_, stages)) {
            error = error_;
            return 0;
        }
        return 1;
    }

    const PackOutput &result(std::size_t k) const { return results_[k]; }

  private:
    bool whole(std::size_t k) const {
        return stream_in_ == nullptr && products_[k].size <= gzip_whole_bytes;
    }

    // The next item: a batch of the small products that follow, or the next piece of the large
    // product in progress (opened at its first).
    PipeStep read(PackSlot &slot) {
        slot.batch_count = 0;
        slot.fault.clear();
        if (!in_product_ && whole(next_)) {
            slot.batch_first = next_;
            std::uint64_t bytes = 0;
            while (next_ < products_.size() && whole(next_) && bytes < batch_bytes &&
                   slot.batch_count < batch_products_max) {
                bytes += products_[next_++].size;
                ++slot.batch_count;
            }
            return next_ == products_.size() ? PipeStep::last : PipeStep::more;
        }
        // A chunk and its history, or a block and the byte that tells whether the product ends
        // with it: a slot holds what its form needs, not the larger of the two.
        const std::size_t room = products_[next_].cut == GzipCut::chunks
                                     ? chunk_index_history_bytes + chunk_size_max
                                     : read_bytes;
        slot.plain.make(room);
        slot.product = next_;
        slot.first = !in_product_;
        if (!in_product_ && !open_source(next_)) {
            slot.read_ok = false;
            slot.last = true;
            return PipeStep::last; // the write stage reports it
        }
        in_product_ = true;
        const PackInput &in = products_[next_];
        if (in.cut == GzipCut::chunks) {
            slot.read_ok =
                cuts_->next(slot.plain.data(), slot.history_len, slot.plain_len, slot.last);
        } else {
            std::size_t got = 0;
            slot.history_len = 0;
            slot.read_ok = read_at(source_.fd, slot.plain.data(), read_bytes,
                                   source_.from + block_ * gzip_block_bytes, got);
            ++block_;
            slot.last = got < read_bytes;
            slot.plain_len = got < gzip_block_bytes ? got : gzip_block_bytes;
        }
        if (!slot.read_ok) slot.last = true;
        if (!slot.last) return PipeStep::more;
        in_product_ = false;
        source_ = Source{};
        ++next_;
        return !slot.read_ok || next_ == products_.size() ? PipeStep::last : PipeStep::more;
    }

    bool open_source(std::size_t k) {
        block_ = 0;
        if (stream_in_ != nullptr) {
            const off_t at = ftello(stream_in_);
            if (at < 0) return false;
            source_.fd = fileno(stream_in_);
            source_.from = static_cast<std::uint64_t>(at);
        } else {
            source_.owned.reset(std::fopen(products_[k].source.c_str(), "rb"));
            if (!source_.owned) return false;
            source_.fd = fileno(source_.owned.get());
        }
        if (products_[k].cut == GzipCut::chunks) {
            if (!cuts_) cuts_ = std::make_unique<ParallelCuts>(jobs_);
            cuts_->start(source_.fd, source_.from);
        }
        return true;
    }

    void work(PackSlot &slot, Packer &packer) {
        for (std::size_t i = 0; i < slot.batch_count; ++i) {
            const std::size_t k = slot.batch_first + i;
            bool create_failed = false;
            const char *fault = pack_whole(packer, products_[k], results_[k], create_failed);
            if (fault == nullptr && !events_.made(k, results_[k], slot.fault)) {
                slot.fault_product = k;
                return;
            }
            if (fault != nullptr) {
                slot.fault =
                    create_failed
                        ? "cannot create " + products_[k].target + ": " + std::strerror(errno)
                        : "cannot compress " + products_[k].source + ": " + fault;
                slot.fault_product = k;
                return;
            }
        }
        if (slot.batch_count != 0) return;
        slot.packed_ok = false;
        if (!slot.read_ok) return;
        const GzipCut cut = products_[slot.product].cut;
        slot.packed_len = deflate_piece(packer, cut, slot.piece(), slot.plain_len, slot.history_len,
                                        slot.last, slot.packed.data(), slot.packed.size);
        if (slot.packed_len == 0) return;
        slot.crc = libdeflate_crc32(0, slot.piece(), slot.plain_len);
        slot.packed_ok = products_[slot.product].cut != GzipCut::chunks ||
                         hash_piece(slot.piece(), slot.plain_len, slot.hash);
    }

    PipeStep write(const PackSlot &slot) {
        if (slot.batch_count != 0) {
            for (std::size_t i = 0; i < slot.batch_count; ++i) {
                const std::size_t k = slot.batch_first + i;
                if (!slot.fault.empty() && k == slot.fault_product) {
                    error_ = slot.fault;
                    return PipeStep::fail;
                }
                if (events_.begin) events_.begin(k);
                if (events_.advance) events_.advance(results_[k].size);
                if (!events_.done(k, results_[k], error_)) return PipeStep::fail;
            }
            return PipeStep::more;
        }
        const std::size_t k = slot.product;
        if (slot.first && !start_output(k)) return stop_create(k);
        if (!slot.read_ok) return stop(k, "read error");
        if (!slot.packed_ok) return stop(k, "deflate failed");
        if (std::fwrite(slot.packed.data(), 1, slot.packed_len, out_) != slot.packed_len)
            return stop(k, "write error");
        if (!md_->update(slot.piece(), slot.plain_len)) return stop(k, "SHA-1 failed");
        PackOutput &result = results_[k];
        if (products_[k].cut == GzipCut::chunks) {
            ChunkIndexChunk chunk{static_cast<std::uint32_t>(slot.plain_len),
                                  static_cast<std::uint32_t>(slot.packed_len),
                                  {}};
            std::memcpy(chunk.hash, slot.hash, sizeof chunk.hash);
            result.chunks.push_back(chunk);
        }
        if (!write_back()) return stop(k, "write error");
        crc_ = static_cast<std::uint32_t>(
            crc32_combine(crc_, slot.crc, static_cast<z_off_t>(slot.plain_len)));
        result.size += slot.plain_len;
        result.gz_size += slot.packed_len;
        if (events_.advance) events_.advance(result.size);
        if (!slot.last) return PipeStep::more;
        if (!finish_output(k)) return PipeStep::fail;
        return events_.made(k, result, error_) && events_.done(k, result, error_) ? PipeStep::more
                                                                                  : PipeStep::fail;
    }

    bool start_output(std::size_t k) {
        results_[k] = PackOutput{};
        crc_ = 0;
        written_back_ = 0;
        md_ = std::make_unique<Sha1>();
        if (stream_out_ != nullptr) {
            out_ = stream_out_;
        } else {
            owned_out_.reset(
                std::fopen(products_[k].target.c_str(), products_[k].create_new ? "wbx" : "wb"));
            out_ = owned_out_.get();
        }
        if (out_ == nullptr || !md_->ok()) return false;
        if (events_.begin) events_.begin(k);
        unsigned char header[gzip_header_bytes];
        gzip_put_header(header);
        results_[k].gz_size = sizeof header;
        return std::fwrite(header, 1, sizeof header, out_) == sizeof header;
    }

    bool finish_output(std::size_t k) {
        PackOutput &result = results_[k];
        unsigned char trailer[gzip_trailer_bytes];
        gzip_put_le32(trailer, crc_);
        gzip_put_le32(trailer + gzip_at_trailer_length, static_cast<std::uint32_t>(result.size));
        if (std::fwrite(trailer, 1, sizeof trailer, out_) != sizeof trailer ||
            (owned_out_ && std::fclose(owned_out_.release()) != 0)) {
            stop(k, "write error");
            return false;
        }
        result.gz_size += sizeof trailer;
        if (!md_->finish(result.digest)) {
            stop(k, "SHA-1 failed");
            return false;
        }
        return true;
    }

    // Starts the writeback of what has been written since the last time, once that is enough.
    bool write_back() {
        const off_t at = ftello(out_);
        if (at < 0) return false;
        const auto written = static_cast<std::uint64_t>(at);
        if (written - written_back_ < writeback_bytes) return true;
        if (std::fflush(out_) != 0) return false;
        start_writeback(fileno(out_), written_back_, written);
        written_back_ = written;
        return true;
    }

    PipeStep stop(std::size_t k, const char *why) {
        error_ = stream_in_ != nullptr ? std::string(why)
                                       : "cannot compress " + products_[k].source + ": " + why;
        return PipeStep::fail;
    }

    PipeStep stop_create(std::size_t k) {
        error_ = stream_in_ != nullptr
                     ? std::string("write error")
                     : "cannot create " + products_[k].target + ": " + std::strerror(errno);
        return PipeStep::fail;
    }

    const std::vector<PackInput> &products_;
    const unsigned jobs_;
    const PackEvents &events_;
    std::vector<PackOutput> results_;
    std::vector<PackSlot> slot_;
    std::unique_ptr<Packer[]> packers_;
    std::FILE *stream_in_ = nullptr;
    std::FILE *stream_out_ = nullptr;
    // The read stage's own: the next product, and the large one in progress.
    std::size_t next_ = 0;
    bool in_product_ = false;
    Source source_;
    std::unique_ptr<ParallelCuts> cuts_;
    std::uint64_t block_ = 0;
    // The write stage's own: the large product being written.
    File owned_out_;
    std::FILE *out_ = nullptr;
    std::unique_ptr<Sha1> md_;
    std::uint32_t crc_ = 0;
    std::uint64_t written_back_ = 0; // the output's bytes before this have had their writeback
    std::string error_;              // the write stage's, which sees the first failure in order
};

} // namespace

int gzip_pack(std::FILE *in, std::FILE *out, unsigned jobs, unsigned char (&digest)[sha1_bytes],
              std::uint64_t &size, const ByteProgress &progress, std::string &error) {
    return gzip_pack_cut(in, out, jobs, GzipCut::blocks, nullptr, digest, size, progress, error);
}

int gzip_pack_cut(std::FILE *in, std::FILE *out, unsigned jobs, GzipCut cut,
                  std::vector<ChunkIndexChunk> *chunks, unsigned char (&digest)[sha1_bytes],
                  std::uint64_t &size, const ByteProgress &progress, std::string &error) {
    const std::vector<PackInput> one{PackInput{{}, {}, 0, cut}};
    const auto nothing = [](std::size_t, const PackOutput &, std::string &) { return true; };
    const PackEvents events{nullptr, progress, nothing, nothing};
    Pack pack(one, jobs == 0 ? 1 : jobs, events);
    pack.use_streams(in, out);
    if (!pack.run(error)) return 0;
    const PackOutput &result = pack.result(0);
    std::memcpy(digest, result.digest, sha1_bytes);
    size = result.size;
    if (chunks != nullptr) *chunks = result.chunks;
    return 1;
}

int gzip_pack_products(const std::vector<PackInput> &products, unsigned jobs,
                       const PackEvents &events, std::string &error) {
    Pack pack(products, jobs == 0 ? 1 : jobs, events);
    return pack.run(error);
}
