// SHA-1: the FIPS 180-1 vectors, pieces, files and the wipe; OpenSSL's SHA-1 as the oracle.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth/sha1_internal.h"
#include "sha1_util.h"
#include "tests/support/scratch_file.h"

namespace {

std::string ours(const std::vector<unsigned char> &msg) {
    Sha1Context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, msg.data(), static_cast<uint32_t>(msg.size()));
    return final_hex(ctx);
}

std::vector<unsigned char> bytes_of(const std::string &s) {
    return std::vector<unsigned char>(s.begin(), s.end());
}

TEST(Sha1, StandardVectors) {
    const struct {
        const char *name;
        std::vector<unsigned char> message;
        const char *digest;
    } cases[] = {
        {"empty", {}, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", bytes_of("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"two blocks", bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"million a", std::vector<unsigned char>(1000000, 'a'),
         "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ours(c.message), c.digest) << c.name;

    // The million "a" once more, fed 1000 bytes at a time as the standard presents it.
    Sha1Context ctx;
    sha1_init(&ctx);
    const std::vector<unsigned char> thousand(1000, 'a');
    for (int i = 0; i < 1000; ++i)
        sha1_update(&ctx, thousand.data(), 1000);
    EXPECT_EQ(final_hex(ctx), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, PiecesGiveTheSameDigestAsOneCall) {
    std::mt19937 rng(55);
    const auto msg = random_bytes(rng, 3000);
    const std::string whole = ours(msg);

    const std::vector<std::vector<uint32_t>> patterns = {
        {1}, {0, 1}, {63}, {64}, {65}, {0, 63, 64, 65, 1}, {127, 128, 129}, {1000, 0, 7},
    };
    for (const auto &pattern : patterns) {
        Sha1Context ctx;
        sha1_init(&ctx);
        size_t at = 0;
        for (size_t k = 0; at < msg.size(); ++k) {
            const uint32_t piece =
                std::min<uint32_t>(pattern[k % pattern.size()], uint32_t(msg.size() - at));
            sha1_update(&ctx, msg.data() + at, piece);
            at += piece;
        }
        EXPECT_EQ(final_hex(ctx), whole) << "pattern starting " << pattern[0];
    }

    // Two pieces, split at every offset of a 200-byte message.
    const std::vector<unsigned char> short_msg(msg.begin(), msg.begin() + 200);
    const std::string short_whole = ours(short_msg);
    for (uint32_t cut = 0; cut <= 200; ++cut) {
        Sha1Context ctx;
        sha1_init(&ctx);
        sha1_update(&ctx, short_msg.data(), cut);
        sha1_update(&ctx, short_msg.data() + cut, 200 - cut);
        ASSERT_EQ(final_hex(ctx), short_whole) << "cut at " << cut;
    }
}

TEST(Sha1, BitCountCarriesIntoHighWord) {
    Sha1Context ctx;
    sha1_init(&ctx);
    ctx.count[0] = 0xFFFFFFF0u; // 2^29 - 2 bytes so far, 62 of them waiting in the buffer
    const unsigned char two[2] = {1, 2};
    sha1_update(&ctx, two, 2);
    EXPECT_EQ(ctx.count[0], 0u);
    EXPECT_EQ(ctx.count[1], 1u);
}

TEST(Sha1, FinalWipesContextAndWorkspace) {
    std::mt19937 rng(7);
    const auto msg = random_bytes(rng, 150);
    Sha1Context ctx{}; // all zero, so that whatever is not zero below was written by the digest
    sha1_init(&ctx);
    sha1_update(&ctx, msg.data(), 150);

    // Two blocks of message data have gone into the state, and 22 bytes wait in the buffer.
    const auto all_zero = [](const void *p, size_t n) {
        const auto *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; ++i)
            if (b[i] != 0) return false;
        return true;
    };
    ASSERT_FALSE(all_zero(ctx.buffer, 22));

    EXPECT_EQ(final_hex(ctx), openssl_sha1(msg));
    EXPECT_TRUE(all_zero(ctx.buffer, sizeof ctx.buffer));
    EXPECT_TRUE(all_zero(ctx.count, sizeof ctx.count));
    EXPECT_TRUE(all_zero(ctx.state, sizeof ctx.state));

    // The portable transform's workspace lives on its stack; through one of ours (filled with a
    // pattern first) it shows what the transform leaves there: nothing.
    uint32_t state[5] = {}, on_stack[5] = {};
    uint32_t workspace[16];
    std::memset(workspace, 0xA5, sizeof workspace);
    sha1_blocks_portable_in(state, workspace, msg.data(), 2);
    sha1_blocks_portable(on_stack, msg.data(), 2);
    EXPECT_EQ(std::memcmp(state, on_stack, sizeof state), 0) << "both forms compute one state";
    EXPECT_FALSE(all_zero(state, sizeof state));
    EXPECT_TRUE(all_zero(workspace, sizeof workspace)) << "the last block's schedule words survive";
}

TEST(Sha1, FileDigestsFromCurrentPositionToEnd) {
    std::mt19937 rng(16384);
    for (const size_t n : {size_t{0}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{50000}}) {
        const auto content = random_bytes(rng, n);
        FILE *f = scratch_file();
        ASSERT_NE(f, nullptr);
        if (n != 0) {
            ASSERT_EQ(std::fwrite(content.data(), 1, n, f), n);
        }
        std::rewind(f);
        unsigned char d[20];
        sha1_file(d, f);
        EXPECT_EQ(feed_hex_text(d, sizeof d), openssl_sha1(content)) << "file of " << n << " bytes";
        EXPECT_EQ(std::ftell(f), long(n)) << "stream left at its end";

        if (n > 100) {
            // From the current position only, not from the start of the file.
            std::fseek(f, 100, SEEK_SET);
            sha1_file(d, f);
            EXPECT_EQ(feed_hex_text(d, sizeof d),
                      openssl_sha1({content.begin() + 100, content.end()}))
                << n;
        }
        std::fclose(f);
    }
}

} // namespace
