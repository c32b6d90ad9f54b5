#include "updater/platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#if defined(__unix__)
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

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

TEST_F(Platform, OpenProductTakesRegularFilesOnly) {
    write("file", "x");
    fs::create_directory(path("dir"));
    FILE *f = nullptr;
    EXPECT_EQ(platform_open_product(path("dir").c_str(), &f), ProductOpen::absent);
    EXPECT_EQ(platform_open_product(path("missing").c_str(), &f), ProductOpen::absent);
    EXPECT_EQ(f, nullptr);
    ASSERT_EQ(platform_open_product(path("file").c_str(), &f), ProductOpen::opened);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fgetc(f), 'x');
    std::fclose(f);
#if defined(__unix__)
    // A FIFO with no writer: refused at once rather than waited on.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    f = nullptr;
    EXPECT_EQ(platform_open_product(path("fifo").c_str(), &f), ProductOpen::absent);
    EXPECT_EQ(platform_open_product("/dev/null", &f), ProductOpen::absent);
    fs::create_symlink(path("file"), path("link"));
    ASSERT_EQ(platform_open_product(path("link").c_str(), &f), ProductOpen::opened);
    std::fclose(f);
#endif
}

TEST_F(Platform, CreateTempReplacesWhatStandsThere) {
    write("stale", "old bytes");
    FILE *f = platform_create_temp(path("stale").c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fputs("new", f) >= 0, true);
    std::fclose(f);
    EXPECT_EQ(read("stale"), "new");

    // A directory is neither removed nor written into.
    fs::create_directory(path("dir"));
    EXPECT_EQ(platform_create_temp(path("dir").c_str()), nullptr);
    EXPECT_TRUE(fs::is_directory(path("dir")));
#if defined(__unix__)
    // Links are removed as links; what they point to keeps its bytes.
    write("target", "outside");
    fs::create_symlink(path("target"), path("sym"));
    fs::create_hard_link(path("target"), path("hard"));
    for (const char *name : {"sym", "hard"}) {
        f = platform_create_temp(path(name).c_str());
        ASSERT_NE(f, nullptr) << name;
        ASSERT_EQ(std::fputs("download", f) >= 0, true);
        std::fclose(f);
        EXPECT_FALSE(fs::is_symlink(path(name))) << name;
        EXPECT_EQ(read(name), "download") << name;
        EXPECT_EQ(read("target"), "outside") << name;
    }
    EXPECT_EQ(fs::hard_link_count(path("target")), 1u);
#endif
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

TEST_F(Platform, WritebackKeepsTheStreamWhole) {
    // Several pages and a partly filled one, then bytes still in the stream's buffer: the call
    // must not lose, reorder or reposition anything.
    FILE *f = std::fopen(path("t").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string expected;
    for (int i = 0; i < 3 * 4096 + 1234; ++i)
        expected += static_cast<char>(i * 7 + 3);
    ASSERT_EQ(std::fwrite(expected.data(), 1, expected.size(), f), expected.size());
    ASSERT_EQ(std::fflush(f), 0);
    ASSERT_EQ(std::fputs("tail", f) >= 0, true);
    expected += "tail";
    const long before = std::ftell(f);
    platform_start_writeback(f);
    EXPECT_EQ(std::ftell(f), before);
    platform_start_writeback(f);
    ASSERT_EQ(std::fputs(" and more", f) >= 0, true);
    expected += " and more";
    EXPECT_NE(platform_commit_file(f), 0);
    EXPECT_EQ(read("t"), expected);
    std::fclose(f);
}

#if defined(__unix__)
// Caps the size of files this process writes (RLIMIT_FSIZE), so writes past the cap fail as on a
// full disk; the signal that would end the process is ignored while it lasts.
class FileSizeCap {
  public:
    explicit FileSizeCap(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        if (getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
        struct rlimit cap = old_;
        cap.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &cap) == 0;
    }
    FileSizeCap(const FileSizeCap &) = delete;
    FileSizeCap &operator=(const FileSizeCap &) = delete;
    ~FileSizeCap() {
        if (ok_) setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    bool ok() const { return ok_; }

  private:
    struct rlimit old_ {};
    void (*old_handler_)(int);
    bool ok_ = false;
};

TEST_F(Platform, WriteErrorAfterWritebackStillFailsTheCommit) {
    // Bytes in the stream's buffer that the file refuses: the failure must reach the commit, which
    // a writeback that flushed the stream and dropped the error would hide.
    FILE *f = std::fopen(path("t").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fputs("more than the cap allows", f) >= 0, true);
    {
        FileSizeCap cap(4);
        ASSERT_TRUE(cap.ok());
        platform_start_writeback(f);
        EXPECT_EQ(platform_commit_file(f), 0);
    }
    std::fclose(f);
}
#endif

TEST_F(Platform, ReplaceOverAnExistingFileAndOntoAFreeName) {
    write("new", "new content");
    write("target", "old content, longer");
    EXPECT_EQ(platform_replace_file(path("new").c_str(), path("target").c_str()), Replace::done);
    EXPECT_EQ(read("target"), "new content");
    EXPECT_FALSE(fs::exists(path("new")));

    write("again", "fresh");
    EXPECT_EQ(platform_replace_file(path("again").c_str(), path("free").c_str()), Replace::done);
    EXPECT_EQ(read("free"), "fresh");
    EXPECT_FALSE(fs::exists(path("again")));
}

#if defined(__unix__)
TEST_F(Platform, ReplacementKeepsThePermissionBits) {
    write("new", "new program");
    write("prog", "old program");
    fs::permissions(path("prog"), fs::perms::owner_all | fs::perms::group_read);
    fs::permissions(path("new"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(platform_replace_file(path("new").c_str(), path("prog").c_str()), Replace::done);
    EXPECT_EQ(fs::status(path("prog")).permissions(), fs::perms::owner_all | fs::perms::group_read);
    EXPECT_EQ(read("prog"), "new program");
}
#endif

TEST_F(Platform, FailedReplaceLeavesBothNames) {
    write("new", "verified");
    fs::create_directory(path("target"));
    write("target/inside", "kept");
    EXPECT_EQ(platform_replace_file(path("new").c_str(), path("target").c_str()), Replace::failed);
    EXPECT_EQ(read("new"), "verified");
    EXPECT_EQ(read("target/inside"), "kept");

    EXPECT_EQ(platform_replace_file(path("missing").c_str(), path("other").c_str()),
              Replace::failed);
    EXPECT_FALSE(fs::exists(path("other")));
}

TEST_F(Platform, KeptTempIsAPlainFileOfItsOwn) {
    write("kept", "verified");
    FILE *f = platform_open_kept_temp(path("kept").c_str());
    ASSERT_NE(f, nullptr);
    char buf[16] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 8u);
    EXPECT_EQ(std::string(buf), "verified");
    EXPECT_NE(platform_commit_file(f), 0); // open for writing too, as the commit needs
    std::fclose(f);

    EXPECT_EQ(platform_open_kept_temp(path("missing").c_str()), nullptr);
    fs::create_directory(path("dir"));
    EXPECT_EQ(platform_open_kept_temp(path("dir").c_str()), nullptr);
#if defined(__unix__)
    write("target", "verified");
    fs::create_symlink(path("target"), path("sym"));
    EXPECT_EQ(platform_open_kept_temp(path("sym").c_str()), nullptr);
    fs::create_hard_link(path("target"), path("hard"));
    EXPECT_EQ(platform_open_kept_temp(path("hard").c_str()), nullptr);
    EXPECT_EQ(platform_open_kept_temp(path("target").c_str()), nullptr); // it has two names now
#endif
}

TEST_F(Platform, LeftoversAreFilesMovedAside) {
    write("a.dat", "product");
    write("a.dat.old.tmp", "old");
    write(".old.tmp", "a name of the suffix alone");
    write("a.dat.tmp", "verified");
    write("a.dat.old", "kept");
    write("b.old.tmp.dat", "kept");
    fs::create_directory(path("d.old.tmp"));
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    platform_remove_leftovers();
    fs::current_path(before);
    EXPECT_FALSE(fs::exists(path("a.dat.old.tmp")));
    for (const char *name : {".old.tmp", "a.dat.tmp", "a.dat.old", "b.old.tmp.dat", "d.old.tmp"})
        EXPECT_TRUE(fs::exists(path(name))) << name;
    EXPECT_EQ(read("a.dat"), "product");
}

TEST_F(Platform, LeftoverGoesBackWhereOnlyTheDownloadIsLeft) {
    // What stands beside each leftover "<name>.old.tmp", and what <name> holds afterwards
    // (empty: nothing there).
    struct Row {
        const char *name;
        bool product;
        bool download;
        const char *after;
    };
    static constexpr Row rows[] = {
        {"back.dat", false, true, "aside back.dat"}, // a run ended between the two moves
        {"beside.dat", true, false, "product beside.dat"},
        {"both.dat", true, true, "product both.dat"},
        {"alone.dat", false, false, ""},
    };
    for (const Row &row : rows) {
        const std::string name = row.name;
        write((name + ".old.tmp").c_str(), "aside " + name);
        if (row.product) write(row.name, "product " + name);
        if (row.download) write((name + ".tmp").c_str(), "download " + name);
    }
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    platform_remove_leftovers();
    fs::current_path(before);
    for (const Row &row : rows) {
        const std::string name = row.name;
        EXPECT_FALSE(fs::exists(path((name + ".old.tmp").c_str()))) << name;
        EXPECT_EQ(fs::exists(path(row.name)), *row.after != '\0') << name;
        EXPECT_EQ(read(row.name), row.after) << name;
        if (row.download) {
            EXPECT_EQ(read((name + ".tmp").c_str()), "download " + name) << name;
        }
    }
}

#if defined(__unix__)
TEST_F(Platform, LeftoversSpareLinksAndFifos) {
    // Only a regular file is a product moved aside: a link of such a name is no product (and
    // what it points to is not ours), nor is a FIFO.
    write("a.dat.old.tmp", "old");
    write("target", "outside");
    fs::create_symlink(path("target"), path("link.old.tmp"));
    fs::create_symlink(path("missing"), path("dangling.old.tmp"));
    ASSERT_EQ(mkfifo(path("fifo.old.tmp").c_str(), 0600), 0);
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    platform_remove_leftovers();
    fs::current_path(before);
    EXPECT_FALSE(fs::exists(path("a.dat.old.tmp"))); // the clean-up ran
    for (const char *name : {"link.old.tmp", "dangling.old.tmp"})
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path(name)))) << name;
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(path("fifo.old.tmp"))));
    EXPECT_EQ(read("target"), "outside");
}
#endif

} // namespace
