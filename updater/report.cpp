#include "report.h"

#include <cstdio>
#include <limits>

namespace {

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
    std::fflush(stdout);
}

void report_usage(const char *program) {
    std::printf("Usage: %s [--help] [--verbose] [--install]\n", program);
}

void report_curl_failed() {
    std::puts("Failed to initialize libcurl. Exiting.");
}

void report_locked() {
    std::puts("Another updater is running in this directory. Exiting.");
}

void report_lock_failed(const char *lock_name, const char *reason) {
    std::printf("Cannot lock %s: %s. Exiting.\n", lock_name, reason);
}

void report_connecting() {
    std::puts("Connecting to update server...");
    report_flush();
}

void report_verifying() {
    std::puts("Verifying update feed...");
    report_flush();
}

void report_checking() {
    std::puts("Checking for updates...");
    report_flush();
}

void report_press_enter() {
    std::puts("Press Enter to continue.");
    report_flush();
}

void report_feed_connection(const char *base_url, CURLcode rc, bool last) {
    if (last)
        std::printf("Connection failed: %s. Exiting.\n", curl_easy_strerror(rc));
    else
        std::printf("Update server %s: Connection failed: %s; trying the next one.\n", base_url,
                    curl_easy_strerror(rc));
}

void report_feed_response(const char *base_url, long code, bool last) {
    if (last)
        std::printf("Received HTTP response code: %d. Exiting.\n", static_cast<int>(code));
    else
        std::printf("Update server %s: Received HTTP response code: %d; trying the next one.\n",
                    base_url, static_cast<int>(code));
}

void report_feed_signature(const char *base_url, bool last) {
    if (last)
        std::puts("Invalid digital signature. Exiting.");
    else
        std::printf("Update server %s: Invalid digital signature; trying the next one.\n",
                    base_url);
}

void report_feed_expired(const char *base_url, bool last) {
    if (last)
        std::puts("The update feed has expired; check this computer's date and time. Exiting.");
    else
        std::printf("Update server %s: The update feed has expired; trying the next one.\n",
                    base_url);
}

void report_feed_stale(const char *base_url, bool last) {
    if (last)
        std::puts("The update feed is older than the one this directory was last updated "
                  "from. Exiting.");
    else
        std::printf("Update server %s: The update feed is older than the one this directory "
                    "was last updated from; trying the next one.\n",
                    base_url);
}

void report_incomplete_entry() {
    std::puts("WARNING: incomplete entry");
}

void report_invalid_name(const char *name) {
    std::printf("WARNING: invalid name: %s\n", name);
}

void report_unreadable(const char *name, const char *description) {
    std::printf("%s (%s) cannot be read; close the game and run the updater again.\n", name,
                description);
}

void report_up_to_date(const char *name, const char *description, const char *version) {
    std::printf("%s (%s) is up to date (%s).\n", name, description, version);
}

void report_updating(const char *name, const char *description, const char *version) {
    std::printf("Updating %s (%s) to %s", name, description, version);
}

void report_installing(const char *name, const char *description, const char *version) {
    std::printf("Installing %s of %s (%s)", version, name, description);
}

void report_not_installed(const char *name, const char *description) {
    std::printf("%s (%s) is not installed.\n", name, description);
}

void report_nothing_found() {
    std::puts(nothing_found_hint);
}

void report_dot() {
    std::putchar('.');
    report_flush();
}

void report_kept_download() {
    std::puts("\nUsing the verified download from an earlier run.");
}

void report_open_failed(const char *tmp_name) {
    std::printf("...\nFailed to open %s for writing\n", tmp_name);
}

void report_connection_failed(CURLcode rc) {
    std::printf("...\nConnection failed: %s\n", curl_easy_strerror(rc));
}

void report_response_code(long code) {
    std::printf("...\nReceived HTTP response code: %d\n", static_cast<int>(code));
}

void report_downloaded(curl_off_t bytes, curl_off_t microseconds) {
    const curl_off_t speed = microseconds > 0
                                 ? static_cast<curl_off_t>(static_cast<double>(bytes) * 1e6 /
                                                           static_cast<double>(microseconds))
                                 : 0;
    std::printf("\nDownloaded %d KB, %d KB/sec.\n", static_cast<int>(to_int32(bytes) / 1000),
                static_cast<int>(to_int32(speed) / 1000));
}

void report_reused(uint64_t bytes) {
    const uint64_t kb = bytes / 1000;
    std::printf("Reused %d KB already on disk.\n",
                static_cast<int>(kb > INT32_MAX ? uint64_t{INT32_MAX} : kb));
}

void report_invalid_checksum() {
    std::puts("Invalid checksum.");
}

void report_unsigned_checksum() {
    std::puts("...\nInvalid checksum.");
}

void report_failed(const char *name) {
    std::printf("Failed to download %s.\n", name);
}

void report_next_server(const char *name, const char *server, const char *next_server) {
    std::printf("Failed to download %s from %s; trying %s", name, server, next_server);
}

void report_rename_failed(const char *tmp_name, const char *name) {
    std::printf("Failed to rename %s to %s.\n", tmp_name, name);
}

void report_in_use(const char *name) {
    std::printf("%s is in use by another program; close the game and run the updater again.\n",
                name);
}
