#include "updater/download.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string sha1_of(const std::string &data) {
    Sha1Context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, data.data(), static_cast<uint32_t>(data.size()));
    unsigned char digest[20];
    sha1_final(digest, &ctx);
    return std::string(reinterpret_cast<char *>(digest), sizeof digest);
}

std::string finish(DownloadSink &sink) {
    unsigned char digest[20];
    sink.digest.finish(digest);
    return std::string(reinterpret_cast<char *>(digest), sizeof digest);
}

// Makes `sink` (value-initialised) what a download starts with: writing to f, its digest begun,
// no size limit.
void start_on(DownloadSink &sink, FILE *f) {
    sink.file = f;
    sink.digest.begin();
}

// Everything written to f, flushed first.
std::string read_all(FILE *f) {
    std::string out;
    std::fflush(f);
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    return out;
}

// Feeds the chunks through the callback as libcurl would and returns what it printed.
std::string feed_chunks(DownloadSink &sink, const std::vector<size_t> &chunks, std::string &sent) {
    testing::internal::CaptureStdout();
    for (size_t n : chunks) {
        std::string chunk(n, '\0');
        for (size_t i = 0; i < n; ++i)
            chunk[i] = static_cast<char>((sent.size() + i) * 131 + 7);
        EXPECT_EQ(download_write(chunk.data(), 1, n, &sink), n);
        sent += chunk;
    }
    return testing::internal::GetCapturedStdout();
}

TEST(DownloadWrite, DotsDigestAndContent) {
    struct Case {
        const char *what;
        std::vector<size_t> chunks;
        const char *dots;
    };
    const Case cases[] = {
        {"nothing", {}, ""},
        {"one byte", {1}, "."},
        {"one block", {10240}, "."},
        {"one block and a byte", {10240, 1}, ".."},
        {"a byte past the block in one call", {10241}, ".."},
        {"two blocks", {20480}, ".."},
        {"several dots in one call", {30721}, "...."},
        {"block filled in pieces", {5000, 5000, 240}, "."},
        {"block overrun in pieces", {5000, 5000, 241}, ".."},
        {"empty calls change nothing", {0, 1, 0}, "."},
    };
    for (const Case &c : cases) {
        FILE *f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        DownloadSink sink{};
        start_on(sink, f);
        std::string sent;
        EXPECT_EQ(feed_chunks(sink, c.chunks, sent), c.dots) << c.what;
        EXPECT_EQ(finish(sink), sha1_of(sent)) << c.what;
        EXPECT_EQ(read_all(f), sent) << c.what;
        std::fclose(f);
    }
}

TEST(DownloadWrite, ContentStaysWholeAcrossWritebackSteps) {
    // Enough libcurl-sized chunks to pass the writeback step more than once, with an odd one so
    // the steps fall inside pages.
    std::vector<size_t> chunks(2 * WRITEBACK_BYTES / 16384 + 40, 16384);
    chunks[7] = 999;
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    DownloadSink sink{};
    start_on(sink, f);
    std::string sent;
    const std::string dots = feed_chunks(sink, chunks, sent);
    ASSERT_GT(sent.size(), 2 * WRITEBACK_BYTES);
    EXPECT_EQ(dots, std::string((sent.size() + PROGRESS_DOT_BYTES - 1) / PROGRESS_DOT_BYTES, '.'));
    EXPECT_LT(sink.writeback_pending, WRITEBACK_BYTES);
    EXPECT_EQ(finish(sink), sha1_of(sent));
    EXPECT_EQ(read_all(f), sent);
    std::fclose(f);
}

TEST(DownloadWrite, ShortWriteIsReportedAndDigestStillCoversTheChunk) {
    // A stream open for reading only: every write fails, as on a full disk.
    const std::string name =
        testing::TempDir() + "veltro-short-write-" + std::to_string(std::random_device{}());
    FILE *f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    FILE *ro = std::fopen(name.c_str(), "rb");
    ASSERT_NE(ro, nullptr);
    DownloadSink sink{};
    start_on(sink, ro);
    std::string chunk(3000, 'x');
    testing::internal::CaptureStdout();
    const size_t taken = download_write(chunk.data(), 1, chunk.size(), &sink);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(sink.dot_balance, 0);
    EXPECT_EQ(finish(sink), sha1_of(chunk));
    std::fclose(ro);
    std::remove(name.c_str());
}

} // namespace
