#include "updater/download.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "digest_util.h"
#include "tests/support/scratch_file.h"

namespace {

namespace fs = std::filesystem;

std::string finish(DownloadSink &sink) {
    unsigned char digest[20];
    sink.digest.finish(digest);
    return digest_string(digest);
}

// Makes `sink` (value-initialised) what a download starts with: writing to f, its digest begun
// (with `hooks`), no size limit.
void start_on(DownloadSink &sink, FILE *f,
              const DigestWorkerHooks &hooks = digest_worker_defaults) {
    sink.file = f;
    sink.digest.begin(hooks);
}

std::unique_ptr<unsigned char[]> no_memory(size_t) {
    return nullptr;
}

// The digest on its worker thread, and on the write path when the worker has no memory.
struct DigestPath {
    const char *what;
    DigestWorkerHooks hooks;
    bool threaded;
};
const DigestPath digest_paths[] = {
    {"worker thread", digest_worker_defaults, true},
    {"on the write path", {no_memory, digest_worker_defaults.spawn, sha1_update}, false},
};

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
    for (const DigestPath &path : digest_paths) {
        for (const Case &c : cases) {
            FILE *f = scratch_file();
            ASSERT_NE(f, nullptr);
            DownloadSink sink{};
            start_on(sink, f, path.hooks);
            EXPECT_EQ(sink.digest.threaded(), path.threaded) << path.what;
            std::string sent;
            EXPECT_EQ(feed_chunks(sink, c.chunks, sent), c.dots) << path.what << ", " << c.what;
            EXPECT_EQ(finish(sink), sha1_of(sent)) << path.what << ", " << c.what;
            EXPECT_EQ(read_all(f), sent) << path.what << ", " << c.what;
            std::fclose(f);
        }
    }
}

TEST(DownloadWrite, ContentStaysWholeAcrossWritebackSteps) {
    // Enough libcurl-sized chunks to pass the writeback step more than once, with an odd one so
    // the steps fall inside pages; the digest worker's ring is passed many times over.
    std::vector<size_t> chunks(2 * writeback_bytes / 16384 + 40, 16384);
    chunks[7] = 999;
    static_assert(2 * writeback_bytes > 4 * digest_in_flight_max);
    for (const DigestPath &path : digest_paths) {
        FILE *f = scratch_file();
        ASSERT_NE(f, nullptr);
        DownloadSink sink{};
        start_on(sink, f, path.hooks);
        std::string sent;
        const std::string dots = feed_chunks(sink, chunks, sent);
        ASSERT_GT(sent.size(), 2 * writeback_bytes);
        EXPECT_EQ(dots,
                  std::string((sent.size() + progress_dot_bytes - 1) / progress_dot_bytes, '.'))
            << path.what;
        EXPECT_LT(sink.writeback_pending, writeback_bytes) << path.what;
        EXPECT_EQ(finish(sink), sha1_of(sent)) << path.what;
        EXPECT_EQ(read_all(f), sent) << path.what;
        std::fclose(f);
    }
}

TEST(DownloadWrite, ShortWriteIsReportedAndDigestStillCoversTheChunk) {
    // A stream open for reading only: every write fails, as on a full disk.
    const std::string name =
        testing::TempDir() + "veltro-short-write-" + std::to_string(std::random_device{}());
    FILE *f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    for (const DigestPath &path : digest_paths) {
        FILE *ro = std::fopen(name.c_str(), "rb");
        ASSERT_NE(ro, nullptr);
        DownloadSink sink{};
        start_on(sink, ro, path.hooks);
        std::string chunk(3000, 'x');
        testing::internal::CaptureStdout();
        const size_t taken = download_write(chunk.data(), 1, chunk.size(), &sink);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << path.what;
        EXPECT_EQ(taken, 0u) << path.what;
        EXPECT_EQ(sink.dot_balance, 0) << path.what;
        EXPECT_EQ(finish(sink), sha1_of(chunk)) << path.what;
        std::fclose(ro);
    }
    std::remove(name.c_str());
}

// A download in a directory of its own, the working directory while it runs.
class DownloadProduct : public testing::Test {
  protected:
    void SetUp() override {
        old_ = fs::current_path();
        std::random_device rd;
        for (int i = 0; i < 100 && dir_.empty(); ++i) {
            fs::path p = fs::temp_directory_path() / ("veltro-download-" + std::to_string(rd()));
            if (fs::create_directory(p)) dir_ = p;
        }
        ASSERT_FALSE(dir_.empty());
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    fs::path old_;
    fs::path dir_;
};

TEST_F(DownloadProduct, FailedTransferEndsTheDigestWorker) {
    // A proxy at a loopback port where nothing listens fails the transfer at once, after the
    // temporary file was made and the digest begun.
    std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
    ASSERT_NE(curl, nullptr);
    ASSERT_EQ(curl_easy_setopt(curl.get(), CURLOPT_PROXY, "http://127.0.0.1:1"), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, ""), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L), CURLE_OK);
    const uint8_t expected[20] = {};
    DownloadSink sink{};
    sink.server = "http://updates.veltro.invalid/update/";
    testing::internal::CaptureStdout();
    EXPECT_EQ(download_product(curl.get(), &sink, "a.dat", expected, nullptr, nullptr),
              DownloadEnd::done);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::string("...\nConnection failed: ") +
                       curl_easy_strerror(CURLE_COULDNT_CONNECT) + "\nFailed to download a.dat.\n");
    EXPECT_FALSE(sink.digest.threaded());
    EXPECT_FALSE(fs::exists("a.dat.tmp"));
    EXPECT_FALSE(fs::exists("a.dat"));
}

} // namespace
