#include "updater/platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

class Platform : public testing::Test {
  protected:
    void SetUp() override {
        // A fresh directory per test (mkdtemp is POSIX only); create_directory refuses a taken
        // name, so a clash draws again.
        std::random_device rd;
        for (int i = 0; i < 100 && dir_.empty(); ++i) {
            fs::path p = fs::temp_directory_path() / ("veltro-platform-" + std::to_string(rd()));
            if (fs::create_directory(p)) dir_ = p;
        }
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const char *name) const { return (dir_ / name).string(); }
    void write(const char *name, const std::string &data) const {
        std::ofstream(path(name), std::ios::binary) << data;
    }
    std::string read(const char *name) const {
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
};

TEST_F(Platform, IsDirectory) {
    write("file", "x");
    fs::create_directory(path("dir"));
    EXPECT_EQ(platform_is_directory(path("dir").c_str()), 1);
    EXPECT_EQ(platform_is_directory(path("file").c_str()), 0);
    EXPECT_EQ(platform_is_directory(path("missing").c_str()), 0);
}

TEST_F(Platform, CommitPushesBufferedBytesToTheFile) {
    FILE *f = std::fopen(path("t").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fputs("buffered", f) >= 0, true);
    EXPECT_EQ(read("t"), ""); // still in the stream's buffer
    EXPECT_NE(platform_commit_file(f), 0);
    EXPECT_EQ(read("t"), "buffered");
    std::fclose(f);
}

TEST_F(Platform, ReplaceOverAnExistingFileAndOntoAFreeName) {
    write("new", "new content");
    write("target", "old content, longer");
    EXPECT_NE(platform_replace_file(path("new").c_str(), path("target").c_str()), 0);
    EXPECT_EQ(read("target"), "new content");
    EXPECT_FALSE(fs::exists(path("new")));

    write("again", "fresh");
    EXPECT_NE(platform_replace_file(path("again").c_str(), path("free").c_str()), 0);
    EXPECT_EQ(read("free"), "fresh");
    EXPECT_FALSE(fs::exists(path("again")));
}

TEST_F(Platform, FailedReplaceLeavesBothNames) {
    write("new", "verified");
    fs::create_directory(path("target"));
    write("target/inside", "kept");
    EXPECT_EQ(platform_replace_file(path("new").c_str(), path("target").c_str()), 0);
    EXPECT_EQ(read("new"), "verified");
    EXPECT_EQ(read("target/inside"), "kept");

    EXPECT_EQ(platform_replace_file(path("missing").c_str(), path("other").c_str()), 0);
    EXPECT_FALSE(fs::exists(path("other")));
}

} // namespace
