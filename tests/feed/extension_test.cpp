// The feed's newer lines: the Ed25519 signature on header line 3, an entry's sha256= and expires=
// lines, and the times the expiry line carries.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "feed/feed.h"

namespace {

// A feed held as a run holds the received one, the cursor on its first byte.
struct Held {
    OwnedFeed feed;
    explicit Held(const std::string &bytes) : feed(bytes) {}
    FeedBuffer *buffer() { return &feed.buffer; }
};

// 128 lower-case digits of the bytes 0, 1, 2, ... 63.
std::string counting_hex(size_t n) {
    uint8_t bytes[64];
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i * 5 + 3);
    return feed_hex_text(bytes, n);
}

TEST(FeedReadHeader, Ed25519SignatureOnLineThree) {
    const std::string sig = counting_hex(feed_ed25519_bytes);
    std::string upper = sig;
    upper[10] = 'A';
    const struct {
        const char *name;
        std::string line3;
        int has_ed25519;
    } rows[] = {
        {"alone", "ed25519=" + sig, 1},
        {"then a space and the comment", "ed25519=" + sig + " veltro-feed build", 1},
        {"then a space alone", "ed25519=" + sig + " ", 1},
        {"then two spaces", "ed25519=" + sig + "  x", 1},
        {"a free line", "veltro-feed build", 0},
        {"empty", "", 0},
        {"a tab instead of the space", "ed25519=" + sig + "\tx", 0},
        {"a CR after the digits", "ed25519=" + sig + "\r", 0},
        {"one digit more", "ed25519=" + sig + "0", 0},
        {"one digit short", "ed25519=" + sig.substr(1), 0},
        {"an upper-case digit", "ed25519=" + upper, 0},
        {"a blank before the key", " ed25519=" + sig, 0},
        {"the key in upper case", "ED25519=" + sig, 0},
        {"after the comment", "comment ed25519=" + sig, 0},
        {"the key alone", "ed25519=", 0},
    };
    for (const auto &row : rows) {
        Held held("1A\nb2\n" + row.line3 + "\nbody\n");
        FeedSignature got{};
        got.has_ed25519 = 7;
        ASSERT_EQ(feed_read_header(held.buffer(), &got), HeaderFault::none) << row.name;
        EXPECT_EQ(got.has_ed25519, row.has_ed25519) << row.name;
        EXPECT_STREQ(held.buffer()->cursor, "body\n") << row.name;
        if (row.has_ed25519) {
            EXPECT_EQ(feed_hex_text(got.ed25519, sizeof got.ed25519), sig) << row.name;
        }
    }
}

TEST(FeedFormat, HeaderWithTheEd25519SignatureReadsBack) {
    uint8_t sig[feed_ed25519_bytes];
    for (size_t i = 0; i < sizeof sig; ++i)
        sig[i] = static_cast<uint8_t>(255 - i);
    const struct {
        const char *comment;
        std::string line3;
    } rows[] = {
        {"", "ed25519=" + feed_hex_text(sig, sizeof sig)},
        {"veltro-feed build", "ed25519=" + feed_hex_text(sig, sizeof sig) + " veltro-feed build"},
    };
    for (const auto &row : rows) {
        const std::string header = feed_format_header("1A", "b2", row.comment, sig);
        EXPECT_EQ(header, "1A\nb2\n" + row.line3 + "\n");
        Held held(header + "body\n");
        FeedSignature got{};
        ASSERT_EQ(feed_read_header(held.buffer(), &got), HeaderFault::none) << row.comment;
        ASSERT_EQ(got.has_ed25519, 1) << row.comment;
        EXPECT_EQ(std::memcmp(got.ed25519, sig, sizeof sig), 0) << row.comment;
    }
    // Without the signature the header is what it always was.
    EXPECT_EQ(feed_format_header("1A", "b2", "c"), "1A\nb2\nc\n");
}

TEST(FeedReadEntry, Sha256Line) {
    const std::string hex = counting_hex(feed_sha256_bytes);
    const struct {
        const char *name;
        std::string lines;
        int has_sha256;
    } rows[] = {
        {"after the size and serial", "size=1\nserial=2\nsha256=" + hex + "\n", 1},
        {"first line", "sha256=" + hex + "\n", 1},
        {"last line, no LF", "sha256=" + hex, 1},
        {"none", "size=1\n", 0},
        {"63 digits", "sha256=" + hex.substr(1) + "\n", 0},
        {"65 digits", "sha256=" + hex + "0\n", 0},
        {"upper case", "sha256=" + std::string(64, 'A') + "\n", 0},
        {"a CR after it", "sha256=" + hex + "\r\n", 0},
        {"the first line decides", "sha256=x\nsha256=" + hex + "\n", 0},
        {"in the next entry only", "\nb\nB\n2\nc\nsha256=" + hex + "\n", 0},
    };
    for (const auto &row : rows) {
        Held held("a\nA\n1\nc1\n" + row.lines + "\n");
        FeedEntry entry;
        ASSERT_EQ(feed_read_entry(held.buffer(), &entry), 1) << row.name;
        EXPECT_EQ(entry.has_sha256, row.has_sha256) << row.name;
        if (row.has_sha256) {
            EXPECT_EQ(feed_hex_text(entry.sha256, sizeof entry.sha256), hex) << row.name;
        }
    }
}

// The time rule against the C library's own UTC conversion.
TEST(FeedTime, ReadsRealDatesOnly) {
    const struct {
        const char *text;
        int ok;
        int64_t seconds;
    } rows[] = {
        {"19700101000000", 1, 0},
        {"19691231235959", 1, -1},
        {"20000229120000", 1, 951825600}, // 2000 is a leap year
        {"20240229000000", 1, 1709164800},
        {"20380119031408", 1, INT64_C(2147483648)}, // past 32-bit time
        {"99991231235959", 1, INT64_C(253402300799)},
        {"00000301000000", 1, INT64_C(-62162035200)},
        {"19000229000000", 0, 0}, // 1900 is not
        {"20230229000000", 0, 0},
        {"20230431000000", 0, 0},
        {"20231301000000", 0, 0},
        {"20230001000000", 0, 0},
        {"20230100000000", 0, 0},
        {"20230101240000", 0, 0},
        {"20230101006000", 0, 0},
        {"20230101000060", 0, 0}, // no leap second
        {"2023010100000", 0, 0},
        {"202301010000000", 0, 0},
        {"2023010100000x", 0, 0},
        {"+2023010100000", 0, 0},
        {" 20230101000000", 0, 0},
        {"", 0, 0},
    };
    for (const auto &row : rows) {
        int64_t got = 42;
        EXPECT_EQ(feed_time_read(row.text, &got), row.ok) << row.text;
        EXPECT_EQ(got, row.ok ? row.seconds : 42) << row.text;
        if (row.ok) {
            EXPECT_EQ(feed_time_text(row.seconds), row.text) << row.text;
        }
    }
}

TEST(FeedTime, AgreesWithTheCLibraryAndReadsBack) {
    std::mt19937_64 rng(20270103);
    // 1970 to 9999, and every second around a leap day's end.
    std::uniform_int_distribution<int64_t> when(0, INT64_C(253402300799));
    for (int i = 0; i < 20000; ++i) {
        const int64_t t = i < 200 ? INT64_C(951868800) - 100 + i : when(rng);
        const std::string text = feed_time_text(t);
        int64_t back = 0;
        ASSERT_EQ(feed_time_read(text, &back), 1) << text << " seed 20270103";
        ASSERT_EQ(back, t) << text;
        const auto as_time = static_cast<time_t>(t);
        if (static_cast<int64_t>(as_time) != t) continue; // a 32-bit time_t
        // The C library answers only within its own range (Windows' ends in the year 3000).
        const std::tm *parts = std::gmtime(&as_time);
        if (parts == nullptr) continue;
        char want[32];
        std::snprintf(want, sizeof want, "%04d%02d%02d%02d%02d%02d", parts->tm_year + 1900,
                      parts->tm_mon + 1, parts->tm_mday, parts->tm_hour, parts->tm_min,
                      parts->tm_sec);
        ASSERT_EQ(text, want) << t;
    }
}

TEST(FeedFirstExpiry, FirstEntryOnlyMalformedSaysSo) {
    const struct {
        const char *what;
        std::string body;
        FeedExpiry expiry;
        int64_t expires;
    } rows[] = {
        {"after the serial", "a\nA\n1\nc\nserial=4\nexpires=19700102000000\n\n", FeedExpiry::valid,
         86400},
        {"none", "a\nA\n1\nc\nserial=4\n\n", FeedExpiry::absent, 0},
        {"only in the second entry", "a\nA\n1\nc\n\nb\nB\n2\nc\nexpires=19700102000000\n\n",
         FeedExpiry::absent, 0},
        {"the first one decides", "a\nA\n1\nc\nexpires=1970010200000\nexpires=19700102000000\n\n",
         FeedExpiry::malformed, 0},
        {"a date that is none", "a\nA\n1\nc\nexpires=20230230000000\n\n", FeedExpiry::malformed, 0},
        {"empty", "a\nA\n1\nc\nexpires=\n\n", FeedExpiry::malformed, 0},
        {"a CR after it", "a\nA\n1\nc\nexpires=19700102000000\r\n\n", FeedExpiry::malformed, 0},
        {"as a field line it is none", "expires=19700102000000\nA\n1\nc\n\n", FeedExpiry::absent,
         0},
        {"incomplete entry", "a\nA\nexpires=19700102000000\n", FeedExpiry::absent, 0},
        {"no entry", "", FeedExpiry::absent, 0},
    };
    for (const auto &row : rows) {
        Held held(row.body);
        const std::string before(held.buffer()->data ? held.buffer()->data : "",
                                 held.buffer()->length);
        int64_t got = 99;
        EXPECT_EQ(feed_first_expiry(held.buffer(), &got), row.expiry) << row.what;
        EXPECT_EQ(got, row.expiry == FeedExpiry::valid ? row.expires : 99) << row.what;
        EXPECT_EQ(
            std::string(held.buffer()->data ? held.buffer()->data : "", held.buffer()->length),
            before)
            << row.what;
        // The entry reader says the same of the first entry.
        FeedEntry entry;
        if (held.buffer()->cursor != nullptr && feed_read_entry(held.buffer(), &entry)) {
            EXPECT_EQ(entry.expiry, row.expiry) << row.what;
        }
    }
}

TEST(FeedFormat, Sha256AndExpiresLinesReadBackAsWritten) {
    uint8_t digest[feed_digest_bytes] = {1};
    uint8_t sha256[feed_sha256_bytes];
    for (size_t i = 0; i < sizeof sha256; ++i)
        sha256[i] = static_cast<uint8_t>(0xf0 ^ i);
    const int64_t expires = INT64_C(1798761600); // 2027-01-01 00:00:00
    FeedEntryText text{"a", "A", "1", digest, 5, 9};
    text.sha256 = sha256;
    text.expires = &expires;
    const std::string entry = feed_format_entry(text);
    EXPECT_EQ(entry, "a\nA\n1\n" + feed_hex_text(digest, sizeof digest) +
                         "\nsize=5\nserial=9\nsha256=" + feed_hex_text(sha256, sizeof sha256) +
                         "\nexpires=20270101000000\n\n");
    Held held(entry);
    int64_t first = 0;
    EXPECT_EQ(feed_first_expiry(held.buffer(), &first), FeedExpiry::valid);
    EXPECT_EQ(first, expires);
    FeedEntry got;
    ASSERT_EQ(feed_read_entry(held.buffer(), &got), 1);
    EXPECT_EQ(got.has_size, 1);
    EXPECT_EQ(got.has_serial, 1);
    ASSERT_EQ(got.has_sha256, 1);
    EXPECT_EQ(std::memcmp(got.sha256, sha256, sizeof sha256), 0);
    EXPECT_EQ(got.expiry, FeedExpiry::valid);
    EXPECT_EQ(got.expires, expires);
}

// A body read back and written again: the publisher's own bodies, every line kind included, come
// back byte for byte, and without their index lines; any line it does not write makes another body.
TEST(FeedBodyWithoutIndex, TakesOnlyWhatThePublisherWrites) {
    uint8_t digest[feed_digest_bytes] = {0xab, 0x01};
    uint8_t index[feed_digest_bytes] = {0x5c};
    uint8_t sha256[feed_sha256_bytes] = {0x77};
    const int64_t expires = INT64_C(1798761600);
    FeedEntryText plain{"a", "", "1", digest, 70000, 9};
    FeedEntryText full{"b\r", " spaced ", "", digest, 3, 9, index, 58};
    full.sha256 = sha256;
    full.expires = &expires;
    const std::string without = feed_format_entry(plain) + [&] {
        FeedEntryText bare = full;
        bare.index_digest = nullptr;
        return feed_format_entry(bare);
    }();
    const std::string body = feed_format_entry(plain) + feed_format_entry(full);
    std::string got = "junk";
    ASSERT_EQ(feed_body_without_index(body, &got), 1);
    EXPECT_EQ(got, without);
    ASSERT_EQ(feed_body_without_index("", &got), 1);
    EXPECT_EQ(got, "");

    const auto edited = [&](std::string_view from, std::string_view to) {
        std::string e = body;
        const size_t at = e.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? e : e.replace(at, from.size(), to);
    };
    const std::string index_lines =
        "index=" + feed_hex_text(index, sizeof index) + "\nindex-size=58\n";
    const struct {
        const char *what;
        std::string body;
    } others[] = {
        {"an unknown extension line", edited("serial=9\n", "serial=9\nx-mirror=eu\n")},
        {"a second size line", edited("size=3\n", "size=3\nsize=3\n")},
        {"the checksum in upper case",
         edited(feed_hex_text(digest, sizeof digest), "AB01" + std::string(36, '0'))},
        {"a size with a leading zero", edited("size=3\n", "size=03\n")},
        {"the index lines swapped",
         edited(index_lines, "index-size=58\nindex=" + feed_hex_text(index, sizeof index) + "\n")},
        {"one index line only", edited("index-size=58\n", "")},
        {"no serial line", edited("serial=9\nsha256", "sha256")},
        {"a blank line between entries", edited("\n\nb", "\n\n\nb")},
        {"no empty line after the last entry", body.substr(0, body.size() - 1)},
        {"a line after the last entry", body + "x\n"},
        {"an entry cut short", body + "c\n"},
    };
    for (const auto &o : others)
        EXPECT_EQ(feed_body_without_index(o.body, &got), 0) << o.what;
}

} // namespace
