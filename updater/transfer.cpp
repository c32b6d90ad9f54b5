#include "transfer.h"

#include "platform.h"

#include <cstdio>
#include <limits>

namespace {

// Truncation toward zero into 32 bits; figures beyond that range saturate instead of overflowing.
int32_t to_int32(curl_off_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

} // namespace

void install_verified(TempFile &tmp, const char *tmp_name, const char *name) {
    // The verified bytes must be on disk before they take the product's name: the last of them
    // may still sit in the stream's buffer, and a full disk shows only here.
    if (!platform_commit_file(tmp.get())) {
        std::printf("Failed to download %s.\n", name);
        return;
    }
    // One atomic replacement, so the installed file is the old or the new one at every instant;
    // when it fails, the old product stays and the verified content keeps its temporary name,
    // for the next run to use without downloading it again.
    const Replace done = platform_replace_file(tmp.hand_over(), tmp_name, name);
    if (done == Replace::done) return;
    std::printf("Failed to rename %s to %s.\n", tmp_name, name);
    if (done == Replace::in_use)
        std::printf("%s is in use by another program; close the game and run the updater again.\n",
                    name);
}

int server_failed(const DownloadSink *sink, const char *name) {
    if (sink->next_server == nullptr) {
        std::printf("Failed to download %s.\n", name);
        return 0;
    }
    std::printf("Failed to download %s from %s; trying %s", name, sink->server, sink->next_server);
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
    const curl_off_t speed = totals.microseconds > 0
                                 ? static_cast<curl_off_t>(static_cast<double>(totals.bytes) * 1e6 /
                                                           static_cast<double>(totals.microseconds))
                                 : 0;
    std::printf("\nDownloaded %d KB, %d KB/sec.\n", static_cast<int>(to_int32(totals.bytes) / 1000),
                static_cast<int>(to_int32(speed) / 1000));
}

void progress_dots(DownloadSink *sink, size_t n) {
    // One call brings at most a chunk's bytes, far inside 32 bits.
    sink->dot_balance += static_cast<int32_t>(n);
    while (sink->dot_balance > 0) {
        std::putchar('.');
        std::fflush(stdout);
        sink->dot_balance -= PROGRESS_DOT_BYTES;
    }
}

int transfer_was_cut(CURLcode rc) {
    return rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_OPERATION_TIMEDOUT;
}
