// The program's output: one function per message the player sees, each written here alone, so
// that the message list in README (and the player's text of the Windows zip) is checked against
// this one file. Lines without a line end are continued by what follows them: a product's head
// ("Updating ...", "Installing ...") by its dots and its outcome.
#pragma once

#include <cstdint>
#include <curl/curl.h>

// Sends what was printed so far to the console now: before a wait, also when standard output is
// a pipe. Output held behind a commit in progress (below) waits for it.
void report_flush();

// A product's commit may run on another thread while the run prints the later products' lines.
// report_hold, called by the run when it hands a commit over, returns the commit's ticket: what
// the run prints from then on is held behind it. The commit's own lines (its failure) are written
// inside a ReportCommitLines of its ticket, on whichever thread makes it; report_release then ends
// it, and every held line whose earlier commits have all ended goes to the console at once, in
// order, flushed. So the output is byte for byte that of commits made one after another.
[[nodiscard]] uint64_t report_hold();
void report_release(uint64_t ticket);

// While it lives, the calling thread's lines are those of the commit `ticket` (not yet released).
class ReportCommitLines {
  public:
    explicit ReportCommitLines(uint64_t ticket);
    ReportCommitLines(const ReportCommitLines &) = delete;
    ReportCommitLines &operator=(const ReportCommitLines &) = delete;
    ~ReportCommitLines();

  private:
    uint64_t previous_;
};

// The run's own lines. Those of its steps and the last one show at once, before the wait that
// follows them.
void report_usage(const char *program);
void report_curl_failed(); // "Failed to initialize libcurl. Exiting."
void report_locked();      // "Another updater is running in this directory. Exiting."
void report_lock_failed(const char *lock_name, const char *reason);
void report_connecting();  // "Connecting to update server..."
void report_verifying();   // "Verifying update feed..."
void report_checking();    // "Checking for updates..."
void report_press_enter(); // "Press Enter to continue."

// Why the feed of a server was not taken. At the last server the run ends ("... Exiting."); at
// another one the line names the server (base_url) and goes on to the next one.
void report_feed_connection(const char *base_url, CURLcode rc, bool last);
void report_feed_response(const char *base_url, long code, bool last);
void report_feed_signature(const char *base_url, bool last);
void report_feed_expired(const char *base_url, bool last);
void report_feed_stale(const char *base_url, bool last);

// The feed's entries, one line (or head) each.
void report_incomplete_entry();
void report_invalid_name(const char *name);
void report_unreadable(const char *name, const char *description);
void report_up_to_date(const char *name, const char *description, const char *version);
void report_updating(const char *name, const char *description, const char *version);   // a head
void report_installing(const char *name, const char *description, const char *version); // a head
void report_not_installed(const char *name, const char *description);
// The hint after a feed of which no product is installed here.
void report_nothing_found();

// One progress dot of a product's head.
void report_dot();

// A product's download. Those that start with "...\n" end the head the dots continue.
void report_kept_download(); // "\nUsing the verified download from an earlier run."
void report_open_failed(const char *tmp_name);
void report_connection_failed(CURLcode rc);
void report_response_code(long code);
// "\nDownloaded <N> KB, <S> KB/sec.\n" for the body bytes and the time of a product's transfers
// (kilobytes of 1000 bytes, truncated, saturating at the 32-bit maximum; S the bytes over the
// time, 0 for no time).
void report_downloaded(curl_off_t bytes, curl_off_t microseconds);
// "Reused <M> KB already on disk." for the bytes of kept and local chunks (kilobytes of 1000
// bytes, truncated; M saturates at the 32-bit maximum).
void report_reused(uint64_t bytes);
void report_invalid_checksum(); // after the Downloaded line
// An entry refused before any request as a wrong checksum: the build requires the SHA-256 the
// entry lacks.
void report_unsigned_checksum();
void report_failed(const char *name); // "Failed to download <name>."
// The head's continuation when the server in use failed the product and the next one is asked.
void report_next_server(const char *name, const char *server, const char *next_server);
void report_rename_failed(const char *tmp_name, const char *name);
void report_in_use(const char *name);
