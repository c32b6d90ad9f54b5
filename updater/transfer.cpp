#include "transfer.h"

#include "platform.h"
#include "report.h"

void install_verified(DownloadSink *sink, TempFile &tmp, const char *tmp_name, const char *name) {
    sink->commit.start(tmp.hand_over(), tmp_name, name);
}

int server_failed(const DownloadSink *sink, const char *name) {
    if (sink->next_server == nullptr) {
        report_failed(name);
        return 0;
    }
    report_next_server(name, sink->server, sink->next_server);
    return 1;
}

void add_transfer(CURL *curl, TransferTotals *totals) {
    curl_off_t size = 0;
    curl_off_t time = 0;
    curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &size);
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &time);
    totals->bytes += size;
    totals->microseconds += time;
}

void print_downloaded(const TransferTotals &totals) {
    report_downloaded(totals.bytes, totals.microseconds);
}

void progress_dots(DownloadSink *sink, size_t n) {
    // One call brings at most a chunk's bytes, far inside 32 bits.
    sink->dot_balance += static_cast<int32_t>(n);
    while (sink->dot_balance > 0) {
        report_dot();
        sink->dot_balance -= progress_dot_bytes;
    }
}

void count_written(DownloadSink *sink, FILE *f, size_t n) {
    sink->writeback_pending += n;
    if (sink->writeback_pending >= writeback_bytes) {
        platform_start_writeback(f);
        sink->writeback_pending = 0;
    }
    progress_dots(sink, n);
}

int transfer_was_cut(CURLcode rc) {
    return rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_OPERATION_TIMEDOUT;
}
