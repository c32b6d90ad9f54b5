// The plan of a chunked update: the index fetched and checked, the installed file cut into chunks
// as a source of the new file's, and the runs of missing chunks that range requests ask for.
#include "internal.h"

#include "updater/platform.h"
#include "updater/report.h"
#include "updater/settings.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace chunked {

namespace {

void chunk_hash(const unsigned char *data, size_t len, unsigned char out[8]) {
    Sha1Context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, data, static_cast<uint32_t>(len));
    unsigned char digest[feed_digest_bytes];
    sha1_final(digest, &ctx);
    std::memcpy(out, digest, chunk_index_hash_bytes);
}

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

struct LocalChunk {
    uint64_t offset;
    uint32_t length;
};

// The installed file's first `limit` bytes cut by the client's chunker: each chunk's hash prefix
// and place, the first of equal ones.
std::unordered_map<uint64_t, LocalChunk> local_chunks(FILE *f, ScratchBytes &buf, uint64_t limit) {
    std::unordered_map<uint64_t, LocalChunk> out;
    Chunker chunker;
    chunker_init(&chunker);
    Sha1Context ctx;
    sha1_init(&ctx);
    uint64_t pos = 0;
    uint64_t start = 0;
    const auto close_chunk = [&] {
        unsigned char digest[feed_digest_bytes];
        sha1_final(digest, &ctx);
        sha1_init(&ctx);
        out.try_emplace(hash_key(digest), LocalChunk{start, static_cast<uint32_t>(pos - start)});
        start = pos;
    };
    for (;;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - pos));
        const size_t n = want > 0 ? std::fread(buf.data(), 1, want, f) : 0;
        if (n == 0) break;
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

} // namespace

// Whether len bytes begin with the hash prefix of the index.
bool chunk_checks(const unsigned char *data, size_t len, const unsigned char hash[8]) {
    unsigned char got[chunk_index_hash_bytes];
    chunk_hash(data, len, got);
    return std::memcmp(got, hash, sizeof got) == 0;
}

uint64_t hash_key(const unsigned char hash[8]) {
    uint64_t k = 0;
    for (size_t i = 0; i < chunk_index_hash_bytes; ++i)
        k = k << 8 | hash[i];
    return k;
}

bool fetch_plan(CURL *curl, const char *base_url, const IndexRef &ref,
                const uint8_t expected[feed_digest_bytes], const uint64_t *expected_size,
                TransferTotals *totals, Plan *plan) {
    if (ref.size == 0 || ref.size > chunk_index_size_max) return false;
    IndexBuffer buf{curl, {}, static_cast<size_t>(ref.size), 0};
    buf.bytes.reserve(buf.limit);
    char file[chunk_index_name_size];
    chunk_index_name(ref.sha1, file);
    char url[url_buffer_size];
    std::snprintf(url, sizeof url, "%s%s", base_url, file);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, index_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &buf);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    HeaderGuard headers;
    header_guard_begin(curl, &headers);
    report_flush();
    const CURLcode rc = curl_easy_perform(curl);
    add_transfer(curl, totals);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK || code != 200 || buf.bytes.size() != buf.limit) return false;
    unsigned char digest[feed_digest_bytes];
    Sha1Context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, buf.bytes.data(), static_cast<uint32_t>(buf.bytes.size()));
    sha1_final(digest, &ctx);
    if (std::memcmp(digest, ref.sha1, sizeof digest) != 0) return false;

    plan->chunks.resize(chunk_index_chunks_room(buf.bytes.size()));
    if (chunk_index_read(buf.bytes.data(), buf.bytes.size(), &chunker_current, &plan->index,
                         plan->chunks.data()) != ChunkIndexFault::none)
        return false;
    // An index of another product than the feed's is of no use, however well-formed.
    if (std::memcmp(plan->index.sha1, expected, feed_digest_bytes) != 0) return false;
    if (expected_size != nullptr && plan->index.plain_size != *expected_size) return false;
    const size_t count = plan->index.chunk_count;
    plan->chunks.resize(count);
    plan->plain_at.resize(count);
    plan->state.assign(count, ChunkState::missing);
    plan->local_at.assign(count, 0);
    uint64_t plain = 0;
    for (size_t k = 0; k < count; ++k) {
        plan->plain_at[k] = plain;
        plain += plan->chunks[k].plain_length;
    }
    return true;
}

void find_local(FILE *installed, Plan *plan, ScratchBytes &buf) {
    if (!platform_seek_file(installed, 0)) return;
    const std::unordered_map<uint64_t, LocalChunk> local =
        local_chunks(installed, buf, installed_scan_bytes(plan->index.plain_size));
    for (size_t k = 0; k < plan->chunks.size(); ++k) {
        if (plan->state[k] != ChunkState::missing) continue;
        const auto it = local.find(hash_key(plan->chunks[k].hash));
        if (it == local.end() || it->second.length != plan->chunks[k].plain_length) continue;
        plan->state[k] = ChunkState::local;
        plan->local_at[k] = it->second.offset;
    }
}

std::vector<ChunkRun> missing_runs(const Plan &plan) {
    std::vector<ChunkRun> runs;
    uint64_t packed_at = gzip_header_bytes; // chunk k's first compressed byte
    for (size_t k = 0; k < plan.chunks.size(); packed_at += plan.chunks[k++].packed_length) {
        if (plan.state[k] != ChunkState::missing) continue;
        const uint64_t end = packed_at + plan.chunks[k].packed_length - 1;
        if (!runs.empty() && runs.back().last + 1 == k) {
            runs.back().last = k;
            runs.back().packed_last = end;
        } else {
            runs.push_back(ChunkRun{k, k, packed_at, end});
        }
    }
    return runs;
}

bool with_history(const Plan &plan) {
    return plan.index.version == chunk_index_version_history;
}

} // namespace chunked

using chunked::range_header_name;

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

size_t runs_to_ask(const ChunkRun *runs, size_t count, size_t most, const uint64_t *plain_at) {
    if (count == 0 || most == 0) return 0;
    uint64_t enclosed = 0;
    size_t taken = 1;
    for (; taken < count && taken < most; ++taken) {
        // Runs are apart, so the chunk after one run lies before the next one's first.
        enclosed += plain_at[runs[taken].first] - plain_at[runs[taken - 1].last + 1];
        if (enclosed > enclosed_bytes_max) break;
    }
    return taken;
}
