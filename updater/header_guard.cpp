#include "header_guard.h"

#include "text.h"

#include <string_view>

namespace {

constexpr std::string_view content_encoding = "content-encoding:";

// Codings libcurl would undo for us that the guard takes: identity (no layer), gzip under both
// its names, and deflate.
constexpr std::string_view known_codings[] = {"identity", "gzip", "x-gzip", "deflate"};

// A status line names a 1xx response: "HTTP/<version> 1xx ...".
bool is_informational(std::string_view line) {
    if (line.substr(0, 5) != "HTTP/") return false;
    const size_t space = line.find(' ');
    return space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
}

// Adds the tokens of one Content-Encoding value to the block's count. Tokens are split at
// commas only, so "gzip deflate", which libcurl would take as two layers, is one unknown token.
void count_codings(HeaderGuard *guard, std::string_view value) {
    while (!value.empty()) {
        const size_t comma = value.find(',');
        const std::string_view token = strip_blanks_and_line_ends(value.substr(0, comma));
        // libcurl skips empty tokens too: they make no layer.
        if (!token.empty()) {
            ++guard->codings;
            bool known = false;
            for (std::string_view k : known_codings)
                known = known || same_letters(token, k);
            if (!known) guard->unknown_coding = true;
            const bool gzip = same_letters(token, "gzip") || same_letters(token, "x-gzip");
            if (gzip) guard->gzip_coding = true;
            if (!same_letters(token, "identity")) guard->plain_coding = false;
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
}

} // namespace

void header_guard_begin(CURL *curl, HeaderGuard *guard) {
    *guard = HeaderGuard{};
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_guard_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, guard);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, offered_encodings);
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 1L);
}

void header_guard_begin_raw(CURL *curl, HeaderGuard *guard) {
    header_guard_begin(curl, guard);
    guard->raw = true;
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, raw_offered_encodings);
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
}

size_t header_guard_line(char *ptr, size_t size, size_t nmemb, void *userdata) {
    auto *guard = static_cast<HeaderGuard *>(userdata);
    const size_t n = size * nmemb;
    if (n > header_bytes_max - guard->bytes) return 0;
    guard->bytes += n;
    const std::string_view line(ptr, n);

    // A status line after the final block is a proxy's answer to CONNECT followed by the
    // server's own, whose block is the one to judge; a trailer made to look like one only gets
    // judged too.
    if (guard->phase == HeaderPhase::status_line ||
        (guard->phase == HeaderPhase::trailers && line.substr(0, 5) == "HTTP/")) {
        guard->phase = HeaderPhase::block;
        guard->informational = is_informational(line);
        guard->codings = 0;
        guard->unknown_coding = false;
        guard->plain_coding = true;
        guard->gzip_coding = false;
        return n;
    }
    if (guard->phase == HeaderPhase::trailers) return n;

    // libcurl ends a block at a line that starts with CR or LF, whatever follows.
    if (line.empty() || line.front() == '\r' || line.front() == '\n') {
        if (guard->informational) {
            guard->phase = HeaderPhase::status_line;
            return n;
        }
        guard->phase = HeaderPhase::trailers;
        // The end of the final block comes before libcurl decodes a byte of the body.
        const bool one_known = guard->codings == 1 && !guard->unknown_coding;
        const bool taken =
            guard->codings == 0 ||
            (guard->raw ? one_known && (guard->plain_coding || guard->gzip_coding) : one_known);
        if (!taken) guard->refused_coding = true;
        return taken ? n : 0;
    }
    if (starts_with_letters(line, content_encoding))
        count_codings(guard, line.substr(content_encoding.size()));
    return n;
}
