// The .gz files the server sends: what the updater's decoder must be able to inflate, and the
// digests the feed lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <openssl/sha.h>
#include <zlib.h>

#include "tools/digest.h"
#include "tools/files.h"
#include "tools/gzip.h"

namespace {

File file_with(const std::string &bytes) {
    File f(std::tmpfile());
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f.get()), bytes.size());
    std::rewind(f.get());
    return f;
}

std::string contents(std::FILE *f) {
    std::rewind(f);
    std::string out;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        out.append(chunk, n);
    return out;
}

std::string sha1_of(const std::string &bytes) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), d);
    return std::string(reinterpret_cast<char *>(d), sizeof d);
}

// One-shot inflate of a whole buffer, independent of the streaming loop under test.
std::string inflate_all(const std::string &gz, std::size_t expected_size) {
    std::string out(expected_size + 1, '\0');
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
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

std::string packed(const std::string &plain, std::string &digest) {
    File in = file_with(plain);
    File out(std::tmpfile());
    unsigned char d[sha1_bytes];
    std::string error;
    EXPECT_TRUE(gzip_pack(in.get(), out.get(), d, error)) << error;
    digest.assign(reinterpret_cast<char *>(d), sizeof d);
    return contents(out.get());
}

TEST(GzipPack, InflatesToTheContentAndReportsItsDigest) {
    // Sizes around the 64 KiB chunk of both loops, and the empty file.
    for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 3u * 65536u + 17u}) {
        const std::string plain = sample(size, static_cast<unsigned>(size));
        std::string digest;
        const std::string gz = packed(plain, digest);
        EXPECT_EQ(inflate_all(gz, size), plain) << "size " << size;
        EXPECT_EQ(digest, sha1_of(plain)) << "size " << size;

        File f = file_with(gz);
        unsigned char d[sha1_bytes];
        std::string error;
        ASSERT_TRUE(gzip_unpack_digest(f.get(), d, error)) << "size " << size << ": " << error;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(d), sizeof d), sha1_of(plain));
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

TEST(Digest, StreamMatchesSha1) {
    const std::string plain = sample(100000, 3);
    File f = file_with(plain);
    unsigned char d[sha1_bytes];
    std::string error;
    ASSERT_TRUE(sha1_stream(f.get(), d, error)) << error;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d), sizeof d), sha1_of(plain));
}

TEST(GzipPack, UnpackRefusesWhatTheUpdaterCouldNotUse) {
    std::string digest;
    const std::string gz = packed(sample(20000, 9), digest);
    std::string bad_crc = gz;
    bad_crc[gz.size() - 8] ^= 1;
    std::string bad_length = gz;
    bad_length[gz.size() - 1] ^= 1;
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
    };
    for (const auto &c : cases) {
        File f = file_with(c.bytes);
        unsigned char d[sha1_bytes];
        std::string error;
        EXPECT_FALSE(gzip_unpack_digest(f.get(), d, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

} // namespace
