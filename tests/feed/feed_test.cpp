// Feed buffer (the libcurl write callback) and the in-place line reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "feed/feed.h"

// Set by a test to make the next realloc calls fail (see the --wrap link option).
static int realloc_failures = 0;
extern "C" void *__real_realloc(void *p, size_t n);
extern "C" void *__wrap_realloc(void *p, size_t n) {
    if (realloc_failures > 0) {
        --realloc_failures;
        return nullptr;
    }
    return __real_realloc(p, n);
}

namespace {

// Feeds the body in pieces of `piece` bytes, as libcurl would, and sets the cursor as the run
// does after the transfer.
void receive(OwnedFeed &feed, const std::string &body, size_t piece) {
    for (size_t at = 0; at < body.size(); at += piece) {
        const size_t n = std::min(piece, body.size() - at);
        std::string chunk = body.substr(at, n);
        ASSERT_EQ(feed_write(chunk.data(), 1, n, &feed.buffer), n);
    }
    feed.buffer.cursor = feed.buffer.data;
}

TEST(FeedWrite, AppendsEveryByteAndKeepsTheBlockTerminated) {
    const std::string body("ab\0cd\r\nef\n", 10);
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{10}}) {
        OwnedFeed feed;
        receive(feed, body, piece);
        ASSERT_NE(feed.buffer.data, nullptr);
        EXPECT_EQ(feed.buffer.length, body.size());
        EXPECT_EQ(std::string(feed.buffer.data, feed.buffer.length), body) << "pieces of " << piece;
        EXPECT_EQ(feed.buffer.data[feed.buffer.length], '\0');
    }

    // size and count multiply; an empty delivery takes nothing and changes nothing.
    OwnedFeed feed;
    char items[] = "abcdef";
    EXPECT_EQ(feed_write(items, 2, 3, &feed.buffer), 6u);
    EXPECT_EQ(feed_write(items, 1, 0, &feed.buffer), 0u);
    EXPECT_EQ(feed.buffer.length, 6u);
    EXPECT_STREQ(feed.buffer.data, "abcdef");
}

TEST(FeedWrite, FailureLeavesTheBufferAsItWas) {
    OwnedFeed feed;
    char first[] = "first";
    ASSERT_EQ(feed_write(first, 1, 5, &feed.buffer), 5u);
    char *const block = feed.buffer.data;

    realloc_failures = 1;
    char more[] = "more";
    EXPECT_EQ(feed_write(more, 1, 4, &feed.buffer), 0u);
    EXPECT_EQ(realloc_failures, 0);
    EXPECT_EQ(feed.buffer.data, block);
    EXPECT_EQ(feed.buffer.length, 5u);
    EXPECT_STREQ(feed.buffer.data, "first");

    // A delivery that would take the length past 32 bits is refused before any allocation: the
    // block size would otherwise wrap and the copy overrun a small block.
    feed.buffer.length = UINT32_MAX - 3; // pretend; nothing is copied
    EXPECT_EQ(feed_write(more, 1, 4, &feed.buffer), 0u);
    EXPECT_EQ(feed.buffer.data, block);
    EXPECT_EQ(feed.buffer.length, UINT32_MAX - 3);
    feed.buffer.length = 5;
    EXPECT_EQ(feed_write(more, SIZE_MAX / 2 + 1, 2, &feed.buffer), 0u);
    EXPECT_EQ(feed.buffer.length, 5u);
}

TEST(FeedWrite, StopsAtTheSizeLimit) {
    // Pieces up to exactly the limit are taken; the next byte is not, nor is a piece that would
    // cross the limit, and the buffer stays as it was.
    OwnedFeed feed;
    std::string piece(size_t{1} << 20, 'x');
    static_assert(feed_size_max % (uint32_t{1} << 20) == 0);
    for (uint32_t at = 0; at < feed_size_max; at += uint32_t{1} << 20)
        ASSERT_EQ(feed_write(piece.data(), 1, piece.size(), &feed.buffer), piece.size()) << at;
    ASSERT_EQ(feed.buffer.length, feed_size_max);
    char *const block = feed.buffer.data;
    char one[] = "y";
    EXPECT_EQ(feed_write(one, 1, 1, &feed.buffer), 0u);
    EXPECT_EQ(feed.buffer.data, block);
    EXPECT_EQ(feed.buffer.length, feed_size_max);
    EXPECT_EQ(feed.buffer.data[feed_size_max], '\0');
    EXPECT_EQ(feed_write(one, 1, 0, &feed.buffer), 0u); // an empty piece still fits
    EXPECT_EQ(feed.buffer.length, feed_size_max);

    OwnedFeed crossing;
    std::string most(feed_size_max - 10, 'x');
    ASSERT_EQ(feed_write(most.data(), 1, most.size(), &crossing.buffer), most.size());
    EXPECT_EQ(feed_write(piece.data(), 1, 11, &crossing.buffer), 0u);
    EXPECT_EQ(feed_write(piece.data(), 11, 1, &crossing.buffer), 0u);
    EXPECT_EQ(crossing.buffer.length, feed_size_max - 10);
    EXPECT_EQ(feed_write(piece.data(), 2, 5, &crossing.buffer), 10u);
    EXPECT_EQ(crossing.buffer.length, feed_size_max);
}

TEST(FeedNextLine, CutsLinesInPlace) {
    const struct {
        const char *name;
        std::string body;
        std::vector<std::string> lines;
    } cases[] = {
        {"no LF: one line", "abc", {"abc"}},
        {"trailing LF opens no empty line", "a\n", {"a"}},
        {"two LFs give an empty line", "a\n\n", {"a", ""}},
        {"CR stays in the line", "a\r\n", {"a\r"}},
        {"NUL first: one empty line", std::string("\0a\nb\n", 5), {""}},
        {"NUL inside ends the text", std::string("a\nb\0c\nd\n", 8), {"a", "b"}},
        {"NUL right after an LF", std::string("a\n\0b\n", 5), {"a"}},
        {"empty lines between", "x\n\n\ny", {"x", "", "", "y"}},
    };
    for (const auto &c : cases) {
        OwnedFeed feed;
        receive(feed, c.body, 2);
        std::vector<std::string> got;
        for (const char *line; (line = feed_next_line(&feed.buffer)) != nullptr;) {
            ASSERT_GE(line, feed.buffer.data) << c.name;
            ASSERT_LT(line, feed.buffer.data + feed.buffer.length + 1) << c.name;
            got.emplace_back(line);
        }
        EXPECT_EQ(got, c.lines) << c.name;
        EXPECT_EQ(feed.buffer.cursor, nullptr) << c.name;
        EXPECT_EQ(feed_next_line(&feed.buffer), nullptr) << c.name << ": stays at the end";
        EXPECT_EQ(feed.buffer.length, c.body.size()) << c.name;

        // The look at the lines finds the same ones and leaves every byte as it was.
        const OwnedFeed looked(c.body);
        std::vector<std::string> seen;
        for (const char *at = looked.buffer.data; at != nullptr;) {
            const FeedLine line = feed_peek_line(at);
            seen.emplace_back(line.text);
            at = line.next;
        }
        EXPECT_EQ(seen, c.lines) << c.name;
        EXPECT_EQ(std::string(looked.buffer.data, looked.buffer.length), c.body) << c.name;
    }
}

TEST(FeedNextLine, NothingReceived) {
    FeedBuffer feed{};
    EXPECT_EQ(feed_next_line(&feed), nullptr);
}

// The one reading of the signature header, shared by the signature check and the publisher's
// check: the bound on a signature line, what of it makes the value, and where the body starts.
TEST(FeedReadHeader, ValuesFaultsAndTheSignedBody) {
    const std::string zeros_to_bound(signature_line_max - 2, '0');
    const struct {
        const char *name;
        std::string feed;
        HeaderFault fault;
        int r_negative = 0;
        std::string r = {}, s = {}, body = {}; // the values' digits, what the cursor is left on
    } cases[] = {
        {"plain", "1A\nb2\nfree\nbody\n", HeaderFault::none, 0, "1A", "b2", "body\n"},
        {"blanks, a sign, leading zeros, a CR", " \t+00ff\r\n\v0c\n\nx", HeaderFault::none, 0, "ff",
         "c", "x"},
        {"minus", "-7\n7\n\nx", HeaderFault::none, 1, "7", "7", "x"},
        {"no digit reads as zero", "zz\n0\n\nx", HeaderFault::none, 0, "", "", "x"},
        {"trailing text ends the value", "12 34\n5g6\n\nx", HeaderFault::none, 0, "12", "5", "x"},
        {"sign then blank", "- 5\n5\n\nx", HeaderFault::none, 1, "", "5", "x"},
        {"a line of exactly the bound", zeros_to_bound + "1\r\n2\n\nx", HeaderFault::none, 0, "1",
         "2", "x"},
        {"the body runs past a NUL", std::string("1\n2\n\nx\0y", 8), HeaderFault::none, 0, "1", "2",
         std::string("x\0y", 3)},
        {"one byte over the bound", zeros_to_bound + "1\r\r\n2\n\nx", HeaderFault::long_line},
        {"1100 zeros on line 1", std::string(1100, '0') + "1\n2\n\nx", HeaderFault::long_line},
        {"s over the bound", "1\n" + std::string(signature_line_max + 1, 'f') + "\n\nx",
         HeaderFault::long_line},
        {"nothing received", "", HeaderFault::missing_line},
        {"one line", "1\n", HeaderFault::missing_line},
        {"two lines", "1\n2\n", HeaderFault::missing_line},
        {"a long line and no line 3", std::string(2000, 'f') + "\n2\n", HeaderFault::long_line},
        {"three lines, nothing signed", "1\n2\n3\n", HeaderFault::no_body},
        {"a NUL after line 3", std::string("1\n2\n3\n\0x", 8), HeaderFault::no_body},
    };
    for (const auto &c : cases) {
        OwnedFeed feed;
        receive(feed, c.feed, 3);
        FeedSignature sig{};
        ASSERT_EQ(feed_read_header(&feed.buffer, &sig), c.fault) << c.name;
        if (c.fault != HeaderFault::none) continue;
        EXPECT_EQ(sig.r.negative, c.r_negative) << c.name;
        EXPECT_EQ(std::string(sig.r.digits, sig.r.length), c.r) << c.name;
        EXPECT_EQ(sig.s.negative, 0) << c.name;
        EXPECT_EQ(std::string(sig.s.digits, sig.s.length), c.s) << c.name;
        EXPECT_EQ(std::string(feed.buffer.cursor, feed.buffer.data + feed.buffer.length), c.body)
            << c.name;
    }
}

} // namespace

namespace {

TEST(FeedNumberLine, TakesOnlyTheKeyAndOneToTwentyDigitsThatFit) {
    const struct {
        const char *line;
        int taken;
        uint64_t value;
    } cases[] = {
        {"size=0", 1, 0},
        {"size=25000", 1, 25000},
        {"size=007", 1, 7},
        {"size=18446744073709551615", 1, UINT64_MAX},
        {"size=00000000000000000001", 1, 1},  // 20 digits
        {"size=000000000000000000001", 0, 0}, // 21 digits, small value
        {"size=18446744073709551616", 0, 0},  // 2^64
        {"size=99999999999999999999", 0, 0},
        {"size=", 0, 0},
        {"size=12 ", 0, 0},
        {"size=12\r", 0, 0},
        {"size=1x", 0, 0},
        {"size=+5", 0, 0},
        {"size=-5", 0, 0},
        {"size= 5", 0, 0},
        {" size=5", 0, 0},
        {"SIZE=5", 0, 0},
        {"size:5", 0, 0},
        {"sizes=5", 0, 0},
        {"size", 0, 0},
    };
    for (const auto &c : cases) {
        uint64_t value = 12345;
        EXPECT_EQ(feed_number_line(c.line, "size=", &value), c.taken) << c.line;
        EXPECT_EQ(value, c.taken ? c.value : uint64_t{12345}) << c.line;
    }
}

std::vector<FeedEntry> read_entries(OwnedFeed &feed, int &complete_last) {
    std::vector<FeedEntry> out;
    FeedEntry e;
    complete_last = 1;
    while (feed.buffer.cursor != nullptr) {
        complete_last = feed_read_entry(&feed.buffer, &e);
        if (!complete_last) break;
        out.push_back(e);
    }
    return out;
}

TEST(FeedReadEntry, FourFieldsThenExtensionLinesToTheEmptyLine) {
    OwnedFeed feed;
    receive(feed,
            "a\nA\n1\nc1\nsize=10\nnote\n\n"        // size line as the publisher writes it
            "b\nB\n2\nc2\nnote\nsize=x\nsize=5\n\n" // the first size line decides: malformed
            "\n\n\n\nsize=3\n\n"                    // four empty fields, then a size line
            "d\nD\n4\nc4\n\n"                       // no extension line
            "e\nE\n5\nc5\nsize=6\nsize=7",          // feed ends the last entry
            3);
    int complete = 0;
    const std::vector<FeedEntry> got = read_entries(feed, complete);
    EXPECT_EQ(complete, 1);
    ASSERT_EQ(got.size(), 5u);
    const struct {
        const char *name, *checksum;
        int has_size;
        uint64_t size;
    } want[] = {{"a", "c1", 1, 10},
                {"b", "c2", 0, 0},
                {"", "", 1, 3},
                {"d", "c4", 0, 0},
                {"e", "c5", 1, 6}};
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_STREQ(got[i].name, want[i].name) << i;
        EXPECT_STREQ(got[i].checksum, want[i].checksum) << i;
        EXPECT_EQ(got[i].has_size, want[i].has_size) << i;
        if (want[i].has_size) {
            EXPECT_EQ(got[i].size, want[i].size) << i;
        }
    }
    EXPECT_STREQ(got[1].description, "B");
    EXPECT_STREQ(got[1].version, "2");
}

TEST(FeedReadEntry, SerialLikeSize) {
    OwnedFeed feed;
    receive(feed,
            "a\nA\n1\nc1\nsize=10\nserial=20261222080000\n\n"
            "b\nB\n2\nc2\nserial=x\nserial=5\nsize=3\n\n"
            "c\nC\n3\nc3\nserial=18446744073709551616\n",
            5);
    int complete = 0;
    const std::vector<FeedEntry> got = read_entries(feed, complete);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].has_serial, 1);
    EXPECT_EQ(got[0].serial, 20261222080000u);
    EXPECT_EQ(got[0].size, 10u);
    EXPECT_EQ(got[1].has_serial, 0) << "the first serial line decides";
    EXPECT_EQ(got[1].has_size, 1);
    EXPECT_EQ(got[2].has_serial, 0) << "2^64 does not fit";
}

// The index lines: both needed, the digest in exactly 40 lower-case hex digits, the first line of
// each key deciding.
TEST(FeedReadEntry, IndexLines) {
    const std::string hex = "0123456789abcdef0123456789abcdef01234567";
    const struct {
        const char *name;
        std::string lines;
        int has_index;
        uint64_t index_size;
    } rows[] = {
        {"both lines", "index=" + hex + "\nindex-size=123\n", 1, 123},
        {"size line first", "index-size=9\nsize=4\nindex=" + hex + "\n", 1, 9},
        {"no size line", "index=" + hex + "\n", 0, 0},
        {"no digest line", "index-size=9\n", 0, 0},
        {"upper-case digest",
         "index=" + std::string("0123456789ABCDEF0123456789abcdef01234567") + "\nindex-size=9\n", 0,
         0},
        {"39 digits", "index=" + hex.substr(1) + "\nindex-size=9\n", 0, 0},
        {"41 digits", "index=" + hex + "0\nindex-size=9\n", 0, 0},
        {"the first digest line decides", "index=x\nindex=" + hex + "\nindex-size=9\n", 0, 0},
        {"the first size line decides", "index=" + hex + "\nindex-size=\nindex-size=9\n", 0, 0},
        {"a CR after the digest", "index=" + hex + "\r\nindex-size=9\n", 0, 0},
    };
    for (const auto &row : rows) {
        OwnedFeed feed;
        receive(feed, "a\nA\n1\nc1\n" + row.lines + "\n", 7);
        int complete = 0;
        const std::vector<FeedEntry> got = read_entries(feed, complete);
        ASSERT_EQ(got.size(), 1u) << row.name;
        EXPECT_EQ(got[0].has_index, row.has_index) << row.name;
        if (row.has_index) {
            EXPECT_EQ(got[0].index_size, row.index_size) << row.name;
            EXPECT_EQ(got[0].index_sha1[0], 0x01) << row.name;
            EXPECT_EQ(got[0].index_sha1[19], 0x67) << row.name;
        }
    }
}

// The feed's serial is the first entry's, read without touching the buffer: the entries read
// afterwards are the same as without the look.
TEST(FeedFirstSerial, FirstEntryOnlyAndBufferUntouched) {
    const struct {
        const char *what;
        std::string body;
        int found;
        uint64_t serial;
    } cases[] = {
        {"after the size line", "a\nA\n1\nc\nsize=1\nserial=42\n\nb\nB\n2\nc\nserial=7\n\n", 1, 42},
        {"first of two", "a\nA\n1\nc\nserial=3\nserial=4\n\n", 1, 3},
        {"malformed first one decides", "a\nA\n1\nc\nserial=3x\nserial=4\n\n", 0, 0},
        {"only the second entry has one", "a\nA\n1\nc\n\nb\nB\n2\nc\nserial=7\n\n", 0, 0},
        {"the last line, no LF", "a\nA\n1\nc\nserial=9", 1, 9},
        {"empty fields, then the serial", "\n\n\n\nserial=5\n\n", 1, 5},
        {"serial as a field line is no serial", "serial=1\nA\n1\nc\n\n", 0, 0},
        {"incomplete entry", "a\nA\nserial=1\n", 0, 0},
        {"21 digits", "a\nA\n1\nc\nserial=000000000000000000001\n\n", 0, 0},
        {"21 digits decide, the next one is skipped",
         "a\nA\n1\nc\nserial=000000000000000000001\nserial=5\n\n", 0, 0},
        {"an over-long line decides too",
         "a\nA\n1\nc\nserial=" + std::string(100, 'x') + "\nserial=5\n\n", 0, 0},
        {"20 digits", "a\nA\n1\nc\nserial=00000000000000000001\n\n", 1, 1},
        {"longest value", "a\nA\n1\nc\nserial=18446744073709551615\n\n", 1, UINT64_MAX},
        {"CR after it", "a\nA\n1\nc\nserial=5\r\n\n", 0, 0},
        {"NUL ends the text first", std::string("a\nA\n1\nc\0\nserial=5\n\n", 19), 0, 0},
        {"no entry", "", 0, 0},
    };
    for (const auto &c : cases) {
        OwnedFeed looked, plain;
        receive(looked, c.body, 3);
        receive(plain, c.body, 3);
        uint64_t serial = 99;
        EXPECT_EQ(feed_first_serial(&looked.buffer, &serial), c.found) << c.what;
        EXPECT_EQ(serial, c.found ? c.serial : uint64_t{99}) << c.what;
        ASSERT_EQ(std::string(looked.buffer.data ? looked.buffer.data : "", looked.buffer.length),
                  std::string(plain.buffer.data ? plain.buffer.data : "", plain.buffer.length))
            << c.what;
        int a = 0, b = 0;
        const std::vector<FeedEntry> x = read_entries(looked, a), y = read_entries(plain, b);
        ASSERT_EQ(x.size(), y.size()) << c.what;
        EXPECT_EQ(a, b) << c.what;
        // The look reports what the entry reader finds in the first entry, found or not.
        if (!x.empty()) {
            EXPECT_EQ(x[0].has_serial, c.found) << c.what;
            if (c.found) {
                EXPECT_EQ(x[0].serial, c.serial) << c.what;
            }
        }
    }
}

TEST(FeedReadEntry, IncompleteEntry) {
    OwnedFeed feed;
    receive(feed, "a\nA\n1\nc1\n\nb\nB\n", 4);
    int complete = 1;
    const std::vector<FeedEntry> got = read_entries(feed, complete);
    EXPECT_EQ(complete, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(got[0].name, "a");
}

TEST(Checksum, DecodesHexInEitherCase) {
    const uint8_t want[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                              0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    for (const char *text :
         {"a9993e364706816aba3e25717850c26c9cd0d89d", "A9993E364706816ABA3E25717850C26C9CD0D89D",
          "A9993e364706816aba3E25717850C26C9CD0D89D", "a9993e364706816aba3e25717850c26c9cd0d89d0",
          "a9993e364706816aba3e25717850c26c9cd0d89dzz trailing"}) {
        uint8_t out[20];
        std::memset(out, 0x5a, sizeof out);
        decode_checksum(out, text);
        EXPECT_EQ(std::memcmp(out, want, sizeof out), 0) << text;
    }
}

TEST(Checksum, ShortAndOddLines) {
    struct Case {
        const char *what;
        const char *text;
        int written; // bytes decode_checksum may write; the rest keep the fill byte
        uint8_t first[3];
    };
    const Case cases[] = {
        {"empty", "", 0, {}},
        {"one digit: low half from the NUL", "f", 1, {0xf0}},
        {"three digits", "abc", 2, {0xab, 0xc0}},
        {"non-hex counts as 0", "g1x2", 2, {0x01, 0x02}},
        {"CR counts as 0", "12\r", 2, {0x12, 0x00}},
    };
    for (const Case &c : cases) {
        uint8_t out[20];
        std::memset(out, 0x5a, sizeof out);
        decode_checksum(out, c.text);
        for (int i = 0; i < 20; ++i) {
            const uint8_t want = i < c.written ? c.first[i] : 0x5a;
            EXPECT_EQ(out[i], want) << c.what << ", byte " << i;
        }
    }
}

TEST(Checksum, ThirtyNineDigitsFillTwentyBytes) {
    uint8_t out[20];
    std::memset(out, 0x5a, sizeof out);
    decode_checksum(out, "0123456789abcdef0123456789ABCDEF0123456");
    const uint8_t want[20] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23,
                              0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x60};
    EXPECT_EQ(std::memcmp(out, want, sizeof out), 0);
}

// The writers, read back by the readers: what the publisher writes is what the client takes.
TEST(FeedFormat, EntriesReadBackAsWritten) {
    uint8_t zeros[feed_digest_bytes] = {};
    uint8_t ones[feed_digest_bytes];
    uint8_t mixed[feed_digest_bytes];
    std::memset(ones, 0xff, sizeof ones);
    for (size_t i = 0; i < sizeof mixed; ++i)
        mixed[i] = static_cast<uint8_t>(0x0f + 17 * i);
    const FeedEntryText entries[] = {
        {"ostra.dat", "Ostra base data", "1.4", mixed, 446000000, 20261222080000},
        {"a", "", "", zeros, 0, 0},
        {"b.pak", "Maps (all)", "2 beta", ones, UINT64_MAX, UINT64_MAX},
        {"c.pak", "Chunked", "3", mixed, 1 << 20, 7, ones, 4321},
    };
    std::string body;
    for (const FeedEntryText &e : entries)
        body += feed_format_entry(e);
    // One entry to the byte, as earlier builds wrote it.
    EXPECT_EQ(feed_format_entry(entries[1]),
              "a\n\n\n" + std::string(feed_digest_digits, '0') + "\nsize=0\nserial=0\n\n");

    OwnedFeed feed;
    receive(feed, body, 7);
    uint64_t serial = 0;
    ASSERT_EQ(feed_first_serial(&feed.buffer, &serial), 1);
    EXPECT_EQ(serial, entries[0].serial);
    int complete = 0;
    const std::vector<FeedEntry> got = read_entries(feed, complete);
    EXPECT_EQ(complete, 1);
    ASSERT_EQ(got.size(), std::size(entries));
    for (size_t i = 0; i < got.size(); ++i) {
        const FeedEntryText &want = entries[i];
        EXPECT_EQ(got[i].name, want.name) << i;
        EXPECT_EQ(got[i].description, want.description) << i;
        EXPECT_EQ(got[i].version, want.version) << i;
        EXPECT_EQ(got[i].checksum, feed_hex_text(want.digest, feed_digest_bytes)) << i;
        uint8_t decoded[feed_digest_bytes];
        decode_checksum(decoded, got[i].checksum);
        EXPECT_EQ(std::memcmp(decoded, want.digest, sizeof decoded), 0) << i;
        EXPECT_EQ(got[i].has_size, 1) << i;
        EXPECT_EQ(got[i].size, want.size) << i;
        EXPECT_EQ(got[i].has_serial, 1) << i;
        EXPECT_EQ(got[i].serial, want.serial) << i;
        EXPECT_EQ(got[i].has_index, want.index_digest != nullptr) << i;
        if (want.index_digest != nullptr) {
            EXPECT_EQ(std::memcmp(got[i].index_sha1, want.index_digest, feed_digest_bytes), 0);
            EXPECT_EQ(got[i].index_size, want.index_size) << i;
        }
    }
    // The index lines after the serial line, as a client that skips them expects nothing else.
    EXPECT_EQ(feed_format_entry(entries[3]).substr(feed_format_entry(entries[3]).find("serial=")),
              "serial=7\nindex=" + std::string(feed_digest_digits, 'f') + "\nindex-size=4321\n\n");
}

TEST(FeedFormat, HeaderAndNumberLinesReadBackAsWritten) {
    const std::string header = feed_format_header("1A", "b2", "veltro-feed build");
    EXPECT_EQ(header, "1A\nb2\nveltro-feed build\n");
    OwnedFeed feed;
    receive(feed, header + "body\n", 4);
    FeedSignature sig{};
    ASSERT_EQ(feed_read_header(&feed.buffer, &sig), HeaderFault::none);
    EXPECT_EQ(std::string(sig.r.digits, sig.r.length), "1A");
    EXPECT_EQ(std::string(sig.s.digits, sig.s.length), "b2");
    EXPECT_STREQ(feed.buffer.cursor, "body\n");

    for (const uint64_t value : {uint64_t{0}, uint64_t{7}, uint64_t{10}, UINT64_MAX}) {
        const std::string line = feed_format_number_line(feed_serial_key, value);
        uint64_t read = 1;
        EXPECT_EQ(feed_number_line(line, feed_serial_key, &read), 1) << line;
        EXPECT_EQ(read, value) << line;
    }
    EXPECT_EQ(feed_format_number_line(feed_size_key, 25000), "size=25000");
}

TEST(FeedHex, LowerCaseTextAndItsStrictReading) {
    uint8_t every[256];
    for (size_t i = 0; i < sizeof every; ++i)
        every[i] = static_cast<uint8_t>(i);
    const std::string text = feed_hex_text(every, sizeof every);
    ASSERT_EQ(text.size(), 2 * sizeof every);
    EXPECT_EQ(text.substr(0, 8), "00010203");
    EXPECT_EQ(text.substr(2 * 0xa9, 4), "a9aa");
    uint8_t back[256] = {};
    ASSERT_EQ(feed_read_hex(text, back, sizeof back), 1);
    EXPECT_EQ(std::memcmp(back, every, sizeof every), 0);

    const struct {
        const char *what;
        std::string text;
    } refused[] = {
        {"upper case", "0A"}, {"one digit short", "0"}, {"one digit over", "0a0"},
        {"not hex", "0g"},    {"blank", " a"},          {"empty for one byte", ""},
    };
    for (const auto &c : refused) {
        uint8_t byte = 0;
        EXPECT_EQ(feed_read_hex(c.text, &byte, 1), 0) << c.what;
    }
}

// The holder copies a feed in whole, NUL bytes and all, past the limit of the write callback.
TEST(OwnedFeed, CopiesTheBytesAsOneBlock) {
    const std::string bytes("a\n\0b\n", 5);
    const OwnedFeed held(bytes);
    ASSERT_NE(held.buffer.data, nullptr);
    EXPECT_EQ(held.buffer.cursor, held.buffer.data);
    EXPECT_EQ(std::string(held.buffer.data, held.buffer.length), bytes);
    EXPECT_EQ(held.buffer.data[held.buffer.length], '\0');

    const OwnedFeed none{std::string_view()};
    EXPECT_EQ(none.buffer.data, nullptr);
    EXPECT_EQ(none.buffer.cursor, nullptr);
    EXPECT_EQ(none.buffer.length, 0u);

    const OwnedFeed large(std::string(feed_size_max + 1, 'x'));
    ASSERT_NE(large.buffer.data, nullptr);
    EXPECT_EQ(large.buffer.length, feed_size_max + 1);
}

// Names built of two at compile time: the name rule and the platform layer look for these.
TEST(FeedNames, JoinedNames) {
    EXPECT_STREQ(moved_aside_suffix.data(), ".old.tmp");
    EXPECT_EQ(moved_aside_suffix.size(), sizeof ".old.tmp");
    EXPECT_STREQ(state_temp_name.data(), "veltro-updater.state.tmp");
    EXPECT_EQ(state_temp_name.size(), sizeof "veltro-updater.state.tmp");
}

} // namespace
