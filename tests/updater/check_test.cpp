#include "updater/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/capability.h>
#include <sys/syscall.h>
#endif
#endif

namespace fs = std::filesystem;

namespace {

// Makes a file of the current directory unreadable to this process while the guard lives, as the
// program meets one: without read permission (for root too, whose override of file permissions
// is set aside meanwhile), or on Windows held open by another without sharing.
class Unreadable {
  public:
    explicit Unreadable(const char *name) : name_(name) {
#if defined(_WIN32)
        held_ = CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
        ok_ = held_ != INVALID_HANDLE_VALUE;
#else
        if (chmod(name, 0) != 0) return;
        chmodded_ = true;
        if (geteuid() == 0 && !drop_permission_override()) return;
        ok_ = true;
#endif
    }
    Unreadable(const Unreadable &) = delete;
    Unreadable &operator=(const Unreadable &) = delete;
    ~Unreadable() {
#if defined(_WIN32)
        if (held_ != INVALID_HANDLE_VALUE) CloseHandle(held_);
#else
#if defined(__linux__)
        if (dropped_) (void)syscall(SYS_capset, &header_, saved_);
#endif
        if (chmodded_) (void)chmod(name_, 0644);
#endif
    }
    bool ok() const {
        return ok_;
    }

  private:
#if !defined(_WIN32)
    // Takes the permission override out of this thread's effective capabilities; it stays
    // permitted, so the destructor can restore it.
    bool drop_permission_override() {
#if defined(__linux__)
        header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
        if (syscall(SYS_capget, &header_, saved_) != 0) return false;
        __user_cap_data_struct lowered[_LINUX_CAPABILITY_U32S_3];
        std::copy(std::begin(saved_), std::end(saved_), std::begin(lowered));
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        if (syscall(SYS_capset, &header_, lowered) != 0) return false;
        dropped_ = true;
        return true;
#else
        return false;
#endif
    }
#endif

    const char *name_;
    bool ok_ = false;
#if defined(_WIN32)
    HANDLE held_ = INVALID_HANDLE_VALUE;
#else
    bool chmodded_ = false;
#if defined(__linux__)
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[_LINUX_CAPABILITY_U32S_3]{};
    bool dropped_ = false;
#endif
#endif
};

// The product loop run in a game directory of its own (the current directory while the test
// runs).
class CheckLoop : public testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        for (int i = 0; i < 100 && dir_.empty(); ++i) {
            fs::path p = fs::temp_directory_path() / ("veltro-check-" + std::to_string(rd()));
            if (fs::create_directory(p)) dir_ = p;
        }
        ASSERT_FALSE(dir_.empty());
        before_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(before_);
        fs::remove_all(dir_);
    }

    // The loop's output over a feed body; without a libcurl handle, so that any download
    // attempt shows in the output as a failed one.
    static std::string check(std::string body, int install) {
        FeedBuffer feed{body.data(), body.data(), static_cast<uint32_t>(body.size())};
        DownloadSink sink{};
        testing::internal::CaptureStdout();
        check_products(nullptr, &feed, &sink, install);
        std::string out = testing::internal::GetCapturedStdout();
        out.erase(std::remove(out.begin(), out.end(), '\r'), out.end()); // Windows' text mode
        return out;
    }
    static std::string read(const char *name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_, before_;
};

TEST_F(CheckLoop, UnreadableProductIsFoundAndLeftAlone) {
    // A product that is there but cannot be read is reported so and counts as found (no hint);
    // it is not downloaded, with --install neither. A missing one is still not installed.
    const std::string installed = "installed bytes";
    std::ofstream("a.dat", std::ios::binary) << installed;
    const std::string alpha = "a.dat\nAlpha\n2\n" + std::string(40, '0') + "\n\n";
    const std::string gamma = "c.dat\nGamma\n1\n" + std::string(40, '1') + "\n\n";
    const std::string cannot_read =
        "a.dat (Alpha) cannot be read; close the game and run the updater again.\n";
    const struct {
        const char *what;
        std::string body;
        int install;
        std::string out;
    } cases[] = {
        {"beside a missing product", alpha + gamma, 0,
         cannot_read + "c.dat (Gamma) is not installed.\n"},
        {"with --install", alpha, 1, cannot_read},
    };
    for (const auto &c : cases) {
        std::string out;
        {
            Unreadable guard("a.dat");
            if (!guard.ok()) GTEST_SKIP() << "this process cannot be kept from reading a file";
            ASSERT_FALSE(std::ifstream("a.dat", std::ios::binary).is_open())
                << "the file is still readable";
            out = check(c.body, c.install);
        }
        EXPECT_EQ(out, c.out) << c.what;
        EXPECT_EQ(read("a.dat"), installed) << c.what;
        EXPECT_FALSE(fs::exists("a.dat.tmp")) << c.what;
    }
}

} // namespace
