// The chunked update's course: the plan, the kept and local chunks, the range requests a run at a
// time on the one connection, and the assembled file judged and put in place.
#include "chunked.h"

#include "internal.h"

#include "updater/platform.h"
#include "updater/report.h"
#include "updater/settings.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace chunked {
namespace {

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

long response_code(void *transfer) {
    long code = 0;
    curl_easy_getinfo(static_cast<CURL *>(transfer), CURLINFO_RESPONSE_CODE, &code);
    return code;
}

// What every range request of one product's update shares: the handle (its connection), the
// `.gz`'s URL, the new file, the validator the first reply gave, the inflater and the figures.
struct RangeRequest {
    CURL *curl;
    const char *url;
    NewFile *file;
    std::string *validator;
    ChunkInflater *inflater;
    TransferTotals *totals;
};

// Asks for the first runs (as many as range_list takes) of the `.gz` at req.url and takes the
// reply into *reply; *rc is the transfer's code.
RequestOutcome range_request(const RangeRequest &req, const ChunkRun *runs, size_t count,
                             CURLcode *rc, RangeReply *reply) {
    CURL *curl = req.curl;
    NewFile *nf = req.file;
    std::string *validator = req.validator;
    char list[range_header_max];
    const size_t asked = range_list(runs, count, list);
    RangeReply *r = reply;
    r->target = new_file_target(nf);
    r->target.status = response_code;
    r->target.transfer = curl;
    r->plan = nf->plan;
    r->asked = runs;
    r->asked_count = asked;
    r->got.assign(asked, 0);
    r->inflater = req.inflater;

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
    curl_easy_setopt(curl, CURLOPT_URL, req.url);
    curl_easy_setopt(curl, CURLOPT_RANGE, list);
    report_flush();
    *rc = curl_easy_perform(curl);
    add_transfer(curl, req.totals);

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
    if (validator->empty()) *validator = validator_of(reply->headers);
    return RequestOutcome::parts;
}

// The new file's SHA-1 (and SHA-256, judged by the worker), read back from its start.
void file_digest(DigestWorker *worker, FILE *f, unsigned char digest[feed_digest_bytes]) {
    std::fflush(f);
    if (!platform_seek_file(f, 0)) {
        std::memset(digest, 0, feed_digest_bytes);
        return;
    }
    worker->file_digest(f, digest);
}

// What fetching the missing chunks came to.
enum class FetchOutcome {
    complete,    // every chunk is in place
    whole_reply, // a 200 brought the whole product instead (Fetched::whole_written bytes)
    cut,         // a transfer failed (Fetched::rc), or a write
    fallback,    // the chunked way cannot give the product
};

struct Fetched {
    FetchOutcome outcome;
    CURLcode rc;
    uint64_t whole_written;
};

// Fetches the runs of missing chunks, in order, a request at a time on the one handle, so libcurl
// keeps its connection for all of them; the local chunks go in as the file's order reaches them,
// and the rest after the last reply.
Fetched fetch_missing(CURL *curl, const char *name, NewFile *nf, TransferTotals *totals) {
    ChunkInflater inflater;
    std::string validator;
    char url[url_buffer_size];
    std::snprintf(url, sizeof url, "%s%s.gz", nf->sink->server, name);
    size_t runs_per_request = ranges_per_request_max;
    const RangeRequest request{curl, url, nf, &validator, &inflater, totals};
    for (;;) {
        std::vector<ChunkRun> pending = missing_runs(*nf->plan);
        if (pending.empty()) {
            // Local chunks that no longer check are missing now, and asked for next.
            if (!place_local(nf)) return {FetchOutcome::fallback, CURLE_OK, 0};
            pending = missing_runs(*nf->plan);
            if (pending.empty()) return {FetchOutcome::complete, CURLE_OK, 0};
        }
        // The bytes before the first run go in now, outside a transfer.
        if (!advance(nf, pending.front().first)) return {FetchOutcome::fallback, CURLE_OK, 0};
        CURLcode rc = CURLE_OK;
        const auto reply = std::make_unique<RangeReply>();
        const size_t offered = runs_to_ask(pending.data(), pending.size(), runs_per_request,
                                           nf->plan->plain_at.data());
        switch (range_request(request, pending.data(), offered, &rc, reply.get())) {
        case RequestOutcome::fallback:
            return {FetchOutcome::fallback, rc, 0};
        case RequestOutcome::cut:
            return {FetchOutcome::cut, rc, 0};
        case RequestOutcome::whole:
            return {FetchOutcome::whole_reply, rc, reply->whole_written};
        case RequestOutcome::refused:
            runs_per_request = 1;
            break;
        case RequestOutcome::parts:
            // The runs a reply left out are asked again; one that brought none ends the chunked
            // way. Parts that came before the ones their history is in are asked one at a time.
            if (std::find(reply->got.begin(), reply->got.end(), 1) == reply->got.end())
                return {FetchOutcome::fallback, rc, 0};
            if (reply->dropped) runs_per_request = 1;
            break;
        }
    }
}

// The whole `.gz` came instead of its ranges: it is the whole download, digested as it was
// written.
DeltaResult take_whole_reply(NewFile *nf, uint64_t written, TempFile &tmp, const char *tmp_name,
                             const char *name, const uint8_t expected[feed_digest_bytes],
                             const TransferTotals &totals) {
    unsigned char received[feed_digest_bytes];
    nf->sink->digest.finish(received);
    if (!platform_truncate_file(nf->file, written)) return DeltaResult::whole;
    print_downloaded(totals);
    if (std::memcmp(received, expected, sizeof received) != 0 ||
        !nf->sink->digest.sha256_matches()) {
        report_invalid_checksum();
        return server_failed(nf->sink, name) ? DeltaResult::next_server : DeltaResult::done;
    }
    install_verified(tmp, tmp_name, name);
    return DeltaResult::done;
}

// Every chunk is in place: the file is exactly the product's size and has its digest (the
// worker's, or read back where the order was lost), or the whole download makes it anew.
DeltaResult accept_assembled(NewFile *nf, TempFile &tmp, const char *tmp_name, const char *name,
                             const uint8_t expected[feed_digest_bytes],
                             const TransferTotals &totals) {
    if (!platform_truncate_file(nf->file, nf->plan->index.plain_size)) return DeltaResult::whole;
    unsigned char digest[feed_digest_bytes];
    if (nf->in_order && nf->next == nf->plan->chunks.size()) {
        nf->sink->digest.finish(digest);
    } else {
        nf->sink->digest.stop();
        file_digest(&nf->sink->digest, nf->file, digest);
    }
    if (std::ferror(nf->file) || std::memcmp(digest, expected, sizeof digest) != 0 ||
        !nf->sink->digest.sha256_matches())
        return DeltaResult::whole;
    print_downloaded(totals);
    if (nf->reused > 0) report_reused(nf->reused);
    install_verified(tmp, tmp_name, name);
    return DeltaResult::done;
}
} // namespace
} // namespace chunked

using namespace chunked;

DeltaResult delta_update(CURL *curl, DownloadSink *sink, const char *name, const char *tmp_name,
                         const uint8_t expected[feed_digest_bytes], const uint64_t *expected_size,
                         const IndexRef &index, TransferTotals *totals) {
    FILE *opened = nullptr;
    FileHandle installed(platform_open_product(name, &opened) == ProductOpen::opened ? opened
                                                                                     : nullptr);
    FileHandle kept(platform_open_kept_temp(tmp_name));
    if (!installed && !kept) return DeltaResult::whole;
    Plan plan;
    if (!fetch_plan(curl, sink->server, index, expected, expected_size, totals, &plan))
        return DeltaResult::whole;

    const bool resumed = kept != nullptr;
    FILE *f = resumed ? kept.release() : platform_create_temp(tmp_name);
    if (f == nullptr) {
        report_open_failed(tmp_name);
        return DeltaResult::done;
    }
    TempFile tmp(f, tmp_name);
    sink->digest.begin();
    DigestStop digest_stop(sink->digest);
    ScratchBytes buf(read_block_bytes);
    static_assert(read_block_bytes >= chunk_size_max, "a chunk must fit the read buffer");
    NewFile nf{f, sink, &plan, installed.get(), &buf};
    if (resumed) keep_verified(&nf);
    if (installed) find_local(installed.get(), &plan, buf);

    const Fetched got = fetch_missing(curl, name, &nf, totals);
    // Closed before the replacement, which cannot move a file over one held open on Windows.
    nf.installed = nullptr;
    installed.reset();
    switch (got.outcome) {
    case FetchOutcome::fallback:
        return DeltaResult::whole;
    case FetchOutcome::cut:
        report_connection_failed(got.rc);
        if (nf.failed) {
            report_failed(name);
            return DeltaResult::done;
        }
        // The chunks that arrived stay for the next server or the next run.
        if (transfer_was_cut(got.rc)) tmp.keep();
        return server_failed(sink, name) ? DeltaResult::next_server : DeltaResult::done;
    case FetchOutcome::whole_reply:
        return take_whole_reply(&nf, got.whole_written, tmp, tmp_name, name, expected, *totals);
    case FetchOutcome::complete:
        break;
    }
    return accept_assembled(&nf, tmp, tmp_name, name, expected, *totals);
}
