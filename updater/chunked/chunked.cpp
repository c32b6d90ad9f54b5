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
// reply into *reply; *rc is the transfer's code. Returns
// - more: 206 parts taken (perhaps not all that were asked; reply->got says which), or a 416 to
//   several ranges (reply->mode refused), with or without a body;
// - complete: a 200 whose body was the whole product, inflated into the new file;
// - whole, local: the reply's own outcome, or whole for a refused content coding or any other
//   status, a part left unfinished, a multipart body that does not end as one;
// - cut: the transfer failed otherwise (*rc).
ChunkedOutcome range_request(const RangeRequest &req, const ChunkRun *runs, size_t count,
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

    if (reply->outcome != ChunkedOutcome::more) return reply->outcome;
    if (reply->guard.refused_coding) return ChunkedOutcome::whole;
    if (*rc != CURLE_OK) return ChunkedOutcome::cut;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (reply->mode == ReplyMode::whole)
        return reply->gz_ended ? ChunkedOutcome::complete : ChunkedOutcome::whole;
    if (code == 416 && reply->asked_count > 1) {
        reply->mode = ReplyMode::refused; // it stays unknown for an empty body
        return ChunkedOutcome::more;
    }
    if (code != 206 || reply->mode == ReplyMode::unknown || reply->in_part)
        return ChunkedOutcome::whole;
    if (reply->mode == ReplyMode::multipart &&
        byteranges_finish(reply->parser.get()) != ByteRangesFault::none)
        return ChunkedOutcome::whole;
    // One `.gz` serves the whole update: later requests name this one's validator, so that a
    // `.gz` replaced in between answers with the whole new one (200) instead of its ranges.
    if (validator->empty()) *validator = validator_of(reply->headers);
    return ChunkedOutcome::more;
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

// What fetching the missing chunks came to: complete, whole, cut (rc, the transfer's code) or
// local, never more.
struct Fetched {
    ChunkedOutcome outcome;
    CURLcode rc;
    bool whole_reply;       // complete: a 200 brought the whole product instead of its ranges
    uint64_t whole_written; // then, its plain bytes
};

Fetched fetched(ChunkedOutcome outcome, CURLcode rc = CURLE_OK) {
    return {outcome, rc, false, 0};
}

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
            if (!place_local(nf)) return fetched(ChunkedOutcome::local);
            pending = missing_runs(*nf->plan);
            if (pending.empty()) return fetched(ChunkedOutcome::complete);
        }
        // The bytes before the first run go in now, outside a transfer.
        if (!advance(nf, pending.front().first)) return fetched(ChunkedOutcome::local);
        CURLcode rc = CURLE_OK;
        const auto reply = std::make_unique<RangeReply>();
        const size_t offered = runs_to_ask(pending.data(), pending.size(), runs_per_request,
                                           nf->plan->plain_at.data());
        const ChunkedOutcome step =
            range_request(request, pending.data(), offered, &rc, reply.get());
        if (step == ChunkedOutcome::complete) return {step, rc, true, reply->whole_written};
        if (step != ChunkedOutcome::more) return fetched(step, rc);
        if (reply->mode == ReplyMode::refused) {
            runs_per_request = 1;
            continue;
        }
        // The runs a reply left out are asked again; one that brought none ends the chunked way.
        // Parts that came before the ones their history is in are asked one at a time.
        if (std::find(reply->got.begin(), reply->got.end(), 1) == reply->got.end())
            return fetched(ChunkedOutcome::whole);
        if (reply->dropped) runs_per_request = 1;
    }
}

// The whole `.gz` came instead of its ranges: it is the whole download, digested as it was
// written. Returns local when the file cannot be cut to the bytes written, else done or
// next_server as the whole download's digest decides.
ChunkedOutcome take_whole_reply(NewFile *nf, uint64_t written, TempFile &tmp, const char *tmp_name,
                                const char *name, const uint8_t expected[feed_digest_bytes],
                                const TransferTotals &totals) {
    unsigned char received[feed_digest_bytes];
    nf->sink->digest.finish(received);
    if (!platform_truncate_file(nf->file, written)) return ChunkedOutcome::local;
    print_downloaded(totals);
    if (std::memcmp(received, expected, sizeof received) != 0 ||
        !nf->sink->digest.sha256_matches()) {
        report_invalid_checksum();
        return server_failed(nf->sink, name) ? ChunkedOutcome::next_server : ChunkedOutcome::done;
    }
    install_verified(nf->sink, tmp, tmp_name, name);
    return ChunkedOutcome::done;
}

// Every chunk is in place: the file is exactly the product's size and has its digest (the
// worker's, or read back where the order was lost). Returns local when it cannot be cut to its
// size, whole when its digest differs (or it cannot be read back), else done.
ChunkedOutcome accept_assembled(NewFile *nf, TempFile &tmp, const char *tmp_name, const char *name,
                                const uint8_t expected[feed_digest_bytes],
                                const TransferTotals &totals) {
    if (!platform_truncate_file(nf->file, nf->plan->index.plain_size)) return ChunkedOutcome::local;
    unsigned char digest[feed_digest_bytes];
    if (nf->in_order && nf->next == nf->plan->chunks.size()) {
        nf->sink->digest.finish(digest);
    } else {
        nf->sink->digest.stop();
        file_digest(&nf->sink->digest, nf->file, digest);
    }
    if (std::ferror(nf->file) || std::memcmp(digest, expected, sizeof digest) != 0 ||
        !nf->sink->digest.sha256_matches())
        return ChunkedOutcome::whole;
    print_downloaded(totals);
    if (nf->reused > 0) report_reused(nf->reused);
    install_verified(nf->sink, tmp, tmp_name, name);
    return ChunkedOutcome::done;
}

// What each end of the update does, in one place: a failed transfer and a local fault are
// reported here; whole, next_server and done go to the caller as they are. A local fault is
// reported as the whole download reports a failed write, with libcurl's text for it (what a
// transfer whose write is refused ends with), wherever it happened.
ChunkedOutcome settle(ChunkedOutcome end, CURLcode rc, TempFile &tmp, const DownloadSink *sink,
                      const char *name) {
    if (end != ChunkedOutcome::cut && end != ChunkedOutcome::local) return end;
    if (end == ChunkedOutcome::local) rc = CURLE_WRITE_ERROR;
    report_connection_failed(rc);
    // The verified chunks stay for the next server or the next run: after a cut transfer, and
    // after a local fault (whatever the disk took or not, the next run checks chunk by chunk).
    if (end == ChunkedOutcome::local) {
        tmp.keep();
        report_failed(name);
        return ChunkedOutcome::done;
    }
    if (transfer_was_cut(rc)) tmp.keep();
    return server_failed(sink, name) ? ChunkedOutcome::next_server : ChunkedOutcome::done;
}
} // namespace
} // namespace chunked

using namespace chunked;

ChunkedOutcome delta_update(CURL *curl, DownloadSink *sink, const char *name, const char *tmp_name,
                            const uint8_t expected[feed_digest_bytes],
                            const uint64_t *expected_size, const IndexRef &index,
                            TransferTotals *totals) {
    FILE *opened = nullptr;
    FileHandle installed(platform_open_product(name, &opened) == ProductOpen::opened ? opened
                                                                                     : nullptr);
    FileHandle kept(platform_open_kept_temp(tmp_name));
    if (!installed && !kept) return ChunkedOutcome::whole;
    Plan plan;
    if (!fetch_plan(curl, sink->server, index, expected, expected_size, totals, &plan))
        return ChunkedOutcome::whole;

    const bool resumed = kept != nullptr;
    FILE *f = resumed ? kept.release() : platform_create_temp(tmp_name);
    if (f == nullptr) {
        report_open_failed(tmp_name);
        return ChunkedOutcome::done;
    }
    TempFile tmp(f, tmp_name);
    sink->digest.begin_for_size(expected_size);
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
    ChunkedOutcome end = got.outcome;
    if (end == ChunkedOutcome::complete)
        end = got.whole_reply
                  ? take_whole_reply(&nf, got.whole_written, tmp, tmp_name, name, expected, *totals)
                  : accept_assembled(&nf, tmp, tmp_name, name, expected, *totals);
    return settle(end, got.rc, tmp, sink, name);
}
