#include "updater/header_guard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct EasyCleanup {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

constexpr int taken = -1;

// A header line "X-Pad: ppp..." CR LF of exactly n bytes (n >= 9).
std::string pad(size_t n) {
    return "X-Pad: " + std::string(n - 9, 'p') + "\r\n";
}

// Passes the lines to the guard as libcurl would, up to the first one it refuses; returns the
// index of that line, or `taken`.
int refused_at(HeaderGuard *guard, const std::vector<std::string> &lines) {
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        const size_t got = header_guard_line(line.data(), 1, line.size(), guard);
        if (got == 0) return static_cast<int>(i);
        EXPECT_EQ(got, line.size()) << "line " << i;
    }
    return taken;
}

const std::string ok = "HTTP/1.1 200 OK\r\n";
const std::string go_on = "HTTP/1.1 100 Continue\r\n";
const std::string end = "\r\n";
const std::string ce = "Content-Encoding: ";

struct GuardCase {
    const char *what;
    std::vector<std::string> lines;
    int refused; // index of the line that ends the transfer, or `taken`
};

// Runs each case as one transfer of a decoding request, all on one handle.
void expect_refusals(const std::vector<GuardCase> &cases) {
    EasyHandle curl(curl_easy_init());
    ASSERT_TRUE(curl);
    for (const GuardCase &c : cases) {
        HeaderGuard guard;
        header_guard_begin(curl.get(), &guard);
        EXPECT_EQ(refused_at(&guard, c.lines), c.refused) << c.what;
    }
}

TEST(HeaderGuard, ContentEncodingOfTheFinalBlock) {
    expect_refusals({
        {"no encoding", {ok, "Content-Length: 3\r\n", end}, taken},
        {"gzip", {ok, ce + "gzip\r\n", end}, taken},
        {"x-gzip, gzip's other name", {ok, ce + "x-gzip\r\n", end}, taken},
        {"deflate", {ok, ce + "deflate\r\n", end}, taken},
        {"identity alone is none", {ok, ce + "identity\r\n", end}, taken},
        {"letter case and blanks", {ok, "content-ENCODING:\t GZip \t\r\n", end}, taken},
        {"empty tokens make no layer", {ok, ce + ", gzip,,\r\n", end}, taken},
        {"an empty value is none", {ok, ce + "\r\n", end}, taken},
        {"bare LF line ends", {"HTTP/1.1 200 OK\n", "Content-Encoding: deflate\n", "\n"}, taken},
        {"another header that ends in the name", {ok, "X-Content-Encoding: zstd\r\n", end}, taken},
        {"gzip twice", {ok, ce + "gzip, gzip\r\n", end}, 2},
        {"deflate under gzip", {ok, ce + "deflate, gzip\r\n", end}, 2},
        {"zstd five times", {ok, ce + "zstd, zstd, zstd, zstd, zstd\r\n", end}, 2},
        {"zstd", {ok, ce + "zstd\r\n", end}, 2},
        {"br", {ok, ce + "br\r\n", end}, 2},
        {"an unknown token", {ok, ce + "compress\r\n", end}, 2},
        {"a parameter makes the token unknown", {ok, ce + "gzip;q=1\r\n", end}, 2},
        {"two tokens without a comma", {ok, ce + "gzip deflate\r\n", end}, 2},
        {"identity beside a layer", {ok, ce + "identity, gzip\r\n", end}, 2},
        {"two lines are two layers",
         {ok, ce + "gzip\r\n", "X-Other: 1\r\n", ce + "gzip\r\n", end},
         4},
        {"identity on a second line", {ok, ce + "gzip\r\n", ce + "identity\r\n", end}, 3},
        {"any final status is judged", {"HTTP/1.1 404 Not Found\r\n", ce + "br\r\n", end}, 2},
        {"a blank line with a space does not end the block",
         {ok, " \r\n", ce + "zstd\r\n", end},
         3},
        {"a 1xx block's encoding is not the body's",
         {go_on, ce + "zstd, zstd\r\n", end, ok, ce + "gzip\r\n", end},
         taken},
        {"each block counts its own tokens",
         {go_on, ce + "gzip\r\n", end, "HTTP/1.1 103 Early Hints\r\n", ce + "gzip\r\n", end, ok,
          ce + "gzip\r\n", end},
         taken},
        {"the final block after 1xx ones is judged",
         {go_on, end, go_on, end, ok, ce + "gzip, gzip\r\n", end},
         6},
        {"trailers carry no encoding", {ok, end, ce + "zstd\r\n", "X-T: 1\r\n"}, taken},
        {"a status line after the final block starts a block (CONNECT, then the server)",
         {"HTTP/1.1 200 Connection established\r\n", end, ok, ce + "br\r\n", end},
         4},
    });
}

// A range request takes the `.gz`'s own bytes: no coding, identity, or one gzip layer (the `.gz`
// served as gzip-encoded); deflate and any other layer would not be those bytes, and a refusal
// says it was the coding.
TEST(HeaderGuard, RangeRequestCodings) {
    const GuardCase cases[] = {
        {"no encoding", {"HTTP/1.1 206 Partial Content\r\n", end}, taken},
        {"gzip", {ok, ce + "gzip\r\n", end}, taken},
        {"x-gzip", {ok, ce + "X-GZIP\r\n", end}, taken},
        {"identity", {ok, ce + "identity\r\n", end}, taken},
        {"deflate", {ok, ce + "deflate\r\n", end}, 2},
        {"gzip twice", {ok, ce + "gzip, gzip\r\n", end}, 2},
        {"br", {ok, ce + "br\r\n", end}, 2},
        {"a 1xx block's gzip is not the final block's",
         {go_on, ce + "gzip\r\n", end, ok, ce + "deflate\r\n", end},
         5},
    };
    EasyHandle curl(curl_easy_init());
    ASSERT_TRUE(curl);
    for (const GuardCase &c : cases) {
        HeaderGuard guard;
        header_guard_begin_raw(curl.get(), &guard);
        EXPECT_EQ(refused_at(&guard, c.lines), c.refused) << c.what;
        EXPECT_EQ(guard.refused_coding, c.refused != taken) << c.what;
    }
    // The whole download after range requests decodes and takes deflate again.
    HeaderGuard guard;
    header_guard_begin(curl.get(), &guard);
    EXPECT_EQ(refused_at(&guard, {ok, ce + "deflate\r\n", end}), taken);
    EXPECT_FALSE(guard.refused_coding);
}

TEST(HeaderGuard, BytesOfEveryBlockAndTrailerCountTogether) {
    const size_t max = header_bytes_max;
    // A 1xx block, the final block and trailers of `total` bytes in all.
    auto split = [&](size_t total) {
        const size_t early = 20000, trailer = 3000;
        const size_t rest = total - go_on.size() - 2 * end.size() - ok.size() - early - 2 * trailer;
        return std::vector<std::string>{go_on,     pad(early), end,          ok,
                                        pad(rest), end,        pad(trailer), pad(trailer)};
    };
    // 19 bytes of headers, then trailer lines of 1000 bytes: the 66th passes the bound.
    auto endless_trailers = [] {
        std::vector<std::string> lines = {ok, end};
        lines.resize(2 + 100, pad(1000));
        return lines;
    };
    expect_refusals({
        {"one block at the bound", {ok, pad(max - ok.size() - end.size()), end}, taken},
        {"one block a byte past it: its blank line passes the bound",
         {ok, pad(max - ok.size() - end.size() + 1), end},
         2},
        {"one huge line", {ok, pad(max)}, 1},
        {"blocks and trailers at the bound", split(max), taken},
        {"blocks and trailers a byte past it", split(max + 1), 7},
        {"trailers that never end", endless_trailers(), 2 + 65},
    });
}

TEST(HeaderGuard, EveryTransferStartsAfresh) {
    EasyHandle curl(curl_easy_init());
    ASSERT_TRUE(curl);
    const std::vector<std::string> full = {ok, pad(header_bytes_max - ok.size() - end.size()), end};
    const std::vector<std::string> refused = {ok, ce + "zstd\r\n", "X-Other: 1\r\n"};
    HeaderGuard guard;
    header_guard_begin(curl.get(), &guard);
    // A transfer left inside a block with a refused token, then ended by a line past the bound.
    ASSERT_EQ(refused_at(&guard, refused), taken);
    EXPECT_EQ(refused_at(&guard, {pad(header_bytes_max)}), 0);
    for (int transfer = 0; transfer < 3; ++transfer) {
        header_guard_begin(curl.get(), &guard);
        EXPECT_EQ(refused_at(&guard, full), taken) << "transfer " << transfer;
    }
}

} // namespace
