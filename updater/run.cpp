#include "run.h"

#include "auth/auth.h"
#include "check.h"
#include "download.h"
#include "feed/feed.h"
#include "header_guard.h"
#include "platform.h"
#include "report.h"
#include "settings.h"
#include "state.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

namespace {

// Every feed URL, a base URL and feed_file_name, fits the URL buffer.
constexpr bool every_feed_url_fits() {
    for (std::string_view url : update_base_urls)
        if (url.size() + sizeof feed_file_name > url_buffer_size) return false;
    return true;
}
static_assert(every_feed_url_fits(), "the feed URL must fit the URL buffer");

struct CurlGlobal {
    CurlGlobal() { (void)curl_global_init(CURL_GLOBAL_ALL); }
    ~CurlGlobal() { curl_global_cleanup(); }
    CurlGlobal(const CurlGlobal &) = delete;
    CurlGlobal &operator=(const CurlGlobal &) = delete;
};

struct EasyCleanup {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

// The scheme of a transfer's hops so far, for the rule that none goes back to http:// once one
// went over https://.
struct RedirectGuard {
    CURL *curl;
    bool secure; // a hop of the current transfer was https://
};

bool is_https(const char *url) {
    constexpr std::string_view scheme = "https:";
    return url != nullptr && std::string_view(url).substr(0, scheme.size()) == scheme;
}

// libcurl's hook before each request of a transfer, the first and every redirected one (libcurl
// writes the URL's scheme in lower case).
int redirect_hop(void *clientp, char *, char *, int, int) {
    auto *guard = static_cast<RedirectGuard *>(clientp);
    long hops = 0;
    char *url = nullptr;
    curl_easy_getinfo(guard->curl, CURLINFO_REDIRECT_COUNT, &hops);
    curl_easy_getinfo(guard->curl, CURLINFO_EFFECTIVE_URL, &url);
    const bool secure = is_https(url);
    if (hops > 0 && guard->secure && !secure) return CURL_PREREQFUNC_ABORT;
    guard->secure = secure || (hops > 0 && guard->secure);
    return CURL_PREREQFUNC_OK;
}

// Redirects as the build sets them: off, a 3xx is a response code like any other; on, at most
// redirects_max hops, to http:// or https:// only (libcurl refuses any other scheme) and never
// from https:// back to http:// (`guard`, which lives as long as the handle's transfers).
void set_redirects(CURL *curl, RedirectGuard *guard) {
    if (!follow_redirects) return;
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, redirects_max);
    // A build of libcurl without TLS knows no https, and takes only the list it can serve.
    if (curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK)
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    *guard = RedirectGuard{curl, false};
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, redirect_hop);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, guard);
}

// Why a server's feed was not taken.
enum class FeedFault {
    none,       // taken
    connection, // the transfer failed (FeedAttempt::rc): no connection, a time-out, a bound
    response,   // a response code other than 200 (FeedAttempt::code)
    signature,  // the signature does not verify
    expired,    // past the expiry it names (a day of slack for the player's clock)
    stale,      // older than the directory's record, or another body of its serial
};

struct FeedAttempt {
    FeedFault fault;
    CURLcode rc;
    long code;
};

// Asks the server at base_url for the feed into *received and judges it: the signature, then the
// freshness against the directory's record, which a feed taken here updates.
FeedAttempt ask_for_feed(CURL *curl, const char *base_url, OwnedFeed *received) {
    FeedBuffer *feed = &received->buffer;
    char url[url_buffer_size];
    std::snprintf(url, sizeof url, "%s%s", base_url, feed_file_name);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, feed_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, feed);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    report_connecting();
    HeaderGuard headers;
    header_guard_begin(curl, &headers);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) return {FeedFault::connection, rc, 0};
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) return {FeedFault::response, rc, code};

    feed->cursor = feed->data;
    report_verifying();
    uint8_t body_digest[feed_digest_bytes];
    if (!verify_feed(feed, body_digest)) return {FeedFault::signature, rc, code};
    // A feed the publisher stopped re-signing may be one withheld for its old products (or a
    // mirror's that is no longer kept). Refused before the record is judged, so it stays as it is.
    if (state_feed_expired(feed, static_cast<int64_t>(std::time(nullptr))))
        return {FeedFault::expired, rc, code};
    // A validly signed feed may still be an old one replayed, or a mirror's that is behind: it
    // must not roll the products back.
    if (!state_accept_feed(feed, body_digest)) return {FeedFault::stale, rc, code};
    return {FeedFault::none, rc, code};
}

// Reports the attempt's fault: at the last server the run ends with it; at another one the line
// that leaves base_url names the server and the fault.
void report_feed_fault(const FeedAttempt &a, const char *base_url, bool last) {
    switch (a.fault) {
    case FeedFault::none:
        break;
    case FeedFault::connection:
        report_feed_connection(base_url, a.rc, last);
        break;
    case FeedFault::response:
        report_feed_response(base_url, a.code, last);
        break;
    case FeedFault::signature:
        report_feed_signature(base_url, last);
        break;
    case FeedFault::expired:
        report_feed_expired(base_url, last);
        break;
    case FeedFault::stale:
        report_feed_stale(base_url, last);
        break;
    }
}

// Asks each server in turn for the feed until one gives a feed that is taken, kept in *received;
// returns that server's index, or update_server_count after the last one's fault was reported.
size_t take_feed(CURL *curl, std::optional<OwnedFeed> *received) {
    for (size_t s = 0; s < update_server_count; ++s) {
        // Each server's reply starts in an empty buffer.
        received->emplace();
        const FeedAttempt attempt = ask_for_feed(curl, update_base_urls[s], &**received);
        if (attempt.fault == FeedFault::none) return s;
        report_feed_fault(attempt, update_base_urls[s], s + 1 == update_server_count);
        report_flush();
    }
    return update_server_count;
}

// HTTPS as a player's system trusts it: the server's certificate chain and its host name are
// checked on every transfer, against the system's certificate store (a test build: its test CA
// only), and nothing older than TLS 1.2 is spoken. Plain http:// transfers are left as they are.
void secure_transfers(CURL *curl) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (tls_revoke_best_effort)
        curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS,
                         static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    if (tls_ca_file != nullptr) curl_easy_setopt(curl, CURLOPT_CAINFO, tls_ca_file);
}

// Feed request, signature check and product check loop; returns the exit status. The feed lives
// in this call, inside the handle's lifetime, so it is freed before the handle is cleaned up.
int update(CURL *curl, int verbose, int install) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, update_user_agent);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, static_cast<long>(verbose));
    // Stalls end, slow transfers do not; the downloads keep these settings.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, stall_speed_min);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_timeout_seconds);
    secure_transfers(curl);
    RedirectGuard redirect_guard{};
    set_redirects(curl, &redirect_guard);

    // One run per directory: a second one would rename the first one's half-written file. A run
    // that cannot tell whether another one runs does not go on.
    char reason[lock_reason_size];
    const Lock lock = platform_lock_directory(reason);
    if (lock == Lock::held) {
        report_locked();
        return 1;
    }
    if (lock == Lock::failed) {
        report_lock_failed(lock_file_name, reason);
        return 1;
    }
    // Products that an earlier run moved aside and could not delete while they were held.
    platform_remove_leftovers();
    // The received feed lives for the whole run; every entry line points into its block.
    std::optional<OwnedFeed> received;
    const size_t feed_server = take_feed(curl, &received);
    if (feed_server == update_server_count) return 1;

    DownloadSink sink{};
    sink.feed_server = feed_server;
    report_checking();
    check_products(curl, &received->buffer, &sink, install);
    return 0;
}

} // namespace

int run_updater(int argc, char **argv) {
    int verbose = 0;
    int install = 0;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            report_usage(argv[0]);
            return 0;
        }
        if (std::strcmp(arg, "-v") == 0 || std::strcmp(arg, "--verbose") == 0)
            verbose = 1;
        else if (std::strcmp(arg, "-i") == 0 || std::strcmp(arg, "--install") == 0)
            install = 1;
        // Anything else is skipped without a word.
    }

    int status = 1;
    {
        CurlGlobal global;
        EasyHandle curl(curl_easy_init());
        if (!curl) {
            report_curl_failed();
            return 1;
        }
        status = update(curl.get(), verbose, install);
    }
    report_press_enter();
    (void)std::getchar();
    return status;
}
