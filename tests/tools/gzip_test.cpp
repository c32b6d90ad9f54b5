// The .gz files the server sends: what the updater's decoder must be able to inflate, and the
// digests the feed lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <libdeflate.h>
#include <openssl/sha.h>
#include <zlib.h>

#include "feed/feed.h"
#include "feed/gzip_format.h"
#include "tests/tools/whole_file.h"
#include "tools/digest.h"
#include "tools/files.h"
#include "tools/gzip/gzip.h"

namespace {

// One-shot inflate of a whole buffer, independent of the streaming loop under test.
std::string inflate_all(const std::string &gz, std::size_t expected_size) {
    std::string out(expected_size + 1, '\0');
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, gzip_window_bits), Z_OK);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip member";
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

std::string sample(std::size_t size, unsigned seed) {
    // Half random, half repetitive, so both stored and compressed blocks occur.
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i / 4096) % 2 ? 'A' + i % 7 : rng() & 0xFF);
    return s;
}

constexpr std::size_t block = gzip_block_bytes;

std::string packed(const std::string &plain, std::string &digest, unsigned jobs = 1,
                   std::uint64_t *last_progress = nullptr) {
    File in = file_with(plain);
    File out(std::tmpfile());
    unsigned char d[sha1_bytes];
    std::string error;
    const ByteProgress progress = [&](std::uint64_t done) {
        if (last_progress) *last_progress = done;
    };
    std::uint64_t size = 0;
    EXPECT_TRUE(gzip_pack(in.get(), out.get(), jobs, d, size, progress, error)) << error;
    EXPECT_EQ(size, plain.size());
    digest.assign(reinterpret_cast<char *>(d), sizeof d);
    return contents(out.get());
}

// The digest gzip_unpack_digest reports, or "" when it refuses the bytes.
std::string unpacked_digest(const std::string &gz, unsigned jobs, std::string *error = nullptr,
                            bool *in_parallel = nullptr) {
    File f = file_with(gz);
    unsigned char d[sha1_bytes];
    std::string why;
    const int ok = gzip_unpack_digest(f.get(), jobs, d, nullptr, why, in_parallel);
    if (error) *error = why;
    return ok ? std::string(reinterpret_cast<char *>(d), sizeof d) : std::string();
}

// One gzip member written by zlib in one piece, as gzip -9 writes it; `marks` are the plain
// offsets after which the stream is flushed to a byte boundary and given the restart marker, as
// if cut into blocks, while its back references still reach across.
std::string zlib_gzip(const std::string &plain, const std::vector<std::size_t> &marks = {}) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, gzip_window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, plain.size()) + 64 * (marks.size() + 1), '\0');
    std::size_t at = 0;
    std::size_t written = 0;
    const auto run = [&](std::size_t end, int flush) {
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data() + at));
        z.avail_in = static_cast<uInt>(end - at);
        z.next_out = reinterpret_cast<Bytef *>(out.data() + written);
        z.avail_out = static_cast<uInt>(out.size() - written);
        EXPECT_EQ(deflate(&z, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
        written = out.size() - z.avail_out;
        at = end;
    };
    for (std::size_t mark : marks) {
        run(mark, Z_SYNC_FLUSH);
        // zlib's flush ends with "00 00 ff ff"; the rest of the marker is one more empty block.
        for (std::size_t i = 4; i < sizeof gzip_restart_marker; ++i)
            out[written++] = static_cast<char>(gzip_restart_marker[i]);
    }
    run(plain.size(), Z_FINISH);
    deflateEnd(&z);
    out.resize(written);
    return out;
}

TEST(GzipPack, InflatesToTheContentAndReportsItsDigest) {
    // Sizes around a block, several blocks with a short last one, and the empty file.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, block - 1, block,
                             block + 1, 3 * block + 17}) {
        const std::string plain = sample(size, static_cast<unsigned>(size));
        std::string digest;
        std::uint64_t progress = 0;
        const std::string gz = packed(plain, digest, 4, &progress);
        EXPECT_EQ(inflate_all(gz, size), plain) << "size " << size;
        EXPECT_EQ(digest, sha1_of(plain)) << "size " << size;
        EXPECT_EQ(progress, size) << "size " << size;
        for (unsigned jobs : {1u, 3u}) {
            std::string error;
            bool in_parallel = false;
            EXPECT_EQ(unpacked_digest(gz, jobs, &error, &in_parallel), sha1_of(plain))
                << "size " << size << ", " << jobs << " jobs: " << error;
            EXPECT_TRUE(in_parallel) << "size " << size << ", " << jobs << " jobs";
        }
    }
}

// The input is taken from where its stream stands, also when stdio has read ahead of that.
TEST(GzipPack, StartsWhereTheStreamStands) {
    const std::string prefix = sample(5000, 31);
    const std::string plain = sample(2 * block + 99, 32);
    File in = file_with(prefix + plain);
    char skipped[5000];
    ASSERT_EQ(std::fread(skipped, 1, sizeof skipped, in.get()), sizeof skipped);
    File out(std::tmpfile());
    unsigned char d[sha1_bytes];
    std::uint64_t size = 0;
    std::string error;
    ASSERT_TRUE(gzip_pack(in.get(), out.get(), 3, d, size, nullptr, error)) << error;
    EXPECT_EQ(size, plain.size());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d), sizeof d), sha1_of(plain));
    EXPECT_EQ(inflate_all(contents(out.get()), plain.size()), plain);
}

// The bytes of a .gz as this libdeflate has always made them, so that a rebuild of an unchanged
// product never replaces what clients may have cached: the cut into blocks, the end of the last
// one at the end of the file (also when that is a block end), the header and the trailer.
TEST(GzipPack, SameBytesAsEver) {
    if (std::string(LIBDEFLATE_VERSION_STRING) != "1.14")
        GTEST_SKIP() << "the bytes below are libdeflate 1.14's, this is "
                     << LIBDEFLATE_VERSION_STRING;
    const struct {
        const char *what;
        std::size_t size;
        unsigned seed;
        const char *sha1_of_gz;
    } cases[] = {
        {"empty", 0, 1, "04cb987631682847c0f46c426fc63f84fc0fa168"},
        {"one byte", 1, 2, "b3c86512501065551cc9a377554598f4e7465d62"},
        {"two whole blocks", 2 * block, 3, "d3fdd69e06e7e181ee91d99a52257a34c2b1915c"},
        {"two blocks and a byte", 2 * block + 1, 4, "807978b61db375c6c9e0730ae1407e39fd1aed3e"},
        {"three and a half blocks", 3 * block + block / 2, 5,
         "b1905ee197eeb01281c76703c33acea7761274b6"},
    };
    for (const auto &c : cases) {
        for (unsigned jobs : {1u, 4u}) {
            std::string digest;
            const std::string gz = packed(sample(c.size, c.seed), digest, jobs);
            const std::string sha = sha1_of(gz);
            EXPECT_EQ(feed_hex_text(reinterpret_cast<const uint8_t *>(sha.data()), sha.size()),
                      c.sha1_of_gz)
                << c.what << ", " << jobs << " jobs";
        }
    }
}

// The bytes depend on the content alone: the same for any number of threads, blocks ending inside
// a long run of one byte (where a match would want to cross) and at the very end of the file.
TEST(GzipPack, SameBytesForEveryThreadCount) {
    std::string run_across = sample(3 * block, 5);
    std::fill(run_across.begin() + block - 70000, run_across.begin() + 2 * block + 70000, 'z');
    const struct {
        const char *what;
        std::string plain;
    } cases[] = {
        {"mixed content over five blocks", sample(4 * block + 12345, 11)},
        {"a run of one byte across two block ends", run_across},
        {"a block end at the end of the file", sample(2 * block, 13)},
        {"nothing but one byte", std::string(2 * block + 1, '\0')},
    };
    for (const auto &c : cases) {
        std::string digest1;
        const std::string one = packed(c.plain, digest1, 1);
        EXPECT_EQ(inflate_all(one, c.plain.size()), c.plain) << c.what;
        for (unsigned jobs : {2u, 8u}) {
            std::string digest;
            EXPECT_EQ(packed(c.plain, digest, jobs), one) << c.what << ", " << jobs << " jobs";
            EXPECT_EQ(digest, digest1) << c.what;
        }
    }
}

TEST(GzipPack, HeaderCarriesNoNameNoTimeAndNoPlatform) {
    std::string digest;
    const std::string gz = packed("same bytes, same file\n", digest);
    ASSERT_GE(gz.size(), 10u);
    const unsigned char expected[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 0xff};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(static_cast<unsigned char>(gz[i]), expected[i]) << "header byte " << i;
    }
}

// The size costs of cutting into blocks stay small against one stream of the same level.
TEST(GzipPack, BlocksCostLittleSize) {
    const std::string plain = sample(4 * block, 17);
    std::string digest;
    const std::size_t ours = packed(plain, digest, 4).size();
    const std::size_t whole = zlib_gzip(plain).size();
    EXPECT_LT(static_cast<double>(ours), 1.01 * static_cast<double>(whole));
}

TEST(Digest, StreamMatchesSha1) {
    const std::string plain = sample(100000, 3);
    File f = file_with(plain);
    unsigned char d[sha1_bytes];
    std::string error;
    ASSERT_TRUE(sha1_stream(f.get(), d, error)) << error;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d), sizeof d), sha1_of(plain));
}

// Gzip files not cut as ours are checked from their start: one zlib stream (small and larger than
// a block), and one with restart markers whose back references reach across them, which the
// parallel check cannot take and must not refuse.
TEST(GzipUnpack, TakesEveryOtherSoundGzipFile) {
    const std::string small = sample(20000, 21);
    const std::string large = sample(3 * block, 23);
    std::string repeated = sample(block / 2, 25);
    repeated += repeated + repeated;
    const struct {
        const char *what;
        std::string plain;
        std::string gz;
        bool in_parallel;
    } cases[] = {
        // Inflates to no more than a block: one piece, which the parallel check does take.
        {"small stream", small, zlib_gzip(small), true},
        {"stream of three blocks", large, zlib_gzip(large), false},
        {"markers with references across", repeated,
         zlib_gzip(repeated, {block / 2, block, block + block / 4}), false},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(inflate_all(c.gz, c.plain.size()), c.plain) << c.what;
        for (unsigned jobs : {1u, 4u}) {
            std::string error;
            bool in_parallel = !c.in_parallel;
            EXPECT_EQ(unpacked_digest(c.gz, jobs, &error, &in_parallel), sha1_of(c.plain))
                << c.what << ", " << jobs << " jobs: " << error;
            EXPECT_EQ(in_parallel, c.in_parallel) << c.what;
        }
    }
}

TEST(GzipUnpack, RefusesWhatTheUpdaterCouldNotUse) {
    std::string digest;
    const std::string gz = packed(sample(20000, 9), digest);
    const std::string big = packed(sample(3 * block + 100, 19), digest);
    std::string bad_crc = gz;
    bad_crc[gz.size() - 8] ^= 1;
    std::string bad_length = gz;
    bad_length[gz.size() - 1] ^= 1;
    std::string big_bad_crc = big;
    big_bad_crc[big.size() - 6] ^= 1;
    std::string big_flipped = big;
    big_flipped[big.size() / 2] ^= 0x10;
    // Cut right after the second block's marker: every piece before the cut is sound.
    const std::string marker(reinterpret_cast<const char *>(gzip_restart_marker),
                             sizeof gzip_restart_marker);
    const std::size_t second_end = big.find(marker, big.find(marker) + 1) + marker.size();
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"not gzip", "plain text\n"},
        {"truncated", gz.substr(0, gz.size() - 1)},
        {"only the header", gz.substr(0, 10)},
        {"trailing byte", gz + "x"},
        {"second member", gz + gz},
        {"CRC flipped", bad_crc},
        {"length flipped", bad_length},
        {"blocks: truncated in the last block", big.substr(0, big.size() - 100)},
        {"blocks: truncated after a block", big.substr(0, second_end)},
        {"blocks: trailer missing", big.substr(0, big.size() - 8)},
        {"blocks: CRC flipped", big_bad_crc},
        {"blocks: a bit flipped in a block", big_flipped},
        {"blocks: trailing byte", big + "x"},
        {"blocks: second member", big + gz},
    };
    ASSERT_NE(second_end, std::string::npos);
    for (const auto &c : cases) {
        for (unsigned jobs : {1u, 4u}) {
            std::string error;
            EXPECT_EQ(unpacked_digest(c.bytes, jobs, &error), "") << c.what << ", " << jobs;
            EXPECT_FALSE(error.empty()) << c.what;
        }
    }
}

} // namespace
