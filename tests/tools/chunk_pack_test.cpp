// The chunked .gz and its index: the pieces are the chunker's chunks, each inflates raw to its
// bytes with the 32 KiB before it as its dictionary (zlib, as the client inflates one range), the
// whole is one gzip member of about one deflate stream's size, the bytes do not depend on the
// thread count, and the checks refuse what a client could not use and still take chunks deflated
// alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <stdlib.h>

#include <openssl/sha.h>
#include <zlib.h>

#include "chunk/chunk.h"
#include "feed/gzip_format.h"
#include "tests/tools/whole_file.h"
#include "tools/files.h"
#include "tools/gzip/chunk_files.h"
#include "tools/gzip/chunk_pack.h"
#include "tools/gzip/gzip.h"

namespace {

// A directory of this test's own: suites of several build trees may run at once on one machine.
std::filesystem::path fresh_directory(const char *stem) {
    std::string pattern = (std::filesystem::temp_directory_path() / stem).string() + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

constexpr std::size_t gz_header = gzip_header_bytes;

// Runs of random bytes between runs of text, so that chunks cut in both and deflate both ways.
std::string sample(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i / 50000) % 2 ? 'a' + (i * 7 + i / 13) % 26 : rng() & 0xFF);
    return s;
}

// The same runs of random bytes, the text between them words drawn from one vocabulary, about as
// long as the history: so that a chunk of it finds much of itself in the bytes before it, more
// than in its own first bytes (with a tenth of the words a chunk learns them itself, and deflated
// alone it is the smaller).
std::string word_sample(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> words(3000);
    for (std::string &w : words)
        for (std::size_t n = 2 + rng() % 8; n > 0; --n)
            w += static_cast<char>('a' + rng() % 26);
    std::string s;
    s.reserve(size);
    while (s.size() < size) {
        if ((s.size() / 50000) % 2 == 0) {
            s += static_cast<char>(rng() & 0xFF);
        } else {
            s += words[rng() % words.size()];
            s += rng() % 12 == 0 ? '\n' : ' ';
        }
    }
    s.resize(size);
    return s;
}

struct Packed {
    std::string gz;
    ChunkedProduct product;
};

// The product packed in chunks on `jobs` threads, with its index record as the build makes it.
Packed pack_chunks(const std::string &plain, unsigned jobs) {
    Packed p;
    File in = file_with(plain);
    File out(std::tmpfile());
    unsigned char digest[sha1_bytes];
    std::uint64_t size = 0;
    std::string error;
    EXPECT_TRUE(gzip_pack_cut(in.get(), out.get(), jobs, GzipCut::chunks, &p.product.chunks, digest,
                              size, nullptr, error))
        << error;
    EXPECT_EQ(std::fflush(out.get()), 0);
    p.gz = contents(out.get());
    ChunkIndex &index = p.product.index;
    index.version = chunk_index_version;
    index.chunker = chunker_current;
    index.plain_size = size;
    index.gz_size = p.gz.size();
    std::copy(digest, digest + sha1_bytes, index.sha1);
    index.chunk_count = static_cast<std::uint32_t>(p.product.chunks.size());
    return p;
}

// The plain bytes of one chunk's compressed bytes, inflated raw with `history` as the dictionary
// (none when empty); `ended` says whether they ended the deflate stream. ok is false when zlib
// refuses them or leaves bytes over.
std::string inflate_raw(const std::string &packed, const std::string &history, bool &ended,
                        bool &ok) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, gzip_raw_window_bits), Z_OK);
    if (!history.empty()) {
        EXPECT_EQ(inflateSetDictionary(&z, reinterpret_cast<const Bytef *>(history.data()),
                                       static_cast<uInt>(history.size())),
                  Z_OK);
    }
    std::string out(chunk_size_max + 1, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    ended = rc == Z_STREAM_END;
    ok = (rc == Z_OK || rc == Z_STREAM_END) && z.avail_in == 0 && z.total_in == packed.size();
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

std::string gunzip(const std::string &gz) {
    std::string out;
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, gzip_window_bits), Z_OK);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    char piece[65536];
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(piece);
        z.avail_out = sizeof piece;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(piece, sizeof piece - z.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the member";
    inflateEnd(&z);
    return out;
}

// chunk_check's verdict on gz against the product's index, with both digests' settings, and
// (given `plain`) also with that file as the chunks' history: the verdicts must agree.
bool checks(const std::string &gz, const ChunkedProduct &product, unsigned jobs,
            std::string *why = nullptr, const std::string *plain = nullptr) {
    bool verdict = true;
    for (const bool whole : {true, false}) {
        File f = file_with(gz);
        std::string error;
        const bool ok = chunk_check(f.get(), product, jobs, whole, nullptr, error) != 0;
        EXPECT_TRUE(ok || !error.empty()) << "a refusal says why";
        if (why != nullptr && !ok) *why = error;
        verdict = verdict && ok;
        if (plain == nullptr) continue;
        File g = file_with(gz);
        File source = file_with(*plain);
        std::string from_file;
        EXPECT_EQ(chunk_check(g.get(), product, jobs, whole, nullptr, from_file, source.get()) != 0,
                  ok)
            << "with the product file as the history: " << from_file;
    }
    return verdict;
}

const std::size_t sizes[] = {1,
                             100,
                             chunk_size_min - 1,
                             chunk_size_min,
                             chunk_size_max,
                             chunk_size_max + 1,
                             3 * gzip_block_bytes + 12345};

// The chunk_index_history_bytes of plain before plain_at (fewer at the start).
std::string history_of(const std::string &plain, std::size_t plain_at) {
    const std::size_t from =
        plain_at > chunk_index_history_bytes ? plain_at - chunk_index_history_bytes : 0;
    return plain.substr(from, plain_at - from);
}

// The product's chunks deflated alone, each by zlib, as the first publishers wrote them (index
// version 1), with the index record for them.
Packed pack_alone(const std::string &plain) {
    Packed p = pack_chunks(plain, 1);
    std::string gz = p.gz.substr(0, gz_header);
    std::size_t at = 0;
    for (std::size_t k = 0; k < p.product.chunks.size(); ++k) {
        ChunkIndexChunk &c = p.product.chunks[k];
        z_stream z{};
        EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, gzip_raw_window_bits, 8, Z_DEFAULT_STRATEGY),
                  Z_OK);
        std::string out(compressBound(c.plain_length) + 16, '\0');
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data() + at));
        z.avail_in = c.plain_length;
        z.next_out = reinterpret_cast<Bytef *>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        const bool last = k + 1 == p.product.chunks.size();
        EXPECT_EQ(deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH), last ? Z_STREAM_END : Z_OK);
        out.resize(out.size() - z.avail_out);
        deflateEnd(&z);
        c.packed_length = static_cast<std::uint32_t>(out.size());
        gz += out;
        at += c.plain_length;
    }
    gz += p.gz.substr(p.gz.size() - gzip_trailer_bytes);
    p.gz = gz;
    p.product.index.version = chunk_index_version_alone;
    p.product.index.gz_size = gz.size();
    return p;
}

TEST(ChunkPack, PiecesAreTheChunkersCutsAndEachInflatesWithTheBytesBeforeIt) {
    // Chunks that refer to the bytes before them, over all the sizes: the trial decides each
    // chunk, and those of the 256 KiB products, half random bytes, it rightly deflates alone
    // (libdeflate's level 10 makes them smaller than zlib with their history does); the form of
    // each kind of bytes is EachKindOfBytesInItsForm's.
    std::size_t needing_history = 0;
    for (const std::size_t size : sizes) {
        const std::string plain = word_sample(size, static_cast<unsigned>(size));
        const Packed p = pack_chunks(plain, 4);
        std::vector<std::size_t> ends(chunk_count_max(plain.size()));
        ends.resize(chunk_buffer(reinterpret_cast<const unsigned char *>(plain.data()),
                                 plain.size(), ends.data()));
        ASSERT_EQ(p.product.chunks.size(), ends.size()) << "size " << size;
        std::size_t plain_at = 0;
        std::size_t gz_at = gz_header;
        std::size_t need_history = 0; // chunks that do not inflate without it
        for (std::size_t k = 0; k < ends.size(); ++k) {
            const ChunkIndexChunk &c = p.product.chunks[k];
            ASSERT_EQ(plain_at + c.plain_length, ends[k]) << "size " << size << ", chunk " << k;
            bool ended = false, ok = false;
            const std::string chunk = plain.substr(plain_at, c.plain_length);
            const std::string packed = p.gz.substr(gz_at, c.packed_length);
            EXPECT_EQ(inflate_raw(packed, history_of(plain, plain_at), ended, ok), chunk)
                << "size " << size << ", chunk " << k;
            EXPECT_TRUE(ok) << "size " << size << ", chunk " << k;
            bool alone_ended = false, alone_ok = false;
            if (inflate_raw(packed, "", alone_ended, alone_ok) != chunk || !alone_ok)
                ++need_history;
            EXPECT_EQ(ended, k + 1 == ends.size()) << "only the last chunk ends the stream";
            EXPECT_EQ(sha1_of(chunk).substr(0, chunk_index_hash_bytes),
                      std::string(reinterpret_cast<const char *>(c.hash), sizeof c.hash));
            plain_at += c.plain_length;
            gz_at += c.packed_length;
        }
        EXPECT_EQ(gz_at + gzip_trailer_bytes, p.gz.size())
            << "header, chunks and trailer are the whole file";
        needing_history += need_history;
        EXPECT_EQ(gunzip(p.gz), plain) << "one gzip member to any decoder, size " << size;
        std::string why;
        EXPECT_TRUE(checks(p.gz, p.product, 3, &why, &plain)) << why;
        // The record makes an index the client's reader takes.
        const std::string bytes = chunk_index_bytes(p.product);
        std::vector<ChunkIndexChunk> back(chunk_index_chunks_room(bytes.size()));
        ChunkIndex index{};
        const ChunkIndexChunker chunker = chunker_current;
        EXPECT_EQ(chunk_index_read(reinterpret_cast<const unsigned char *>(bytes.data()),
                                   bytes.size(), &chunker, &index, back.data()),
                  ChunkIndexFault::none)
            << "size " << size;
    }
    EXPECT_GT(needing_history, 0u) << "the chunks refer to the bytes before";
}

TEST(ChunkPack, SameBytesForEveryThreadCount) {
    const std::string plain = word_sample(2 * gzip_block_bytes + 777, 5);
    const Packed one = pack_chunks(plain, 1);
    for (const unsigned jobs : {2u, 8u}) {
        const Packed p = pack_chunks(plain, jobs);
        EXPECT_EQ(p.gz, one.gz) << jobs << " jobs";
        EXPECT_EQ(chunk_index_bytes(p.product), chunk_index_bytes(one.product)) << jobs;
    }
}

TEST(ChunkPack, EmptyProductIsOneEmptyMember) {
    const Packed p = pack_chunks("", 2);
    ASSERT_EQ(p.product.chunks.size(), 1u);
    EXPECT_EQ(p.product.chunks[0].plain_length, 0u) << "nothing to index";
    EXPECT_EQ(gunzip(p.gz), "");
}

TEST(ChunkPack, ChunkedFormCostsLittleOverBlocks) {
    const std::string plain = sample(4 * gzip_block_bytes, 11);
    File in = file_with(plain);
    File out(std::tmpfile());
    unsigned char digest[sha1_bytes];
    std::uint64_t size = 0;
    std::string error;
    ASSERT_TRUE(gzip_pack(in.get(), out.get(), 2, digest, size, nullptr, error)) << error;
    const std::size_t blocks = contents(out.get()).size();
    const std::size_t chunks = pack_chunks(plain, 2).gz.size();
    EXPECT_LE(static_cast<double>(chunks), 1.015 * static_cast<double>(blocks));
}

TEST(ChunkPack, ChunkedFormCostsAboutOneDeflateStream) {
    const std::string plain = word_sample(4 * gzip_block_bytes, 11);
    const std::size_t chunks = pack_chunks(plain, 2).gz.size();
    // Against one zlib stream at the same level over the whole: each chunk costs its closing
    // stored block and its own block headers, no lost history.
    std::vector<unsigned char> one(compressBound(static_cast<uLong>(plain.size())));
    uLongf one_len = static_cast<uLongf>(one.size());
    ASSERT_EQ(compress2(one.data(), &one_len, reinterpret_cast<const Bytef *>(plain.data()),
                        static_cast<uLong>(plain.size()), 9),
              Z_OK);
    EXPECT_LE(static_cast<double>(chunks), 1.003 * static_cast<double>(one_len));
    // The same chunks deflated alone lose the history at every chunk's start.
    EXPECT_GT(pack_alone(plain).gz.size(), chunks);
}

// How a chunk came out, seen from its bytes alone.
enum class Form { stored, alone, history };

// Stored blocks of at most 65535 bytes behind five-byte headers, and for every chunk but the last
// one more empty stored block and the restart marker: the length a stored chunk has.
std::size_t stored_length(std::size_t plain_length, bool last) {
    constexpr std::size_t block = 65535;
    const std::size_t headers = 5 * ((plain_length + block - 1) / block);
    return plain_length + headers + (last ? 0 : 1 + sizeof gzip_restart_marker);
}

Form form_of(const std::string &packed, const std::string &chunk, bool last) {
    bool ended = false, ok = false;
    if (inflate_raw(packed, "", ended, ok) != chunk || !ok) return Form::history;
    return packed.size() == stored_length(chunk.size(), last) &&
                   packed.compare(5, chunk.size() < 65535 ? chunk.size() : 65535, chunk, 0,
                                  chunk.size() < 65535 ? chunk.size() : 65535) == 0
               ? Form::stored
               : Form::alone;
}

TEST(ChunkPack, EachKindOfBytesInItsForm) {
    // Random bytes, which nothing deflates, are stored; bytes of 192 values, which only Huffman
    // codes shrink, are deflated alone; words from a small vocabulary take their history (all but
    // the first chunk, which has none).
    struct Case {
        const char *name;
        int (*byte)(std::mt19937 &);
        Form form;
    };
    const Case cases[] = {
        {"random", [](std::mt19937 &rng) { return static_cast<int>(rng() & 0xFF); }, Form::stored},
        {"192 values", [](std::mt19937 &rng) { return static_cast<int>(rng() % 192); },
         Form::alone},
        {"words", nullptr, Form::history},
    };
    constexpr std::size_t size = 3 * chunk_size_max + 1000;
    for (const Case &c : cases) {
        std::string plain;
        if (c.byte == nullptr) {
            // Only the words of word_sample, which alternates 50000 random bytes and 50000 of
            // words.
            const std::string mixed = word_sample(2 * size + 100000, 3);
            for (std::size_t at = 50000; plain.size() < size; at += 100000)
                plain += mixed.substr(at, 50000);
            plain.resize(size);
        } else {
            std::mt19937 rng(7);
            plain.resize(size);
            for (char &ch : plain)
                ch = static_cast<char>(c.byte(rng));
        }
        const Packed p = pack_chunks(plain, 2);
        ASSERT_GT(p.product.chunks.size(), 2u) << c.name;
        std::size_t plain_at = 0;
        std::size_t gz_at = gz_header;
        for (std::size_t k = 0; k < p.product.chunks.size(); ++k) {
            const ChunkIndexChunk &chunk = p.product.chunks[k];
            const bool last = k + 1 == p.product.chunks.size();
            const Form want = k == 0 && c.form == Form::history ? Form::alone : c.form;
            EXPECT_EQ(form_of(p.gz.substr(gz_at, chunk.packed_length),
                              plain.substr(plain_at, chunk.plain_length), last),
                      want)
                << c.name << ", chunk " << k;
            if (want != Form::stored) {
                EXPECT_LT(chunk.packed_length, chunk.plain_length) << c.name;
            }
            plain_at += chunk.plain_length;
            gz_at += chunk.packed_length;
        }
        EXPECT_EQ(gunzip(p.gz), plain) << c.name;
        std::string why;
        EXPECT_TRUE(checks(p.gz, p.product, 3, &why, &plain)) << c.name << ": " << why;
    }
}

TEST(ChunkCheck, RefusesWhatDoesNotMatchItsIndex) {
    const std::string plain = sample(gzip_block_bytes + 4321, 7);
    const Packed p = pack_chunks(plain, 2);
    ASSERT_GE(p.product.chunks.size(), 3u);
    const std::size_t second = gz_header + p.product.chunks[0].packed_length;

    File in = file_with(plain);
    File blocks_out(std::tmpfile());
    unsigned char digest[sha1_bytes];
    std::uint64_t size = 0;
    std::string error;
    ASSERT_TRUE(gzip_pack(in.get(), blocks_out.get(), 2, digest, size, nullptr, error));
    std::string blocks = contents(blocks_out.get());

    struct Case {
        const char *what;
        std::string gz;
        ChunkedProduct product;
    };
    std::vector<Case> cases;
    cases.push_back({"a byte changed in the second chunk", p.gz, p.product});
    cases.back().gz[second + 5] ^= 0x10;
    cases.push_back({"the trailer's CRC changed", p.gz, p.product});
    cases.back().gz[p.gz.size() - 6] ^= 1;
    cases.push_back({"cut short", p.gz.substr(0, p.gz.size() - 1), p.product});
    cases.push_back({"a byte more", p.gz + '\0', p.product});
    cases.push_back({"a chunk's hash changed", p.gz, p.product});
    cases.back().product.chunks[1].hash[0] ^= 1;
    cases.push_back({"the whole digest changed", p.gz, p.product});
    cases.back().product.index.sha1[19] ^= 1;
    // Two chunks' lengths moved by one byte: the sums still add up.
    cases.push_back({"compressed lengths shifted", p.gz, p.product});
    --cases.back().product.chunks[0].packed_length;
    ++cases.back().product.chunks[1].packed_length;
    cases.push_back({"plain lengths shifted", p.gz, p.product});
    --cases.back().product.chunks[0].plain_length;
    ++cases.back().product.chunks[1].plain_length;
    // The same content in 1 MiB blocks: sound gzip, but not these chunks.
    ChunkedProduct as_blocks = p.product;
    as_blocks.index.gz_size = blocks.size();
    cases.push_back({"the 1 MiB-block form", blocks, as_blocks});
    cases.push_back({"a gzip header with a name flag", p.gz, p.product});
    cases.back().gz[3] = 8;
    // Chunks that refer to the bytes before them, under an index that says they do not.
    const Packed words = pack_chunks(word_sample(gzip_block_bytes + 4321, 7), 2);
    cases.push_back({"the chunks with history as chunks deflated alone", words.gz, words.product});
    cases.back().product.index.version = chunk_index_version_alone;
    // The first publishers' form, one of its chunks changed.
    const Packed alone = pack_alone(plain);
    cases.push_back({"a chunk deflated alone changed", alone.gz, alone.product});
    cases.back().gz[gz_header + alone.product.chunks[0].packed_length + 5] ^= 0x10;

    std::string why;
    ASSERT_TRUE(checks(p.gz, p.product, 2, &why)) << why;
    const std::string word_plain = word_sample(gzip_block_bytes + 4321, 7);
    ASSERT_TRUE(checks(words.gz, words.product, 2, &why, &word_plain)) << why;
    // The product file as the history, with a byte changed that a chunk refers to: that chunk
    // inflates to other bytes.
    for (const unsigned jobs : {1u, 4u}) {
        std::string other = word_plain;
        for (std::size_t at = 50000; at < other.size(); at += 4096)
            other[at] = other[at] == 'x' ? 'y' : 'x';
        File f = file_with(words.gz);
        File source = file_with(other);
        std::string why_not;
        EXPECT_FALSE(
            chunk_check(f.get(), words.product, jobs, false, nullptr, why_not, source.get()))
            << jobs << " jobs";
        EXPECT_NE(why_not.find("has another hash"), std::string::npos) << why_not;
    }
    for (const Case &c : cases) {
        for (const unsigned jobs : {1u, 4u}) {
            const bool whole_only = std::string(c.what) == "the whole digest changed";
            File f = file_with(c.gz);
            std::string why_not;
            EXPECT_FALSE(chunk_check(f.get(), c.product, jobs, true, nullptr, why_not))
                << c.what << ", " << jobs << " jobs";
            EXPECT_FALSE(why_not.empty()) << c.what;
            // Without the whole digest only that one change can pass.
            File g = file_with(c.gz);
            EXPECT_EQ(chunk_check(g.get(), c.product, jobs, false, nullptr, why_not) != 0,
                      whole_only)
                << c.what << ", " << jobs << " jobs, chunks only";
        }
    }
}

TEST(ChunkCheck, TakesChunksDeflatedAlone) {
    for (const std::size_t size : sizes) {
        const Packed alone = pack_alone(sample(size, static_cast<unsigned>(size) + 1));
        for (const unsigned jobs : {1u, 4u}) {
            std::string why;
            EXPECT_TRUE(checks(alone.gz, alone.product, jobs, &why)) << size << ": " << why;
        }
    }
}

TEST(ChunkSource, LengthsAreTheChunkersAndTheDigestTheFiles) {
    const std::filesystem::path dir = fresh_directory("chunk-source-test");
    ASSERT_FALSE(dir.empty());
    for (const std::size_t size : {std::size_t{0}, std::size_t{5}, 3 * gzip_block_bytes + 99}) {
        const std::string plain = sample(size, 3);
        spit(dir / "p", plain);
        unsigned char digest[sha1_bytes];
        std::uint64_t got_size = 0;
        std::vector<std::uint32_t> lengths;
        std::string error;
        ASSERT_TRUE(chunk_source((dir / "p").string(), digest, got_size, lengths, error)) << error;
        EXPECT_EQ(got_size, size);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(digest), sha1_bytes), sha1_of(plain));
        std::vector<std::size_t> ends(chunk_count_max(size));
        ends.resize(
            chunk_buffer(reinterpret_cast<const unsigned char *>(plain.data()), size, ends.data()));
        ASSERT_EQ(lengths.size(), ends.size()) << size;
        std::size_t at = 0;
        for (std::size_t k = 0; k < ends.size(); ++k) {
            at += lengths[k];
            EXPECT_EQ(at, ends[k]) << size << ", chunk " << k;
        }
        if (size == 0) continue;
        const Packed p = pack_chunks(plain, 2);
        EXPECT_TRUE(chunking_matches(p.product, digest, size, lengths));
        std::vector<std::uint32_t> other = lengths;
        if (other.size() >= 2) {
            --other[0];
            ++other[1];
            EXPECT_FALSE(chunking_matches(p.product, digest, size, other)) << "another cut";
        }
        digest[0] ^= 1;
        EXPECT_FALSE(chunking_matches(p.product, digest, size, lengths)) << "another digest";
    }
    std::filesystem::remove_all(dir);
}

TEST(ChunkFiles, NamedByContentReadBackAndStaleOnesRemoved) {
    const std::filesystem::path dir = fresh_directory("chunk-files-test");
    ASSERT_FALSE(dir.empty());
    const Packed p = pack_chunks(sample(300000, 9), 2);
    const std::string bytes = chunk_index_bytes(p.product);
    std::string name, error;
    ASSERT_TRUE(write_chunk_index(dir.c_str(), bytes, name, error)) << error;
    unsigned char named[feed_digest_bytes];
    EXPECT_TRUE(chunk_index_name_read(name, named)) << name;
    EXPECT_EQ(slurp(dir / name), bytes);
    ChunkedProduct back;
    std::string back_bytes;
    ASSERT_TRUE(read_chunk_index(dir.c_str(), name, back, &back_bytes));
    EXPECT_EQ(back_bytes, bytes);
    EXPECT_EQ(chunk_index_bytes(back), bytes);

    // A file under an index name whose content is not that index is not taken.
    std::string changed = bytes;
    changed[changed.size() - 1] ^= 1;
    spit(dir / name, changed);
    EXPECT_FALSE(read_chunk_index(dir.c_str(), name, back));
    ASSERT_TRUE(write_chunk_index(dir.c_str(), bytes, name, error)) << "rewritten";
    EXPECT_TRUE(read_chunk_index(dir.c_str(), name, back));

    const struct {
        const char *name;
        bool is_index;
    } names[] = {
        {"0123456789abcdef0123456789abcdef01234567.idx", true},
        {"0123456789ABCDEF0123456789abcdef01234567.idx", false},
        {"0123456789abcdef0123456789abcdef0123456.idx", false},
        {"0123456789abcdef0123456789abcdef012345678.idx", false},
        {"0123456789abcdef0123456789abcdef01234567.idx.tmp", false},
        {"0123456789abcdef0123456789abcdef0123456g.idx", false},
        {"notes.idx", false},
        {"a.pak.gz", false},
    };
    for (const auto &n : names) {
        EXPECT_EQ(chunk_index_name_read(n.name, named), n.is_index ? 1 : 0) << n.name;
        spit(dir / n.name, "x");
    }
    std::vector<std::string> removed;
    ASSERT_TRUE(remove_stale_chunk_indexes(dir.c_str(), {name}, removed, error)) << error;
    EXPECT_EQ(removed, std::vector<std::string>{names[0].name}) << "only index names go";
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << "the kept one stays";
    for (const auto &n : names)
        EXPECT_EQ(std::filesystem::exists(dir / n.name), !n.is_index) << n.name;
    std::filesystem::remove_all(dir);
}

} // namespace
