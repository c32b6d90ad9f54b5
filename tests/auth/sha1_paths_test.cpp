// Both block transforms, the portable one and the CPU's SHA instructions where present, against
// OpenSSL's SHA-1 on the same messages.
#include "auth/auth.h"
#include "auth/sha1_internal.h"
#include "sha1_util.h"

#include <gtest/gtest.h>

#include "tests/support/scratch_file.h"
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kSeed = 20261222;

struct Path {
    const char *name;
    Sha1Blocks blocks;
};

std::vector<Path> available_paths() {
    std::vector<Path> paths{{"portable", sha1_blocks_portable}};
    if (Sha1Blocks hw = sha1_blocks_hardware(); hw != nullptr) paths.push_back({"hardware", hw});
    return paths;
}

// Restores the transform the program picked, whatever a test left behind.
struct PathGuard {
    Sha1Blocks saved = sha1_blocks;
    explicit PathGuard(Sha1Blocks use) { sha1_blocks = use; }
    ~PathGuard() { sha1_blocks = saved; }
    PathGuard(const PathGuard &) = delete;
    PathGuard &operator=(const PathGuard &) = delete;
};

// The message fed in pieces whose sizes come from `cuts` in turn (0 allowed), the rest at once.
std::string ours(const std::vector<unsigned char> &msg, const std::vector<uint32_t> &cuts) {
    Sha1Context ctx;
    sha1_init(&ctx);
    size_t at = 0;
    for (size_t k = 0; at < msg.size(); ++k) {
        uint32_t n = k < cuts.size() ? cuts[k] : static_cast<uint32_t>(msg.size() - at);
        if (n > msg.size() - at) n = static_cast<uint32_t>(msg.size() - at);
        sha1_update(&ctx, msg.data() + at, n);
        at += n;
    }
    return final_hex(ctx);
}

TEST(Sha1Paths, EveryShortLengthInOneCallMatchesOpenssl) {
    for (const Path &p : available_paths()) {
        PathGuard use(p.blocks);
        std::mt19937 rng(kSeed);
        for (size_t len = 0; len <= 300; ++len) {
            const auto msg = random_bytes(rng, len);
            ASSERT_EQ(ours(msg, {}), openssl_sha1(msg))
                << p.name << " transform, length " << len << ", seed " << kSeed;
        }
    }
}

TEST(Sha1Paths, RandomLengthsInRandomPiecesMatchOpenssl) {
    for (const Path &p : available_paths()) {
        PathGuard use(p.blocks);
        std::mt19937 rng(kSeed);
        for (int round = 0; round < 300; ++round) {
            // Lengths up to a few hundred blocks, so that long runs of whole blocks go through the
            // transform in one call and carry the state from block to block.
            const size_t len = rng() % 40000;
            const auto msg = random_bytes(rng, len);
            std::vector<uint32_t> cuts;
            for (int k = 0; k < 12; ++k) {
                constexpr uint32_t sizes[] = {0, 1, 63, 64, 65, 128, 1000, 4096, 16384};
                cuts.push_back(rng() % 2 ? sizes[rng() % std::size(sizes)] : rng() % 3000);
            }
            ASSERT_EQ(ours(msg, cuts), openssl_sha1(msg))
                << p.name << " transform, round " << round << ", length " << len << ", seed "
                << kSeed;
        }
    }
}

TEST(Sha1Paths, LargeFileMatchesOpenssl) {
    std::mt19937 rng(kSeed);
    const auto msg = random_bytes(rng, 3 * 1024 * 1024 + 77);
    const std::string want = openssl_sha1(msg);
    for (const Path &p : available_paths()) {
        PathGuard use(p.blocks);
        FILE *f = scratch_file();
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(msg.data(), 1, msg.size(), f), msg.size());
        std::rewind(f);
        unsigned char d[20];
        sha1_file(d, f);
        std::fclose(f);
        EXPECT_EQ(feed_hex_text(d, sizeof d), want) << p.name << " transform, seed " << kSeed;
    }
}

// Threads digesting at once, each its own message in its own context, get each message's own
// digest: nothing of one digest may pass through memory that another one uses. The messages are
// long enough (thousands of blocks each) for the threads to overlap, started together, in rounds.
TEST(Sha1Paths, ParallelDigestsMatchOpenssl) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 4;
    constexpr size_t kLength = 1 << 20;
    std::mt19937 rng(kSeed);
    std::vector<std::vector<unsigned char>> msgs;
    std::vector<std::string> want;
    for (int t = 0; t < kThreads; ++t) {
        msgs.push_back(random_bytes(rng, kLength));
        want.push_back(openssl_sha1(msgs.back()));
    }
    for (const Path &p : available_paths()) {
        PathGuard use(p.blocks);
        for (int round = 0; round < kRounds; ++round) {
            std::vector<std::string> got(kThreads);
            // A gate on a mutex rather than std::latch, whose atomic wait in the Windows build once
            // left this test hanging under Wine.
            std::mutex gate;
            std::condition_variable opened;
            int arrived = 0;
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    {
                        std::unique_lock<std::mutex> lock(gate);
                        if (++arrived == kThreads) opened.notify_all();
                        opened.wait(lock, [&] { return arrived == kThreads; });
                    }
                    got[t] = ours(msgs[t], {});
                });
            for (std::thread &th : threads)
                th.join();
            for (int t = 0; t < kThreads; ++t)
                EXPECT_EQ(got[t], want[t]) << p.name << " transform, round " << round << ", thread "
                                           << t << ", seed " << kSeed;
        }
    }
}

// The hardware transform must be found wherever the kernel reports the SHA extensions, or every
// file check silently runs at the portable speed.
TEST(Sha1Paths, HardwareFoundWhenTheCpuHasIt) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    if (!cpuinfo) GTEST_SKIP() << "no /proc/cpuinfo";
    std::string line;
    bool has_sha = false, seen_flags = false;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        seen_flags = true;
        has_sha = (line + " ").find(" sha_ni ") != std::string::npos;
        break;
    }
    if (!seen_flags) GTEST_SKIP() << "no x86 flags line in /proc/cpuinfo";
    EXPECT_EQ(sha1_blocks_hardware() != nullptr, has_sha);
}

} // namespace
