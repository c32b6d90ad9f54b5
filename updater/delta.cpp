#include "delta.h"

#include "byteranges.h"
#include "chunk/chunk.h"
#include "feed/chunk_index.h"
#include "header_guard.h"
#include "platform.h"
#include "settings.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

struct SlistFree {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

constexpr ChunkIndexChunker client_chunker{chunker_id, chunk_size_min, chunk_size_average,
                                           chunk_size_max};

// Bytes read from a local file at once while it is cut into chunks.
constexpr size_t read_block_bytes = size_t{1} << 20;

// Plain bytes one inflate step of a 200 reply's body writes at once.
constexpr size_t whole_out_bytes = size_t{64} << 10;

constexpr char range_header_name[] = "Range: bytes=";
constexpr char if_range_name[] = "If-Range: ";

void chunk_hash(const unsigned char *data, size_t len, unsigned char out[8]) {
    Sha1Context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, data, static_cast<uint32_t>(len));
    unsigned char digest[20];
    sha1_final(digest, &ctx);
    std::memcpy(out, digest, chunk_index_hash_bytes);
}

uint64_t hash_key(const unsigned char hash[8]) {
    uint64_t k = 0;
    for (size_t i = 0; i < chunk_index_hash_bytes; ++i)
        k = k << 8 | hash[i];
    return k;
}

// ------------------------------------------------------------------ the index

struct IndexBuffer {
    CURL *curl;
    std::vector<unsigned char> bytes;
    size_t limit;     // the signed size: a longer body is not the index
    size_t discarded; // body bytes of another reply than a 200, read and dropped
};

size_t index_write(char *ptr, size_t size, size_t nmemb, void *userdata) {
    auto *buf = static_cast<IndexBuffer *>(userdata);
    const size_t n = size * nmemb;
    long code = 0;
    curl_easy_getinfo(buf->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
        // An error page is read to its end, within the index's own bound, so the connection
        // stays for the whole download that follows.
        if (n > chunk_index_size_max - buf->discarded) return 0;
        buf->discarded += n;
        return n;
    }
    if (n > buf->limit - buf->bytes.size()) return 0;
    buf->bytes.insert(buf->bytes.end(), ptr, ptr + n);
    return n;
}

// The product's layout as the index gives it, and what the new file already has.
struct Plan {
    ChunkIndex index;
    std::vector<ChunkIndexChunk> chunks;
    std::vector<uint64_t> plain_at;  // chunk k's first plain byte
    std::vector<uint64_t> packed_at; // its first compressed byte in the `.gz`
    std::vector<uint8_t> have;       // 1 once chunk k's verified bytes are in the new file
};

// Fetches and checks the index; false for every index the chunked way cannot use.
bool fetch_plan(CURL *curl, const IndexRef &ref, const uint8_t expected[20],
                const uint64_t *expected_size, TransferTotals *totals, Plan *plan) {
    if (ref.size == 0 || ref.size > chunk_index_size_max) return false;
    IndexBuffer buf{curl, {}, static_cast<size_t>(ref.size), 0};
    buf.bytes.reserve(buf.limit);
    char file[chunk_index_name_size];
    chunk_index_name(ref.sha1, file);
    char url[url_buffer_size];
    std::snprintf(url, sizeof url, "%s%s", update_base_url, file);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, index_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &buf);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    HeaderGuard headers;
    header_guard_begin(curl, &headers);
    std::fflush(stdout);
    const CURLcode rc = curl_easy_perform(curl);
    add_transfer(curl, totals);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK || code != 200 || buf.bytes.size() != buf.limit) return false;
    unsigned char digest[20];
    Sha1Context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, buf.bytes.data(), static_cast<uint32_t>(buf.bytes.size()));
    sha1_final(digest, &ctx);
    if (std::memcmp(digest, ref.sha1, sizeof digest) != 0) return false;

    plan->chunks.resize(chunk_index_chunks_room(buf.bytes.size()));
    if (chunk_index_read(buf.bytes.data(), buf.bytes.size(), &client_chunker, &plan->index,
                         plan->chunks.data()) != ChunkIndexFault::none)
        return false;
    // An index of another product than the feed's is of no use, however well-formed.
    if (std::memcmp(plan->index.sha1, expected, 20) != 0) return false;
    if (expected_size != nullptr && plan->index.plain_size != *expected_size) return false;
    const size_t count = plan->index.chunk_count;
    plan->chunks.resize(count);
    plan->plain_at.resize(count);
    plan->packed_at.resize(count);
    plan->have.assign(count, 0);
    uint64_t plain = 0;
    uint64_t packed = chunk_index_gzip_header_bytes;
    for (size_t k = 0; k < count; ++k) {
        plan->plain_at[k] = plain;
        plan->packed_at[k] = packed;
        plain += plan->chunks[k].plain_length;
        packed += plan->chunks[k].packed_length;
    }
    return true;
}

// ------------------------------------------------------------------ the new file

// The new file: positioned writes of verified chunks, counted for the dots and the writeback.
struct NewFile {
    FILE *file;
    DownloadSink *sink;
    bool failed; // a write went wrong: the file cannot be trusted
};

bool write_at(NewFile *nf, uint64_t at, const unsigned char *data, size_t len) {
    if (!platform_seek_file(nf->file, at) || std::fwrite(data, 1, len, nf->file) != len) {
        nf->failed = true;
        return false;
    }
    nf->sink->writeback_pending += len;
    if (nf->sink->writeback_pending >= WRITEBACK_BYTES) {
        platform_start_writeback(nf->file);
        nf->sink->writeback_pending = 0;
    }
    progress_dots(nf->sink, len);
    return true;
}

// Marks the chunks of a kept file that already hold their bytes at the index's offsets; returns
// how many plain bytes that keeps.
uint64_t keep_verified(FILE *kept, Plan *plan, std::vector<unsigned char> &buf,
                       DownloadSink *sink) {
    uint64_t size = 0;
    if (!platform_file_size(kept, &size) || !platform_seek_file(kept, 0)) return 0;
    uint64_t kept_bytes = 0;
    for (size_t k = 0; k < plan->chunks.size(); ++k) {
        const uint32_t len = plan->chunks[k].plain_length;
        if (plan->plain_at[k] + len > size) break;
        if (std::fread(buf.data(), 1, len, kept) != len) break;
        unsigned char hash[chunk_index_hash_bytes];
        chunk_hash(buf.data(), len, hash);
        if (std::memcmp(hash, plan->chunks[k].hash, sizeof hash) == 0) {
            plan->have[k] = 1;
            kept_bytes += len;
            progress_dots(sink, len);
        }
    }
    return kept_bytes;
}

struct LocalChunk {
    uint64_t offset;
    uint32_t length;
};

// The installed file cut by the client's chunker: each chunk's hash prefix and place, the first
// of equal ones.
std::unordered_map<uint64_t, LocalChunk> local_chunks(FILE *f, std::vector<unsigned char> &buf) {
    std::unordered_map<uint64_t, LocalChunk> out;
    Chunker chunker;
    chunker_init(&chunker);
    Sha1Context ctx;
    sha1_init(&ctx);
    uint64_t pos = 0;
    uint64_t start = 0;
    const auto close_chunk = [&] {
        unsigned char digest[20];
        sha1_final(digest, &ctx);
        sha1_init(&ctx);
        out.try_emplace(hash_key(digest), LocalChunk{start, static_cast<uint32_t>(pos - start)});
        start = pos;
    };
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
        size_t at = 0;
        while (at < n) {
            int cut = 0;
            const size_t take = chunker_scan(&chunker, buf.data() + at, n - at, &cut);
            sha1_update(&ctx, buf.data() + at, static_cast<uint32_t>(take));
            at += take;
            pos += take;
            if (cut) close_chunk();
        }
    }
    if (pos > start) close_chunk();
    return out;
}

// Copies into the new file each missing chunk that the installed file holds, checked again as it
// is read; returns the plain bytes copied.
uint64_t copy_local(FILE *installed, Plan *plan, NewFile *nf, std::vector<unsigned char> &buf) {
    if (!platform_seek_file(installed, 0)) return 0;
    const std::unordered_map<uint64_t, LocalChunk> local = local_chunks(installed, buf);
    uint64_t copied = 0;
    for (size_t k = 0; k < plan->chunks.size() && !nf->failed; ++k) {
        if (plan->have[k]) continue;
        const ChunkIndexChunk &c = plan->chunks[k];
        const auto it = local.find(hash_key(c.hash));
        if (it == local.end() || it->second.length != c.plain_length) continue;
        if (!platform_seek_file(installed, it->second.offset) ||
            std::fread(buf.data(), 1, c.plain_length, installed) != c.plain_length)
            continue;
        unsigned char hash[chunk_index_hash_bytes];
        chunk_hash(buf.data(), c.plain_length, hash);
        if (std::memcmp(hash, c.hash, sizeof hash) != 0) continue;
        if (!write_at(nf, plan->plain_at[k], buf.data(), c.plain_length)) break;
        plan->have[k] = 1;
        copied += c.plain_length;
    }
    return copied;
}

std::vector<ChunkRun> missing_runs(const Plan &plan) {
    std::vector<ChunkRun> runs;
    for (size_t k = 0; k < plan.chunks.size(); ++k) {
        if (plan.have[k]) continue;
        const uint64_t end = plan.packed_at[k] + plan.chunks[k].packed_length - 1;
        if (!runs.empty() && runs.back().last + 1 == k) {
            runs.back().last = k;
            runs.back().packed_last = end;
        } else {
            runs.push_back(ChunkRun{k, k, plan.packed_at[k], end});
        }
    }
    return runs;
}

// ------------------------------------------------------------------ range replies

// Why a range reply was not taken.
enum class ReplyFault {
    none,
    status, // neither 206 nor 200
    reply,  // a malformed or unasked part, another `.gz` (its total), the body short or long
    chunk,  // a chunk that does not inflate to its bytes
    whole,  // a 200 whose body is no gzip stream of at most the product's size
    disk,   // the new file could not be written
};

// refused: a 416 to a request for several ranges, its body read and dropped.
enum class ReplyMode { unknown, parts, multipart, whole, refused };

// Header values of the final block.
struct ReplyHeaders {
    std::string content_range;
    std::string content_type;
    std::string etag;
    std::string last_modified;
};

struct RangeReply {
    CURL *curl;
    Plan *plan;
    NewFile *file;
    const ChunkRun *asked;
    size_t asked_count;
    std::vector<uint8_t> got; // per asked run: all of its chunks arrived and checked
    HeaderGuard guard;
    ReplyHeaders headers;
    ReplyMode mode = ReplyMode::unknown;
    ReplyFault fault = ReplyFault::none;
    std::unique_ptr<ByteRangesParser> parser;
    // The part in progress: the asked run it is, its chunk in progress, its compressed bytes left.
    bool in_part = false;
    size_t run = 0;
    size_t chunk = 0;
    uint64_t packed_left = 0;
    ChunkInflater *inflater;
    // A 200 reply: its gzip stream, the digest and count of the plain bytes written.
    z_stream gz{};
    bool gz_ready = false;
    bool gz_ended = false;
    Sha1Context sha1;
    uint64_t whole_written = 0;
    size_t refusal_bytes = 0; // a refusal's body bytes read so far

    ~RangeReply() {
        if (gz_ready) inflateEnd(&gz);
    }
};

constexpr char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool starts_with_name(std::string_view line, std::string_view name) {
    if (line.size() < name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (lower(line[i]) != name[i]) return false;
    return true;
}

std::string_view trimmed(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

void keep_value(std::string *to, std::string_view line, size_t name_len) {
    const std::string_view value = trimmed(line.substr(name_len));
    // An overlong value is no value: it cannot be a range, a media type or a validator of ours.
    to->assign(value.size() <= reply_value_max ? value : std::string_view{});
}

size_t range_header(char *ptr, size_t size, size_t nmemb, void *userdata) {
    auto *r = static_cast<RangeReply *>(userdata);
    const HeaderPhase before = r->guard.phase;
    const size_t taken = header_guard_line(ptr, size, nmemb, &r->guard);
    if (taken == 0) return 0;
    const std::string_view line(ptr, size * nmemb);
    if (before != HeaderPhase::block) {
        // A status line: the values of an earlier block (a 1xx one) are not this one's.
        if (r->guard.phase == HeaderPhase::block) r->headers = ReplyHeaders{};
        return taken;
    }
    constexpr std::string_view content_range = "content-range:";
    constexpr std::string_view content_type = "content-type:";
    constexpr std::string_view etag = "etag:";
    constexpr std::string_view last_modified = "last-modified:";
    if (starts_with_name(line, content_range))
        keep_value(&r->headers.content_range, line, content_range.size());
    else if (starts_with_name(line, content_type))
        keep_value(&r->headers.content_type, line, content_type.size());
    else if (starts_with_name(line, etag))
        keep_value(&r->headers.etag, line, etag.size());
    else if (starts_with_name(line, last_modified))
        keep_value(&r->headers.last_modified, line, last_modified.size());
    return taken;
}

void begin_chunk(RangeReply *r) {
    const ChunkIndexChunk &c = r->plan->chunks[r->chunk];
    r->packed_left = c.packed_length;
    r->inflater->begin(c.plain_length, r->chunk + 1 == r->plan->chunks.size());
}

int part_begin(RangeReply *r, const ByteRange *range) {
    if (r->in_part || range->total != r->plan->index.gz_size) {
        r->fault = ReplyFault::reply;
        return 0;
    }
    for (size_t i = 0; i < r->asked_count; ++i) {
        if (!r->got[i] && r->asked[i].packed_first == range->first &&
            r->asked[i].packed_last == range->last) {
            r->in_part = true;
            r->run = i;
            r->chunk = r->asked[i].first;
            begin_chunk(r);
            return 1;
        }
    }
    r->fault = ReplyFault::reply; // a range not asked for, or one given twice
    return 0;
}

int part_data(RangeReply *r, const unsigned char *bytes, size_t len) {
    while (len > 0) {
        if (!r->in_part) {
            r->fault = ReplyFault::reply;
            return 0;
        }
        const size_t take = len < r->packed_left ? len : static_cast<size_t>(r->packed_left);
        if (!r->inflater->feed(bytes, take)) {
            r->fault = ReplyFault::chunk;
            return 0;
        }
        bytes += take;
        len -= take;
        r->packed_left -= take;
        if (r->packed_left > 0) continue;
        const ChunkIndexChunk &c = r->plan->chunks[r->chunk];
        if (!r->inflater->finish(c.hash)) {
            r->fault = ReplyFault::chunk;
            return 0;
        }
        if (!write_at(r->file, r->plan->plain_at[r->chunk], r->inflater->plain(), c.plain_length)) {
            r->fault = ReplyFault::disk;
            return 0;
        }
        r->plan->have[r->chunk] = 1;
        if (r->chunk == r->asked[r->run].last) {
            r->got[r->run] = 1;
            r->in_part = false;
        } else {
            ++r->chunk;
            begin_chunk(r);
        }
    }
    return 1;
}

int sink_part(void *context, const ByteRange *range) {
    return part_begin(static_cast<RangeReply *>(context), range);
}

int sink_data(void *context, const unsigned char *bytes, size_t len) {
    return part_data(static_cast<RangeReply *>(context), bytes, len);
}

// The body of a 200: the whole `.gz`, inflated as gzip into the new file from its start.
int whole_data(RangeReply *r, const unsigned char *bytes, size_t len) {
    unsigned char out[whole_out_bytes];
    r->gz.next_in = const_cast<unsigned char *>(bytes);
    r->gz.avail_in = static_cast<uInt>(len);
    while (r->gz.avail_in > 0) {
        if (r->gz_ended) break; // bytes after the member
        r->gz.next_out = out;
        r->gz.avail_out = sizeof out;
        const int ret = inflate(&r->gz, Z_NO_FLUSH);
        if (ret != Z_OK && ret != Z_STREAM_END) break;
        const size_t produced = sizeof out - r->gz.avail_out;
        if (produced > r->plan->index.plain_size - r->whole_written) break;
        if (std::fwrite(out, 1, produced, r->file->file) != produced) {
            r->file->failed = true;
            r->fault = ReplyFault::disk;
            return 0;
        }
        sha1_update(&r->sha1, out, static_cast<uint32_t>(produced));
        r->whole_written += produced;
        progress_dots(r->file->sink, produced);
        if (ret == Z_STREAM_END) r->gz_ended = true;
    }
    if (r->gz.avail_in == 0) return 1;
    r->fault = ReplyFault::whole;
    return 0;
}

// The first body bytes: what kind of reply this is.
int start_reply(RangeReply *r) {
    long code = 0;
    curl_easy_getinfo(r->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code == 200) {
        if (!platform_seek_file(r->file->file, 0) ||
            inflateInit2(&r->gz, 15 + 16) != Z_OK) { // windowBits 15, gzip wrapper
            r->fault = ReplyFault::disk;
            return 0;
        }
        r->gz_ready = true;
        sha1_init(&r->sha1);
        r->mode = ReplyMode::whole;
        return 1;
    }
    // A cache that serves one range a request refuses a list with 416, though each of its
    // ranges is there: its page is read, so that the single ranges follow on this connection.
    if (code == 416 && r->asked_count > 1) {
        r->mode = ReplyMode::refused;
        return 1;
    }
    if (code != 206) {
        r->fault = ReplyFault::status;
        return 0;
    }
    char boundary[byteranges_boundary_max + 1];
    size_t boundary_len = 0;
    const std::string &type = r->headers.content_type;
    if (byteranges_boundary(type.data(), type.size(), boundary, &boundary_len)) {
        r->parser = std::make_unique<ByteRangesParser>();
        const ByteRangesSink sink{sink_part, sink_data, r};
        byteranges_init(r->parser.get(), boundary, boundary_len, &sink);
        r->mode = ReplyMode::multipart;
        return 1;
    }
    ByteRange range{};
    const std::string &value = r->headers.content_range;
    if (!parse_content_range(value.data(), value.size(), &range)) {
        r->fault = ReplyFault::reply;
        return 0;
    }
    r->mode = ReplyMode::parts;
    return part_begin(r, &range);
}

size_t range_body(char *ptr, size_t size, size_t nmemb, void *userdata) {
    auto *r = static_cast<RangeReply *>(userdata);
    const size_t n = size * nmemb;
    const auto *bytes = reinterpret_cast<const unsigned char *>(ptr);
    if (r->mode == ReplyMode::unknown && !start_reply(r)) return 0;
    switch (r->mode) {
    case ReplyMode::parts:
        return part_data(r, bytes, n) ? n : 0;
    case ReplyMode::multipart:
        if (byteranges_feed(r->parser.get(), bytes, n) == ByteRangesFault::none) return n;
        if (r->fault == ReplyFault::none) r->fault = ReplyFault::reply;
        return 0;
    case ReplyMode::whole:
        return whole_data(r, bytes, n) ? n : 0;
    case ReplyMode::refused:
        if (n > refusal_body_max - r->refusal_bytes) {
            r->fault = ReplyFault::reply;
            return 0;
        }
        r->refusal_bytes += n;
        return n;
    case ReplyMode::unknown:
        break;
    }
    return 0;
}

// Options of a range request that the transfers after it must not inherit.
struct RangeOptions {
    CURL *curl;
    ~RangeOptions() {
        curl_easy_setopt(curl, CURLOPT_RANGE, nullptr);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 1L);
    }
};

// What one range request came to.
enum class RequestOutcome {
    parts,   // 206 parts taken (perhaps not all that were asked)
    whole,   // a 200 whose body was the whole product, inflated into the new file
    refused, // a 416 to several ranges: they may be asked one at a time
    cut,     // the transfer failed; *rc says why
    fallback,
};

// Asks for the first runs (as many as range_list takes) of the `.gz` at url and takes the reply
// into *reply.
RequestOutcome range_request(CURL *curl, const char *url, Plan *plan, NewFile *nf,
                             const ChunkRun *runs, size_t count, std::string *validator,
                             ChunkInflater *inflater, TransferTotals *totals, CURLcode *rc,
                             RangeReply *reply) {
    char list[range_header_max];
    const size_t asked = range_list(runs, count, list);
    RangeReply *r = reply;
    r->curl = curl;
    r->plan = plan;
    r->file = nf;
    r->asked = runs;
    r->asked_count = asked;
    r->got.assign(asked, 0);
    r->inflater = inflater;

    RangeOptions restore{curl};
    HeaderList extra;
    if (!validator->empty()) {
        const std::string line = if_range_name + *validator;
        extra.reset(curl_slist_append(nullptr, line.c_str()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, extra.get());
    }
    header_guard_begin_raw(curl, &r->guard);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, range_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, r);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, range_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, r);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_RANGE, list);
    std::fflush(stdout);
    *rc = curl_easy_perform(curl);
    add_transfer(curl, totals);

    if (reply->fault == ReplyFault::disk) return RequestOutcome::cut;
    if (reply->fault != ReplyFault::none || reply->guard.refused_coding)
        return RequestOutcome::fallback;
    if (*rc != CURLE_OK) return RequestOutcome::cut;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (reply->mode == ReplyMode::whole)
        return reply->gz_ended ? RequestOutcome::whole : RequestOutcome::fallback;
    // With or without a body (the mode stays unknown for an empty one).
    if (code == 416 && reply->asked_count > 1) return RequestOutcome::refused;
    if (code != 206 || reply->mode == ReplyMode::unknown || reply->in_part)
        return RequestOutcome::fallback;
    if (reply->mode == ReplyMode::multipart &&
        byteranges_finish(reply->parser.get()) != ByteRangesFault::none)
        return RequestOutcome::fallback;
    // One `.gz` serves the whole update: later requests name this one's validator, so that a
    // `.gz` replaced in between answers with the whole new one (200) instead of its ranges.
    if (validator->empty()) {
        const std::string &etag = reply->headers.etag;
        if (!etag.empty() && etag.rfind("W/", 0) != 0)
            *validator = etag;
        else
            *validator = reply->headers.last_modified;
    }
    return RequestOutcome::parts;
}

// The new file's SHA-1, read back from its start.
void file_digest(FILE *f, unsigned char digest[20]) {
    std::fflush(f);
    if (!platform_seek_file(f, 0)) {
        std::memset(digest, 0, 20);
        return;
    }
    sha1_file(digest, f);
}

// Kilobytes of 1000 bytes as the Downloaded line counts them, saturating at the 32-bit maximum.
void print_reused(uint64_t reused) {
    const uint64_t kb = reused / 1000;
    std::printf("Reused %d KB already on disk.\n",
                static_cast<int>(kb > INT32_MAX ? uint64_t{INT32_MAX} : kb));
}

} // namespace

size_t range_list(const ChunkRun *runs, size_t count, char (&list)[range_header_max]) {
    size_t len = 0;
    size_t taken = 0;
    list[0] = '\0';
    for (; taken < count && taken < ranges_per_request_max; ++taken) {
        char piece[range_text_max + 1];
        const int n = std::snprintf(piece, sizeof piece, "%s%llu-%llu", taken > 0 ? "," : "",
                                    static_cast<unsigned long long>(runs[taken].packed_first),
                                    static_cast<unsigned long long>(runs[taken].packed_last));
        if (sizeof range_header_name - 1 + len + static_cast<size_t>(n) > range_header_max) break;
        std::memcpy(list + len, piece, static_cast<size_t>(n) + 1);
        len += static_cast<size_t>(n);
    }
    return taken;
}

ChunkInflater::ChunkInflater() : out_(size_t{chunk_size_max} + 1) {
    ready_ = inflateInit2(&stream_, -15) == Z_OK;
}

ChunkInflater::~ChunkInflater() {
    if (ready_) inflateEnd(&stream_);
}

void ChunkInflater::begin(uint32_t plain_length, bool last) {
    length_ = plain_length;
    produced_ = 0;
    last_ = last;
    ended_ = false;
    broken_ = !ready_ || plain_length > chunk_size_max || inflateReset(&stream_) != Z_OK;
}

int ChunkInflater::feed(const unsigned char *bytes, size_t len) {
    stream_.next_in = const_cast<unsigned char *>(bytes);
    stream_.avail_in = static_cast<uInt>(len);
    while (!broken_ && stream_.avail_in > 0) {
        if (ended_) {
            broken_ = true; // bytes after the end of the deflate stream
            break;
        }
        // Room for one byte more than the chunk: a byte there shows an overlong chunk.
        stream_.next_out = out_.data() + produced_;
        stream_.avail_out = static_cast<uInt>(length_ + 1 - produced_);
        const int ret = inflate(&stream_, Z_NO_FLUSH);
        produced_ = length_ + 1 - static_cast<uint32_t>(stream_.avail_out);
        if (produced_ > length_ || (ret != Z_OK && ret != Z_STREAM_END))
            broken_ = true;
        else if (ret == Z_STREAM_END)
            ended_ = true;
    }
    return broken_ ? 0 : 1;
}

int ChunkInflater::finish(const unsigned char hash[8]) {
    if (broken_ || produced_ != length_ || ended_ != last_) return 0;
    unsigned char got[chunk_index_hash_bytes];
    chunk_hash(out_.data(), length_, got);
    return std::memcmp(got, hash, sizeof got) == 0 ? 1 : 0;
}

DeltaResult delta_update(CURL *curl, DownloadSink *sink, const char *name, const char *tmp_name,
                         const uint8_t expected[20], const uint64_t *expected_size,
                         const IndexRef &index, TransferTotals *totals) {
    FILE *opened = nullptr;
    FileHandle installed(platform_open_product(name, &opened) == ProductOpen::opened ? opened
                                                                                     : nullptr);
    FileHandle kept(platform_open_kept_temp(tmp_name));
    if (!installed && !kept) return DeltaResult::whole;
    Plan plan;
    if (!fetch_plan(curl, index, expected, expected_size, totals, &plan)) return DeltaResult::whole;

    std::vector<unsigned char> buf(read_block_bytes);
    static_assert(read_block_bytes >= chunk_size_max, "a chunk must fit the read buffer");
    uint64_t reused = 0;
    FILE *f = kept.release();
    if (f != nullptr) {
        reused += keep_verified(f, &plan, buf, sink);
    } else {
        f = platform_create_temp(tmp_name);
        if (f == nullptr) {
            std::printf("...\nFailed to open %s for writing\n", tmp_name);
            return DeltaResult::done;
        }
    }
    TempFile tmp(f, tmp_name);
    NewFile nf{f, sink, false};
    if (installed) reused += copy_local(installed.get(), &plan, &nf, buf);
    installed.reset();
    if (nf.failed) return DeltaResult::whole;

    // The runs of missing chunks, asked for in order, a request at a time on the one handle, so
    // libcurl keeps its connection for all of them.
    ChunkInflater inflater;
    std::string validator;
    char url[url_buffer_size];
    std::snprintf(url, sizeof url, "%s%s.gz", update_base_url, name);
    std::vector<ChunkRun> pending = missing_runs(plan);
    size_t runs_per_request = ranges_per_request_max;
    while (!pending.empty()) {
        CURLcode rc = CURLE_OK;
        const auto reply = std::make_unique<RangeReply>();
        const size_t offered =
            pending.size() < runs_per_request ? pending.size() : runs_per_request;
        const RequestOutcome outcome =
            range_request(curl, url, &plan, &nf, pending.data(), offered, &validator, &inflater,
                          totals, &rc, reply.get());
        if (outcome == RequestOutcome::fallback) return DeltaResult::whole;
        if (outcome == RequestOutcome::refused) {
            runs_per_request = 1;
            continue;
        }
        if (outcome == RequestOutcome::cut) {
            std::printf("...\nConnection failed: %s\n", curl_easy_strerror(rc));
            std::printf("Failed to download %s.\n", name);
            if (transfer_was_cut(rc) && !nf.failed) tmp.keep();
            return DeltaResult::done;
        }
        if (outcome == RequestOutcome::whole) {
            // The whole `.gz` came instead of its ranges: it is the whole download.
            unsigned char received[20];
            sha1_final(received, &reply->sha1);
            if (!platform_truncate_file(f, reply->whole_written)) return DeltaResult::whole;
            print_downloaded(*totals);
            if (std::memcmp(received, expected, sizeof received) != 0) {
                std::puts("Invalid checksum.");
                std::printf("Failed to download %s.\n", name);
                return DeltaResult::done;
            }
            install_verified(tmp, tmp_name, name);
            return DeltaResult::done;
        }
        // The runs taken leave the list; those the server left out are asked again, and a
        // reply that brought none of them ends the chunked way.
        std::vector<ChunkRun> rest;
        for (size_t i = 0; i < reply->asked_count; ++i)
            if (!reply->got[i]) rest.push_back(pending[i]);
        if (rest.size() == reply->asked_count) return DeltaResult::whole;
        rest.insert(rest.end(), pending.begin() + static_cast<std::ptrdiff_t>(reply->asked_count),
                    pending.end());
        pending = std::move(rest);
    }

    // Every chunk is in place: the file is exactly the product's size and has its digest, or the
    // whole download makes it anew.
    if (!platform_truncate_file(f, plan.index.plain_size)) return DeltaResult::whole;
    unsigned char digest[20];
    file_digest(f, digest);
    if (std::ferror(f) || std::memcmp(digest, expected, sizeof digest) != 0)
        return DeltaResult::whole;
    print_downloaded(*totals);
    if (reused > 0) print_reused(reused);
    install_verified(tmp, tmp_name, name);
    return DeltaResult::done;
}
