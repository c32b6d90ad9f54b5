#include "download.h"

#include "chunked/chunked.h"

#include "platform.h"
#include "report.h"
#include "settings.h"

#include <cstdio>
#include <cstring>

namespace {

// The verified download that an earlier run could not put in place: when "<name>.tmp" is a file
// of its own whose content has the expected digests, it is opened for the replacement. One of
// another size than the signed one is not read at all.
FILE *kept_download(DownloadSink *sink, const char *tmp_name,
                    const uint8_t expected[feed_digest_bytes], const uint64_t *expected_size) {
    FILE *f = platform_open_kept_temp(tmp_name);
    if (f == nullptr) return nullptr;
    if (differs_in_size(f, expected_size)) {
        std::fclose(f);
        return nullptr;
    }
    uint8_t digest[feed_digest_bytes];
    sink->digest.file_digest(f, digest);
    if (std::ferror(f) || std::memcmp(digest, expected, sizeof digest) != 0 ||
        !sink->digest.sha256_matches()) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}

DownloadEnd next_or_done(const DownloadSink *sink, const char *name) {
    return server_failed(sink, name) ? DownloadEnd::next_server : DownloadEnd::done;
}

} // namespace

int differs_in_size(FILE *f, const uint64_t *expected_size) {
    uint64_t size = 0;
    return expected_size != nullptr && platform_file_size(f, &size) && size != *expected_size;
}

size_t download_write(char *ptr, size_t size, size_t nmemb, void *userdata) {
    auto *sink = static_cast<DownloadSink *>(userdata);
    const size_t n = size * nmemb;
    // The digest covers what the server sent, whatever the disk takes.
    sink->digest.add(ptr, n);
    // A body longer than the signed size is not the product: the file takes the bytes up to the
    // size, and the short count ends the transfer, so a gzip bomb or an endless body costs no
    // more disk than the product itself.
    size_t take = n;
    if (sink->size_limited && take > sink->size_left) take = static_cast<size_t>(sink->size_left);
    const size_t written = std::fwrite(ptr, 1, take, sink->file);
    if (written != take) sink->write_failed = 1;
    if (sink->size_limited) sink->size_left -= written;
    count_written(sink, sink->file, written);
    return written;
}

DownloadEnd download_product(CURL *curl, DownloadSink *sink, const char *name,
                             const uint8_t expected[feed_digest_bytes],
                             const uint64_t *expected_size, const IndexRef *index) {
    char tmp_name[128];
    std::snprintf(tmp_name, sizeof tmp_name, "%s%s", name, temp_suffix);
    if (FILE *kept = kept_download(sink, tmp_name, expected, expected_size)) {
        report_kept_download();
        TempFile tmp(kept, tmp_name);
        install_verified(sink, tmp, tmp_name, name);
        return DownloadEnd::done;
    }
    sink->dot_balance = 0;
    TransferTotals totals{};
    if (index != nullptr) {
        // delta_update reports every other end itself.
        const ChunkedOutcome chunked =
            delta_update(curl, sink, name, tmp_name, expected, expected_size, *index, &totals);
        if (chunked == ChunkedOutcome::next_server) return DownloadEnd::next_server;
        if (chunked != ChunkedOutcome::whole) return DownloadEnd::done;
    }
    // Created anew, so a file or link planted at that name is never written through; a kept file
    // refused above goes here too.
    FILE *f = platform_create_temp(tmp_name);
    if (f == nullptr) {
        report_open_failed(tmp_name);
        return DownloadEnd::done;
    }
    TempFile tmp(f, tmp_name);
    sink->digest.begin_for_size(expected_size);
    DigestStop digest_stop(sink->digest);
    sink->file = f;
    sink->writeback_pending = 0;
    sink->write_failed = 0;
    sink->size_limited = expected_size != nullptr ? 1 : 0;
    sink->size_left = expected_size != nullptr ? *expected_size : 0;

    char url[url_buffer_size];
    std::snprintf(url, sizeof url, "%s%s%s", sink->server, name, served_suffix);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, download_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    header_guard_begin(curl, &sink->headers);

    // The "Updating" line shows before the request, so a slow server is seen waited for.
    report_flush();
    const CURLcode rc = curl_easy_perform(curl);
    sink->file = nullptr;
    add_transfer(curl, &totals);
    if (rc != CURLE_OK) {
        report_connection_failed(rc);
        // With an index the next server or run checks what arrived chunk by chunk and fetches
        // the rest.
        if (index != nullptr && (transfer_was_cut(rc) || sink->write_failed)) tmp.keep();
        // A disk that does not take the product fails it on every server alike.
        if (sink->write_failed) {
            report_failed(name);
            return DownloadEnd::done;
        }
        return next_or_done(sink, name);
    }
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
        report_response_code(code);
        return next_or_done(sink, name);
    }
    uint8_t received[feed_digest_bytes];
    sink->digest.finish(received);

    print_downloaded(totals);

    if (std::memcmp(received, expected, sizeof received) != 0 || !sink->digest.sha256_matches()) {
        report_invalid_checksum();
        return next_or_done(sink, name);
    }
    install_verified(sink, tmp, tmp_name, name);
    return DownloadEnd::done;
}
