// The check of a chunked `.gz` against its index, chunk by chunk on the pipeline's workers, as a
// client that fetches single chunks will inflate them (those with history in file order, each
// with the bytes before it); and the chunking of a product file.
#include "tools/gzip/chunk_pack.h"

#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <zlib.h>

#include "chunk/chunk.h"
#include "feed/gzip_format.h"
#include "tools/files.h"
#include "tools/gzip/zlib_stream.h"
#include "tools/pipeline.h"

namespace {

// Bytes read at a time while a product file is chunked.
constexpr std::size_t source_read_bytes = std::size_t{1} << 20;

struct ChunkSlot {
    std::uint32_t chunk = 0; // its number in the index
    std::vector<unsigned char> packed;
    // The plain bytes before the chunk as the product file holds them, its dictionary, when the
    // check reads them from there.
    std::vector<unsigned char> history;
    std::size_t history_len = 0;
    bool read_ok = false;
    // One byte of room beyond the largest chunk tells a chunk that inflates to more.
    std::vector<unsigned char> plain = std::vector<unsigned char>(chunk_size_max + 1);
    std::size_t plain_len = 0;
    std::uint32_t crc = 0;
    const char *fault = nullptr; // why the chunk is not as its index says; null when it is
};

// Inflates one chunk into slot.plain with what the stream z holds from the chunks before it: with a
// reset stream, nothing (a back reference into an earlier chunk fails then); with the stream that
// inflated the chunks before it, their last 32 KiB, which is the dictionary a client sets for the
// chunk (between blocks an inflater holds nothing else). The fault is left set unless the chunk
// took exactly its compressed bytes, gave exactly its plain length and ended where it must.
void inflate_chunk(z_stream &z, const ChunkIndexChunk &entry, bool last, ChunkSlot &slot) {
    slot.fault = "does not inflate by itself";
    slot.plain_len = 0;
    z.next_in = slot.packed.data();
    z.avail_in = static_cast<uInt>(slot.packed.size());
    const std::size_t room = slot.plain.size();
    bool ended = false;
    int type = 0; // data_type after the last call that made progress
    for (;;) {
        z.next_out = slot.plain.data() + slot.plain_len;
        z.avail_out = static_cast<uInt>(room - slot.plain_len);
        const int rc = inflate(&z, Z_BLOCK);
        slot.plain_len = room - z.avail_out;
        if (slot.plain_len > entry.plain_length) {
            slot.fault = "inflates to more than its plain length";
            return;
        }
        if (rc == Z_STREAM_END) {
            ended = true;
            break;
        }
        // With every byte taken, inflate says whether the stream has ended only on the call after
        // the last block: one that finds no input to go on with (Z_BUF_ERROR; the output room is
        // larger than any chunk) means the chunk's bytes end there.
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
        if (rc != Z_OK) return;
        type = z.data_type;
    }
    // data_type: bits left in the last byte, +64 in the last block, +128 between blocks. The
    // probe that found no input has moved on from "between blocks", so the call before it tells.
    const bool at_boundary = (type & 128) != 0 && (type & 64) == 0 && (type & 7) == 0;
    if (z.avail_in != 0) {
        slot.fault = "ends before its compressed length";
        return;
    }
    if (last ? !ended : (ended || !at_boundary)) {
        slot.fault = last ? "does not end the deflate stream" : "does not end on a block boundary";
        return;
    }
    if (slot.plain_len != entry.plain_length) {
        slot.fault = "inflates to less than its plain length";
        return;
    }
    slot.fault = nullptr;
}

// The plain bytes of a chunk inflated without fault: its hash, and its CRC-32 for the trailer.
void judge_chunk(const ChunkIndexChunk &entry, ChunkSlot &slot) {
    if (slot.fault != nullptr) return;
    unsigned char digest[sha1_bytes];
    if (!sha1_of(slot.plain.data(), slot.plain_len, digest)) {
        slot.fault = "SHA-1 failed";
        return;
    }
    if (std::memcmp(digest, entry.hash, chunk_index_hash_bytes) != 0) {
        slot.fault = "has another hash";
        return;
    }
    slot.crc =
        static_cast<std::uint32_t>(crc32(0, slot.plain.data(), static_cast<uInt>(slot.plain_len)));
    slot.fault = nullptr;
}

class ChunkCheck {
  public:
    ChunkCheck(int fd, int plain_fd, const ChunkedProduct &product, unsigned jobs,
               bool whole_digest, const ByteProgress &progress)
        : fd_(fd), plain_fd_(plain_fd), product_(product), jobs_(jobs), whole_digest_(whole_digest),
          progress_(progress), slot_(slots_per_job * jobs), inflaters_(jobs) {}

    int run(std::string &error) {
        const ChunkIndex &index = product_.index;
        struct stat st {};
        if (fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != index.gz_size) {
            error = "its size is not the index's .gz size " + std::to_string(index.gz_size);
            return 0;
        }
        unsigned char header[gzip_header_bytes];
        std::size_t got = 0;
        if (!read_at(fd_, header, sizeof header, 0, got) || got != sizeof header ||
            !gzip_header_is_bare(header)) {
            error = "no gzip header without optional fields";
            return 0;
        }
        if (!md_.ok() || !inflaters_.start(start_raw_inflate) ||
            !stream_.start(start_raw_inflate)) {
            error = "cannot start SHA-1 or inflate";
            return 0;
        }
        if (index.chunk_count == 0) {
            error = "the index lists no chunk";
            return 0;
        }
        const PipelineStages stages{
            [this](std::size_t s, std::uint64_t k) { return read(slot_[s], k); },
            [this](std::size_t s, unsigned worker) {
                ChunkSlot &slot = slot_[s];
                if (!slot.read_ok) return PipeStep::more;
                const ChunkIndexChunk &entry = product_.chunks[slot.chunk];
                if (!in_order()) {
                    z_stream &z = inflaters_[worker];
                    slot.fault = "does not inflate by itself";
                    if (inflateReset(&z) == Z_OK &&
                        (slot.history_len == 0 ||
                         inflateSetDictionary(&z, slot.history.data(),
                                              static_cast<uInt>(slot.history_len)) == Z_OK))
                        inflate_chunk(z, entry, slot.chunk + 1 == product_.index.chunk_count, slot);
                }
                judge_chunk(entry, slot);
                return PipeStep::more;
            },
            [this](std::size_t s) { return take(slot_[s]); },
        };
        if (!pipeline_run(slot_.size(), jobs_, stages)) {
            error = error_;
            return 0;
        }
        return finish(error);
    }

  private:
    // Chunks that refer to the ones before them are inflated here, in file order, by one stream
    // that goes on from chunk to chunk, unless the product file gives each its history; the
    // workers check their bytes.
    bool with_history() const { return product_.index.version == chunk_index_version_history; }
    bool in_order() const { return with_history() && plain_fd_ < 0; }

    PipeStep read(ChunkSlot &slot, std::uint64_t k) {
        slot.chunk = static_cast<std::uint32_t>(k);
        const ChunkIndexChunk &entry = product_.chunks[slot.chunk];
        const bool last = k + 1 == product_.index.chunk_count;
        slot.packed.resize(entry.packed_length);
        std::size_t got = 0;
        slot.read_ok = read_at(fd_, slot.packed.data(), entry.packed_length, read_offset_, got) &&
                       got == entry.packed_length;
        read_offset_ += entry.packed_length;
        slot.history_len = 0;
        if (slot.read_ok && in_order()) inflate_chunk(stream_[0], entry, last, slot);
        if (slot.read_ok && with_history() && plain_fd_ >= 0) {
            const std::uint64_t from =
                plain_at_ > chunk_index_history_bytes ? plain_at_ - chunk_index_history_bytes : 0;
            slot.history.resize(chunk_index_history_bytes);
            slot.history_len = static_cast<std::size_t>(plain_at_ - from);
            std::size_t history_got = 0;
            slot.read_ok =
                read_at(plain_fd_, slot.history.data(), slot.history_len, from, history_got) &&
                history_got == slot.history_len;
        }
        plain_at_ += entry.plain_length;
        return last ? PipeStep::last : PipeStep::more;
    }

    PipeStep take(const ChunkSlot &s) {
        if (!s.read_ok) return stop(s.chunk, "cannot be read");
        if (s.fault != nullptr) return stop(s.chunk, s.fault);
        if (whole_digest_ && !md_.update(s.plain.data(), s.plain_len))
            return stop(s.chunk, "SHA-1 failed");
        crc_ = static_cast<std::uint32_t>(
            crc32_combine(crc_, s.crc, static_cast<z_off_t>(s.plain_len)));
        plain_total_ += s.plain_len;
        done_ += s.packed.size();
        if (progress_) progress_(done_);
        return PipeStep::more;
    }

    PipeStep stop(std::uint32_t chunk, const char *why) {
        error_ = "chunk " + std::to_string(chunk) + " " + why;
        return PipeStep::fail;
    }

    int finish(std::string &error) {
        unsigned char trailer[gzip_trailer_bytes];
        std::size_t got = 0;
        if (!read_at(fd_, trailer, sizeof trailer, read_offset_, got) || got != sizeof trailer ||
            gzip_get_le32(trailer) != crc_ ||
            gzip_get_le32(trailer + gzip_at_trailer_length) !=
                static_cast<std::uint32_t>(plain_total_)) {
            error = "its trailer is not the CRC-32 and length of the content";
            return 0;
        }
        if (whole_digest_) {
            unsigned char digest[sha1_bytes];
            if (!md_.finish(digest)) {
                error = "SHA-1 failed";
                return 0;
            }
            if (std::memcmp(digest, product_.index.sha1, sha1_bytes) != 0) {
                error = "its content has another SHA-1 than the index's";
                return 0;
            }
        }
        return 1;
    }

    const int fd_;
    const int plain_fd_; // the product file that gives the chunks their history, or -1
    const ChunkedProduct &product_;
    const unsigned jobs_;
    const bool whole_digest_;
    const ByteProgress &progress_;
    std::vector<ChunkSlot> slot_;
    Inflaters inflaters_;
    Inflaters stream_{1}; // the read stage's, for chunks with history
    Sha1 md_;
    std::uint64_t read_offset_ = gzip_header_bytes; // the read stage's own
    std::uint64_t plain_at_ = 0;                    // and the chunk's first plain byte
    std::uint32_t crc_ = 0;
    std::uint64_t plain_total_ = 0;
    std::uint64_t done_ = gzip_header_bytes;
    std::string error_;
};

} // namespace

int chunk_check(std::FILE *in, const ChunkedProduct &product, unsigned jobs, bool whole_digest,
                const ByteProgress &progress, std::string &error, std::FILE *plain) {
    ChunkCheck check(fileno(in), plain != nullptr ? fileno(plain) : -1, product,
                     jobs == 0 ? 1 : jobs, whole_digest, progress);
    return check.run(error);
}

int chunk_source(const std::string &path, unsigned char (&digest)[sha1_bytes], std::uint64_t &size,
                 std::vector<std::uint32_t> &lengths, std::string &error) {
    lengths.clear();
    size = 0;
    File f(std::fopen(path.c_str(), "rb"));
    Sha1 md;
    if (!f || !md.ok()) {
        error = "cannot read product file " + path;
        return 0;
    }
    std::unique_ptr<unsigned char[]> buf(new unsigned char[source_read_bytes]);
    Chunker chunker;
    chunker_init(&chunker);
    std::uint32_t length = 0; // of the chunk in progress
    std::size_t n;
    while ((n = std::fread(buf.get(), 1, source_read_bytes, f.get())) > 0) {
        if (!md.update(buf.get(), n)) {
            error = "SHA-1 failed on " + path;
            return 0;
        }
        for (std::size_t at = 0; at < n;) {
            int cut = 0;
            const std::size_t took = chunker_scan(&chunker, buf.get() + at, n - at, &cut);
            at += took;
            length += static_cast<std::uint32_t>(took); // at most chunk_size_max: no wrap
            if (cut) {
                lengths.push_back(length);
                length = 0;
            }
        }
        size += n;
    }
    if (std::ferror(f.get()) || !md.finish(digest)) {
        error = "cannot read product file " + path;
        return 0;
    }
    if (length != 0) lengths.push_back(length);
    return 1;
}

bool chunking_matches(const ChunkedProduct &product, const unsigned char (&digest)[sha1_bytes],
                      std::uint64_t size, const std::vector<std::uint32_t> &lengths) {
    const ChunkIndex &index = product.index;
    if (index.plain_size != size || std::memcmp(index.sha1, digest, sha1_bytes) != 0 ||
        product.chunks.size() != lengths.size())
        return false;
    for (std::size_t k = 0; k < lengths.size(); ++k)
        if (product.chunks[k].plain_length != lengths[k]) return false;
    return true;
}
