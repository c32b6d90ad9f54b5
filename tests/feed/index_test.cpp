// The chunk index: its bytes field by field, the round trip through writer and reader, every
// refusal of the reader with its reason, its size bound and the file name rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "chunk/chunk.h"
#include "feed/chunk_index.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Record {
    ChunkIndex index;
    std::vector<ChunkIndexChunk> chunks;
};

ChunkIndexChunk chunk(uint32_t plain, uint32_t packed, char tag) {
    ChunkIndexChunk c{plain, packed, {}};
    for (size_t i = 0; i < sizeof c.hash; ++i)
        c.hash[i] = static_cast<unsigned char>(tag + i);
    return c;
}

// A record with its sizes made to add up from the chunks.
Record record_of(std::vector<ChunkIndexChunk> chunks) {
    Record r{};
    r.index.version = chunk_index_version;
    r.index.chunker = chunker_current;
    for (const auto &c : chunks) {
        r.index.plain_size += c.plain_length;
        r.index.gz_size += c.packed_length;
    }
    r.index.gz_size += gzip_header_bytes + gzip_trailer_bytes;
    for (int i = 0; i < 20; ++i)
        r.index.sha1[i] = static_cast<unsigned char>(0xA0 + i);
    r.index.chunk_count = static_cast<uint32_t>(chunks.size());
    r.chunks = std::move(chunks);
    return r;
}

// Five chunks: above and at the average, the maximum, the minimum, and a short last one.
Record sample() {
    return record_of({chunk(70000, 30000, 'a'), chunk(chunk_size_average, 66600, 'b'),
                      chunk(chunk_size_max, 262200, 'c'), chunk(chunk_size_min, 100, 'd'),
                      chunk(5, 7, 'e')});
}

Bytes written(const Record &r) {
    Bytes out(chunk_index_size(&r.index, r.chunks.data()));
    EXPECT_EQ(chunk_index_write(&r.index, r.chunks.data(), out.data()), out.size());
    return out;
}

// Reads with exactly the room the contract asks for, so an overrun shows under ASan.
ChunkIndexFault read(const Bytes &bytes, Record *out = nullptr) {
    Record r{};
    r.chunks.resize(chunk_index_chunks_room(bytes.size()));
    const ChunkIndexFault fault =
        chunk_index_read(bytes.data(), bytes.size(), &chunker_current, &r.index, r.chunks.data());
    if (fault == ChunkIndexFault::none) r.chunks.resize(r.index.chunk_count);
    if (out != nullptr) *out = r;
    return fault;
}

void put_le(Bytes &b, size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
        b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

bool same(const Record &a, const Record &b) {
    const ChunkIndexChunker &x = a.index.chunker, &y = b.index.chunker;
    if (a.index.version != b.index.version || x.id != y.id || x.min != y.min ||
        x.average != y.average || x.max != y.max)
        return false;
    if (a.index.plain_size != b.index.plain_size || a.index.gz_size != b.index.gz_size ||
        std::memcmp(a.index.sha1, b.index.sha1, 20) != 0 ||
        a.index.chunk_count != b.index.chunk_count || a.chunks.size() != b.chunks.size())
        return false;
    for (size_t k = 0; k < a.chunks.size(); ++k)
        if (a.chunks[k].plain_length != b.chunks[k].plain_length ||
            a.chunks[k].packed_length != b.chunks[k].packed_length ||
            std::memcmp(a.chunks[k].hash, b.chunks[k].hash, chunk_index_hash_bytes) != 0)
            return false;
    return true;
}

TEST(ChunkIndexFormat, BytesAreTheDocumentedFields) {
    const Record r = record_of({chunk(16384, 200, 'A'), chunk(1, 3, 'a')});
    const Bytes expected = {
        'V',  'C',  'I',  'X',                                      // magic
        2,                                                          // format version
        1,                                                          // chunker id
        0x00, 0x40, 0x00, 0x00,                                     // minimum 16384
        0x00, 0x00, 0x01, 0x00,                                     // average 65536
        0x00, 0x00, 0x04, 0x00,                                     // maximum 262144
        0x01, 0x40, 0,    0,    0,    0,    0,    0,                // plain size 16385
        0xDD, 0,    0,    0,    0,    0,    0,    0,                // .gz size 10 + 203 + 8 = 221
        0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, // SHA-1
        0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, //
        2,    0,    0,    0,                                        // chunk count
        0x80, 0x80, 0x01,                                           // plain 16384
        0xC8, 0x01,                                                 // compressed 200
        'A',  'B',  'C',  'D',  'E',  'F',  'G',  'H',              // hash prefix
        0x01, 0x03, 'a',  'b',  'c',  'd',  'e',  'f',  'g',  'h',  // 1 byte, 3 compressed
    };
    EXPECT_EQ(written(r), expected);
    ASSERT_EQ(expected.size(), chunk_index_header_bytes + 3 + 2 + 8 + 1 + 1 + 8);
    Record back;
    ASSERT_EQ(read(expected, &back), ChunkIndexFault::none);
    EXPECT_TRUE(same(back, r));
}

TEST(ChunkIndexFormat, ReaderGivesBackWhatTheWriterWrote) {
    const Record cases[] = {
        sample(),
        record_of({chunk(1, 1, 'x')}),                             // the smallest product
        record_of({chunk(chunk_size_min - 1, 900, 'y')}),          // one chunk below the minimum
        record_of({chunk(chunk_size_max, 2 * chunk_size_max, 'z'), // the longest lengths
                   chunk(chunk_size_max, 1, 'w')}),
        [] { // the chunks deflated alone, as the first publishers wrote them
            Record r = sample();
            r.index.version = chunk_index_version_alone;
            return r;
        }(),
    };
    for (const Record &r : cases) {
        Record back;
        const Bytes bytes = written(r);
        ASSERT_EQ(read(bytes, &back), ChunkIndexFault::none) << r.index.plain_size;
        EXPECT_TRUE(same(back, r)) << r.index.plain_size;
        EXPECT_EQ(written(back), bytes);
    }
}

// One row per reason: a valid index changed in one place, by its record (the writer serialises
// anything) or by its bytes at the documented offsets.
TEST(ChunkIndexRead, RefusesEachFaultWithItsReason) {
    const Bytes good = written(sample());
    ASSERT_EQ(read(good), ChunkIndexFault::none);
    const size_t first_entry = chunk_index_header_bytes;
    auto bytes_with = [&](size_t at, std::initializer_list<unsigned char> patch) {
        Bytes b = good;
        std::copy(patch.begin(), patch.end(), b.begin() + at);
        return b;
    };
    auto record_with = [](auto change) {
        Record r = sample();
        change(r);
        return written(r);
    };
    auto count_of = [&](uint64_t count) {
        Bytes b = good;
        put_le(b, 54, count, 4);
        return b;
    };
    // The first chunk's entry, rewritten with other bytes of the same length (3 + 3 + 8).
    auto entry_with = [&](std::initializer_list<unsigned char> lengths) {
        Bytes b = good;
        b.erase(b.begin() + first_entry, b.begin() + first_entry + 6);
        b.insert(b.begin() + first_entry, lengths.begin(), lengths.end());
        return b;
    };
    Bytes grown = good;
    grown.push_back(0);

    const struct {
        const char *name;
        Bytes bytes;
        ChunkIndexFault fault;
    } cases[] = {
        {"one byte over the size bound", Bytes(chunk_index_size_max + 1, 0),
         ChunkIndexFault::too_large},
        {"no bytes", {}, ChunkIndexFault::truncated},
        {"an error page", {'<', 'h', 't', 'm', 'l', '>'}, ChunkIndexFault::magic},
        {"an error page shorter than the magic", {'<'}, ChunkIndexFault::magic},
        {"wrong magic", bytes_with(3, {'Y'}), ChunkIndexFault::magic},
        {"version 3", bytes_with(4, {3}), ChunkIndexFault::version},
        {"version 0", bytes_with(4, {0}), ChunkIndexFault::version},
        {"chunker 2", bytes_with(5, {2}), ChunkIndexFault::chunker},
        {"another minimum", bytes_with(6, {0x01}), ChunkIndexFault::chunker},
        {"another average", bytes_with(12, {0x02}), ChunkIndexFault::chunker},
        {"another maximum", bytes_with(17, {0x01}), ChunkIndexFault::chunker},
        {"plain size 0", record_with([](Record &r) { r.index.plain_size = 0; }),
         ChunkIndexFault::empty},
        {"no chunks", count_of(0), ChunkIndexFault::count},
        {"more chunks than the minimum length allows",
         record_with([](Record &r) { r.index.plain_size = 4 * uint64_t{chunk_size_min}; }),
         ChunkIndexFault::count},
        {"fewer chunks than the maximum length needs",
         record_with([](Record &r) { r.index.plain_size = 5 * uint64_t{chunk_size_max} + 1; }),
         ChunkIndexFault::count},
        {".gz size below header and trailer", record_with([](Record &r) { r.index.gz_size = 17; }),
         ChunkIndexFault::count},
        {".gz size below a byte a chunk", record_with([](Record &r) { r.index.gz_size = 22; }),
         ChunkIndexFault::count},
        {"a count beyond the bytes", count_of(20), ChunkIndexFault::truncated},
        {"a huge count", count_of(0xFFFFFFFFu), ChunkIndexFault::count},
        {"plain length in four bytes", entry_with({0x80, 0x80, 0x80, 0x00, 0x01, 0x00}),
         ChunkIndexFault::varint},
        {"plain length not in its shortest form", entry_with({0x81, 0x80, 0x00, 0x01, 0x01, 0x00}),
         ChunkIndexFault::varint},
        {"compressed length in four bytes", entry_with({0xF0, 0xA2, 0x04, 0x80, 0x80, 0x80}),
         ChunkIndexFault::varint},
        {"compressed length not in its shortest form",
         entry_with({0xF0, 0xA2, 0x04, 0xB0, 0x80, 0x00}), ChunkIndexFault::varint},
        {"plain length 0", record_with([](Record &r) { r.chunks[4].plain_length = 0; }),
         ChunkIndexFault::plain_length},
        {"plain length above the maximum",
         record_with([](Record &r) { r.chunks[2].plain_length = chunk_size_max + 1; }),
         ChunkIndexFault::plain_length},
        {"a chunk below the minimum before the last",
         record_with([](Record &r) { r.chunks[3].plain_length = chunk_size_min - 1; }),
         ChunkIndexFault::plain_length},
        {"compressed length 0", record_with([](Record &r) { r.chunks[1].packed_length = 0; }),
         ChunkIndexFault::packed_length},
        {"compressed length above its bound", record_with([](Record &r) {
             r.chunks[1].packed_length =
                 static_cast<uint32_t>(chunk_index_packed_max(chunk_size_max) + 1);
         }),
         ChunkIndexFault::packed_length},
        {"plain lengths short of the size", record_with([](Record &r) { r.index.plain_size += 1; }),
         ChunkIndexFault::plain_sum},
        {"plain lengths beyond the size", record_with([](Record &r) { r.index.plain_size -= 1; }),
         ChunkIndexFault::plain_sum},
        {"compressed lengths short of the .gz",
         record_with([](Record &r) { r.index.gz_size += 1; }), ChunkIndexFault::gz_sum},
        {"compressed lengths beyond the .gz", record_with([](Record &r) { r.index.gz_size -= 1; }),
         ChunkIndexFault::gz_sum},
        {"a byte after the last chunk", grown, ChunkIndexFault::trailing},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read(c.bytes), c.fault) << c.name;

    // Every proper prefix of a valid index ends inside a field.
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_EQ(read(Bytes(good.begin(), good.begin() + n)), ChunkIndexFault::truncated)
            << n << " bytes";
}

// The largest index taken: chunk_index_size_max bytes exactly, of minimum-length chunks whose
// entries take 14 bytes each (58 + 299589 * 14 = 4 MiB).
TEST(ChunkIndexRead, TakesAnIndexOfExactlyTheSizeBound) {
    ASSERT_EQ((chunk_index_size_max - chunk_index_header_bytes) % 14, 0u);
    const size_t n = (chunk_index_size_max - chunk_index_header_bytes) / 14;
    std::vector<ChunkIndexChunk> chunks(n, chunk(chunk_size_min, chunk_size_min + 5, 'q'));
    const Bytes bytes = written(record_of(std::move(chunks)));
    ASSERT_EQ(bytes.size(), chunk_index_size_max);
    Record back;
    EXPECT_EQ(read(bytes, &back), ChunkIndexFault::none);
    EXPECT_EQ(back.index.chunk_count, n);
}

TEST(ChunkIndexName, IsTheDigestInLowerCaseHexWithTheSuffix) {
    unsigned char digest[20];
    for (int i = 0; i < 20; ++i)
        digest[i] = static_cast<unsigned char>(0x0F * i + 0x0A);
    char name[chunk_index_name_size];
    std::memset(name, '#', sizeof name);
    chunk_index_name(digest, name);
    EXPECT_STREQ(name, "0a192837465564738291a0afbecddcebfa091827.idx");
    EXPECT_EQ(std::strlen(name) + 1, chunk_index_name_size);
    // The index URL fits the client's buffer wherever a product URL of the longest name does.
    EXPECT_LE(std::strlen(name), product_name_max + std::strlen(".gz"));
}

TEST(ChunkIndexName, ReaderTakesWhatTheWriterWritesAndNothingElse) {
    unsigned char digest[feed_digest_bytes];
    for (size_t i = 0; i < feed_digest_bytes; ++i)
        digest[i] = static_cast<unsigned char>(0xF1 * i + 0x3C);
    char name[chunk_index_name_size];
    chunk_index_name(digest, name);
    unsigned char back[feed_digest_bytes] = {};
    ASSERT_EQ(chunk_index_name_read(name, back), 1) << name;
    EXPECT_EQ(std::memcmp(back, digest, sizeof digest), 0);

    const char *const refused[] = {
        "0123456789ABCDEF0123456789abcdef01234567.idx",  // upper case: not what the writer writes
        "0123456789abcdef0123456789abcdef0123456.idx",   // a digit short
        "0123456789abcdef0123456789abcdef012345678.idx", // a digit over
        "0123456789abcdef0123456789abcdef01234567.idx.tmp", // a temporary beside it
        "0123456789abcdef0123456789abcdef01234567.IDX",
        "0123456789abcdef0123456789abcdef0123456g.idx",
        "0123456789abcdef0123456789abcdef01234567",
        ".idx",
        "",
    };
    for (const char *r : refused)
        EXPECT_EQ(chunk_index_name_read(r, back), 0) << r;
}

} // namespace
