#include "report.h"

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <string>

namespace {

// A commit in progress and the output behind it: its own lines (a failure, written by the thread
// that makes it) and then those the run printed after it, each held until every commit before it
// has ended, so that the console shows what commits made one after another would have printed.
struct HeldCommit {
    uint64_t ticket;
    bool ended;
    std::string own;
    std::string after;
};

// Guards stdout and the held output: the commit threads write beside the run.
std::mutex output_mutex;
std::deque<HeldCommit> held; // oldest first; tickets consecutive
uint64_t next_ticket = 0;

// The commit whose lines the calling thread writes (ReportCommitLines); no_ticket for the run's
// own lines.
constexpr uint64_t no_ticket = UINT64_MAX;
thread_local uint64_t lines_of = no_ticket;

// Writes text where it belongs: a commit's own place, behind the last commit in progress, or
// straight to stdout.
void emit(const char *text, size_t n) {
    std::lock_guard<std::mutex> lock(output_mutex);
    if (lines_of != no_ticket) {
        held[static_cast<size_t>(lines_of - held.front().ticket)].own.append(text, n);
    } else if (!held.empty()) {
        held.back().after.append(text, n);
    } else {
        (void)std::fwrite(text, 1, n, stdout);
    }
}

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void say(const char *format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        va_end(again);
        emit(small, static_cast<size_t>(n));
        return;
    }
    std::string large(static_cast<size_t>(n) + 1, '\0');
    (void)std::vsnprintf(large.data(), large.size(), format, again);
    va_end(again);
    emit(large.data(), static_cast<size_t>(n));
}

void say_line(const char *line) {
    std::string text(line);
    text.push_back('\n');
    emit(text.data(), text.size());
}

constexpr char nothing_found_hint[] =
    "Could not find any installed products.\n"
    "Make sure you are running this updater from your Ostra directory.\n"
    "Alternatively, you can run it with --install option to force the\n"
    "installation of all available products into the current directory.";

// Truncation toward zero into 32 bits; figures beyond that range saturate instead of overflowing.
int32_t to_int32(curl_off_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

} // namespace

void report_flush() {
    std::lock_guard<std::mutex> lock(output_mutex);
    std::fflush(stdout);
}

uint64_t report_hold() {
    std::lock_guard<std::mutex> lock(output_mutex);
    held.push_back({next_ticket, false, {}, {}});
    return next_ticket++;
}

void report_release(uint64_t ticket) {
    std::lock_guard<std::mutex> lock(output_mutex);
    held[static_cast<size_t>(ticket - held.front().ticket)].ended = true;
    bool released = false;
    while (!held.empty() && held.front().ended) {
        const HeldCommit &c = held.front();
        (void)std::fwrite(c.own.data(), 1, c.own.size(), stdout);
        (void)std::fwrite(c.after.data(), 1, c.after.size(), stdout);
        held.pop_front();
        released = true;
    }
    // What was held may be the line the run now waits on.
    if (released) std::fflush(stdout);
}

ReportCommitLines::ReportCommitLines(uint64_t ticket) : previous_(lines_of) {
    lines_of = ticket;
}

ReportCommitLines::~ReportCommitLines() {
    lines_of = previous_;
}

void report_usage(const char *program) {
    say("Usage: %s [--help] [--verbose] [--install]\n", program);
}

void report_curl_failed() {
    say_line("Failed to initialize libcurl. Exiting.");
}

void report_locked() {
    say_line("Another updater is running in this directory. Exiting.");
}

void report_lock_failed(const char *lock_name, const char *reason) {
    say("Cannot lock %s: %s. Exiting.\n", lock_name, reason);
}

void report_connecting() {
    say_line("Connecting to update server...");
    report_flush();
}

void report_verifying() {
    say_line("Verifying update feed...");
    report_flush();
}

void report_checking() {
    say_line("Checking for updates...");
    report_flush();
}

void report_press_enter() {
    say_line("Press Enter to continue.");
    report_flush();
}

void report_feed_connection(const char *base_url, CURLcode rc, bool last) {
    if (last)
        say("Connection failed: %s. Exiting.\n", curl_easy_strerror(rc));
    else
        say("Update server %s: Connection failed: %s; trying the next one.\n", base_url,
            curl_easy_strerror(rc));
}

void report_feed_response(const char *base_url, long code, bool last) {
    if (last)
        say("Received HTTP response code: %d. Exiting.\n", static_cast<int>(code));
    else
        say("Update server %s: Received HTTP response code: %d; trying the next one.\n", base_url,
            static_cast<int>(code));
}

void report_feed_signature(const char *base_url, bool last) {
    if (last)
        say_line("Invalid digital signature. Exiting.");
    else
        say("Update server %s: Invalid digital signature; trying the next one.\n", base_url);
}

void report_feed_expired(const char *base_url, bool last) {
    if (last)
        say_line("The update feed has expired; check this computer's date and time. Exiting.");
    else
        say("Update server %s: The update feed has expired; trying the next one.\n", base_url);
}

void report_feed_stale(const char *base_url, bool last) {
    if (last)
        say_line("The update feed is older than the one this directory was last updated "
                 "from. Exiting.");
    else
        say("Update server %s: The update feed is older than the one this directory "
            "was last updated from; trying the next one.\n",
            base_url);
}

void report_incomplete_entry() {
    say_line("WARNING: incomplete entry");
}

void report_invalid_name(const char *name) {
    say("WARNING: invalid name: %s\n", name);
}

void report_unreadable(const char *name, const char *description) {
    say("%s (%s) cannot be read; close the game and run the updater again.\n", name, description);
}

void report_up_to_date(const char *name, const char *description, const char *version) {
    say("%s (%s) is up to date (%s).\n", name, description, version);
}

void report_updating(const char *name, const char *description, const char *version) {
    say("Updating %s (%s) to %s", name, description, version);
}

void report_installing(const char *name, const char *description, const char *version) {
    say("Installing %s of %s (%s)", version, name, description);
}

void report_not_installed(const char *name, const char *description) {
    say("%s (%s) is not installed.\n", name, description);
}

void report_nothing_found() {
    say_line(nothing_found_hint);
}

void report_dot() {
    emit(".", 1);
    report_flush();
}

void report_kept_download() {
    say_line("\nUsing the verified download from an earlier run.");
}

void report_open_failed(const char *tmp_name) {
    say("...\nFailed to open %s for writing\n", tmp_name);
}

void report_connection_failed(CURLcode rc) {
    say("...\nConnection failed: %s\n", curl_easy_strerror(rc));
}

void report_response_code(long code) {
    say("...\nReceived HTTP response code: %d\n", static_cast<int>(code));
}

void report_downloaded(curl_off_t bytes, curl_off_t microseconds) {
    const curl_off_t speed = microseconds > 0
                                 ? static_cast<curl_off_t>(static_cast<double>(bytes) * 1e6 /
                                                           static_cast<double>(microseconds))
                                 : 0;
    say("\nDownloaded %d KB, %d KB/sec.\n", static_cast<int>(to_int32(bytes) / 1000),
        static_cast<int>(to_int32(speed) / 1000));
}

void report_reused(uint64_t bytes) {
    const uint64_t kb = bytes / 1000;
    say("Reused %d KB already on disk.\n",
        static_cast<int>(kb > INT32_MAX ? uint64_t{INT32_MAX} : kb));
}

void report_invalid_checksum() {
    say_line("Invalid checksum.");
}

void report_unsigned_checksum() {
    say_line("...\nInvalid checksum.");
}

void report_failed(const char *name) {
    say("Failed to download %s.\n", name);
}

void report_next_server(const char *name, const char *server, const char *next_server) {
    say("Failed to download %s from %s; trying %s", name, server, next_server);
}

void report_rename_failed(const char *tmp_name, const char *name) {
    say("Failed to rename %s to %s.\n", tmp_name, name);
}

void report_in_use(const char *name) {
    say("%s is in use by another program; close the game and run the updater again.\n", name);
}
