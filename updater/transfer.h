// What the whole download and the chunked update (updater/chunked/) share: the download's state,
// the temporary file's guard, the digest's stop guard, the product's transfer figures and their
// report, the progress dots and the final replacement.
#pragma once

#include "commit.h"
#include "digest_worker.h"
#include "header_guard.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <curl/curl.h>

// Bytes one progress dot stands for.
inline constexpr int32_t progress_dot_bytes = 10240;

// Written bytes after which the download asks for the file's writeback to start, so the disk works
// while the transfer runs instead of all at the commit before the replacement.
inline constexpr size_t writeback_bytes = size_t{4} << 20;
static_assert(writeback_bytes >= progress_dot_bytes && writeback_bytes <= (size_t{64} << 20),
              "writeback steps of a few MiB: small ones cost a call per chunk, large ones let the "
              "page cache fill before the disk starts");

// State of the download in progress. One instance serves every download of a run; each download
// sets all fields afresh before its transfer.
struct DownloadSink {
    FILE *file;               // the temporary file, open for binary writing
    DigestWorker digest;      // running digest of every body byte delivered
    int32_t dot_balance;      // bytes written minus progress_dot_bytes per dot printed
    size_t writeback_pending; // bytes written since writeback was last started
    int write_failed;         // 1 once the temporary file did not take bytes given to it
    int size_limited;         // 1 when the feed gave the product's size
    uint64_t size_left;       // then: bytes the file may still take
    HeaderGuard headers;      // the transfer's header lines
    size_t feed_server;       // the server whose feed the run took (an index of update_base_urls)
    const char *server;       // base URL of the server the download asks
    const char *next_server;  // the one asked next when this one fails the product; null: none
    Committer commit;         // the verified downloads' commits in progress
};

// A product's chunk index as its entry names it (the entry's index lines).
struct IndexRef {
    const unsigned char *sha1; // its SHA-1, feed_digest_bytes long
    uint64_t size;             // its signed length in bytes
};

#include <cstdio>
#include <curl/curl.h>

// The temporary file of one download: closed and deleted on every path that neither hands it
// over to the replacement nor keeps it for the next run.
class TempFile {
  public:
    TempFile(FILE *f, const char *name) : file_(f), name_(name) {}
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile() {
        if (file_ != nullptr) std::fclose(file_);
        if (remove_) std::remove(name_);
    }
    FILE *get() const { return file_; }
    // The stream and the name go to the caller: the replacement closes the one, and the other is
    // in place, or left for the next run or for whoever swapped it.
    FILE *hand_over() {
        remove_ = false;
        FILE *f = file_;
        file_ = nullptr;
        return f;
    }
    // The file stays under its name when the guard ends: a cut transfer's verified part.
    void keep() { remove_ = false; }

  private:
    FILE *file_;
    const char *name_;
    bool remove_ = true;
};

// Ends a download's digest on every path out of it, so that no worker thread outlives it.
class DigestStop {
  public:
    explicit DigestStop(DigestWorker &worker) : worker_(worker) {}
    DigestStop(const DigestStop &) = delete;
    DigestStop &operator=(const DigestStop &) = delete;
    ~DigestStop() { worker_.stop(); }

  private:
    DigestWorker &worker_;
};

// The body bytes and the time of every transfer made for one product, summed.
struct TransferTotals {
    curl_off_t bytes;        // libcurl's download size: body bytes as received, headers not
    curl_off_t microseconds; // libcurl's total time of each transfer
};

// Adds the figures of the transfer `curl` just made to *totals.
void add_transfer(CURL *curl, TransferTotals *totals);

// The Downloaded line (report_downloaded) for the totals.
void print_downloaded(const TransferTotals &totals);

// Counts n more bytes of the new file and prints a dot for each progress_dot_bytes started.
void progress_dots(DownloadSink *sink, size_t n);

// Counts n more bytes written to the new file `f`: starts its writeback every writeback_bytes,
// and prints the dots (progress_dots).
void count_written(DownloadSink *sink, FILE *f, size_t n);

// 1 when a transfer that ended with rc was cut: the connection broke or stalled in the middle,
// so what was written so far is worth keeping when the entry has an index.
[[nodiscard]] int transfer_was_cut(CURLcode rc);

// Ends a product's download that the server in use failed, its reason printed: with no
// sink->next_server, "Failed to download <name>." and 0; else the line that leaves this server
// for the next one, "Failed to download <name> from <server>; trying <next server>", which the
// next attempt continues as it would the "Updating" line, and 1.
[[nodiscard]] int server_failed(const DownloadSink *sink, const char *name);

// Puts the verified content of `tmp` (named tmp_name) in the product's place, committing it
// first, and reports a failure: on sink->commit, whose output keeps its place.
void install_verified(DownloadSink *sink, TempFile &tmp, const char *tmp_name, const char *name);
