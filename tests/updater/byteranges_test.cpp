// Range replies: the Content-Range value, the boundary parameter, and multipart/byteranges bodies
// fed whole, byte by byte and split at every offset, well-formed and malformed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "updater/byteranges.h"

namespace {

// One part of a multipart reply, used both for what a test expects and for what the callbacks
// gathered, so that the two can be compared as whole vectors.
struct Part {
    ByteRange range;
    std::string data;
};

// The range is compared field by field and the data byte for byte; EXPECT_EQ on vectors of parts
// rests on this operator.
bool operator==(const Part &a, const Part &b) {
    return a.range.first == b.range.first && a.range.last == b.range.last &&
           a.range.total == b.range.total && a.data == b.data;
}

// GoogleTest prints a part through this operator when a comparison fails. It gives the number of
// data bytes and not the bytes, which may hold NULs, line ends and dashes.
std::ostream &operator<<(std::ostream &os, const Part &p) {
    return os << "[" << p.range.first << "-" << p.range.last << "/" << p.range.total << " "
              << p.data.size() << " bytes]";
}

// The context that both callbacks get back as void*. It must outlive each feed and finish call of
// the parser whose sink points to it.
struct Collected {
    std::vector<Part> parts;
    size_t stop_after_parts = SIZE_MAX; // the part callback refuses the part after this many
};

// Returns 0 to refuse the part, 1 to go on. The count is checked before the part is stored: with
// stop_after_parts at 1, the first call sees 0 parts and stores one, the second sees 1 and
// refuses. The default SIZE_MAX is never reached.
int on_part(void *context, const ByteRange *range) {
    auto *c = static_cast<Collected *>(context);
    if (c->parts.size() == c->stop_after_parts) return 0;
    c->parts.push_back(Part{*range, {}});
    return 1;
}

// Appends to the latest part, because one part's data may come in several calls. An empty piece or
// data before any part fails the test.
int on_data(void *context, const unsigned char *bytes, size_t len) {
    auto *c = static_cast<Collected *>(context);
    EXPECT_GT(len, 0u);
    EXPECT_FALSE(c->parts.empty());
    // EXPECT_FALSE records the failure but does not return, and back() on an empty vector is
    // undefined, so the function has to leave here.
    if (c->parts.empty()) return 0;
    c->parts.back().data.append(reinterpret_cast<const char *>(bytes), len);
    return 1;
}

struct Outcome {
    std::vector<Part> parts;
    ByteRangesFault fault;
};

// Parses body in the pieces that `ends` marks (increasing offsets; the body's end is added), then
// finishes. The fault is the first one a call returned, else finish's.
Outcome parse(const std::string &boundary, const std::string &body, std::vector<size_t> ends,
              size_t stop_after_parts = SIZE_MAX) {
    Collected c;
    c.stop_after_parts = stop_after_parts;
    const ByteRangesSink sink{on_part, on_data, &c};
    ByteRangesParser parser;
    byteranges_init(&parser, boundary.data(), boundary.size(), &sink);
    // The vector is a copy, so the caller's offsets stay as they were. With {3} and a body of 10
    // bytes the pieces are 0-2 and 3-9; an offset of 0 or of the body's size makes an empty piece,
    // which is fed as well.
    ends.push_back(body.size());
    size_t at = 0;
    ByteRangesFault fault = ByteRangesFault::none;
    for (size_t end : ends) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(body.data()) + at;
        // Feeding goes on after a fault on purpose: later pieces must neither reach the callbacks
        // nor change the fault, and the callers' comparisons of parts and the check after finish
        // would show it.
        const ByteRangesFault f = byteranges_feed(&parser, bytes, end - at);
        if (fault == ByteRangesFault::none) fault = f;
        at = end;
    }
    const ByteRangesFault finished = byteranges_finish(&parser);
    if (fault == ByteRangesFault::none) fault = finished;
    // When no feed call failed, fault was just set from finished and this holds by itself; it
    // bites when a feed call had already reported a fault.
    EXPECT_EQ(finished, fault) << "finish reports the first fault again";
    return {c.parts, fault};
}

// The same body whole, one byte at a time, and in two pieces split at every offset: all give
// `expected` and `fault`.
void expect_every_division(const std::string &name, const std::string &boundary,
                           const std::string &body, const std::vector<Part> &expected,
                           ByteRangesFault fault) {
    const Outcome whole = parse(boundary, body, {});
    EXPECT_EQ(whole.fault, fault) << name << ", whole";
    // Parts are held against `expected` for well-formed bodies only. A malformed body may hand
    // over some parts before its fault, so there the whole parse becomes the measure for the other
    // divisions.
    if (fault == ByteRangesFault::none) {
        EXPECT_EQ(whole.parts, expected) << name << ", whole";
    }
    std::vector<size_t> bytewise;
    // A body of 3 bytes gives the offsets 1 and 2, and parse adds 3. An empty body gives none.
    for (size_t i = 1; i < body.size(); ++i)
        bytewise.push_back(i);
    const Outcome single = parse(boundary, body, bytewise);
    EXPECT_EQ(single.fault, fault) << name << ", byte by byte";
    EXPECT_EQ(single.parts, whole.parts) << name << ", byte by byte";
    // Both ends are included, so an empty first piece and an empty last piece are tried too. Each
    // split parses the whole body again, so the time grows with the square of its length.
    for (size_t split = 0; split <= body.size(); ++split) {
        const Outcome two = parse(boundary, body, {split});
        // A plain comparison with a break reports the first bad split only; an EXPECT here could
        // print thousands of failures for one cause.
        if (two.fault != fault || two.parts != whole.parts) {
            ADD_FAILURE() << name << ", split at " << split;
            break;
        }
    }
}

// A body as servers write it: each part's delimiter line, its headers and its data, then the close
// delimiter; `eol` is the line end throughout.
std::string body_of(const std::string &boundary, const std::vector<Part> &parts,
                    const std::string &eol = "\r\n", const std::string &preamble = "",
                    const std::string &epilogue = "\r\n",
                    const std::string &extra_header = "Content-Type: application/octet-stream") {
    // The preamble goes in as given, directly before the first delimiter, so a caller's preamble
    // has to bring its own line end.
    std::string b = preamble;
    for (const Part &p : parts) {
        b += "--" + boundary + eol;
        if (!extra_header.empty()) b += extra_header + eol;
        // The second line end is the empty line that closes the header block; the data starts
        // right after it.
        b += "Content-Range: bytes " + std::to_string(p.range.first) + "-" +
             std::to_string(p.range.last) + "/" + std::to_string(p.range.total) + eol + eol;
        // This line end belongs to the next delimiter, not to the data: the range's length does
        // not count it. It also puts the close delimiter at a line start.
        b += p.data + eol;
    }
    return b + "--" + boundary + "--" + epilogue;
}

// The range follows from the data: part(10, "world") is 10-14/100000. The data must not be empty,
// since size() - 1 would wrap, and total must lie above the last offset.
Part part(uint64_t first, const std::string &data, uint64_t total = 100000) {
    return Part{ByteRange{first, first + data.size() - 1, total}, data};
}

// Data bytes that look like the framing: line ends, dashes and the boundary not at a line start.
std::string tricky_data(size_t n, unsigned seed) {
    static const char *const pieces[] = {"\r\n", "\n", "-", "--", "x--BOUND", "\r", "data", "\0"};
    std::string s;
    // A xorshift generator: the same seed gives the same bytes, so a failure can be repeated. Its
    // state must not be zero, which it would never leave.
    uint32_t x = 2463534242u + seed;
    while (s.size() < n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The last piece is a single NUL byte, for which strlen gives 0, so its length is passed
        // as 1.
        s += std::string(pieces[x % 8], x % 8 == 7 ? 1 : std::strlen(pieces[x % 8]));
    }
    // The last piece may run past n; the cut makes the length exact, and may leave half a line end
    // or a lone dash at the end of the data.
    s.resize(n);
    return s;
}

TEST(ContentRange, ReadsTheSinglePartHeaderValue) {
    // The accepted rows reach up to a total of 2^64 - 1; one more is refused, not wrapped. The
    // last offset must be at least the first and below the total: 0-9/10 passes, 5-4/10 and
    // 0-10/10 do not. Leading zeros are taken, but not in any number.
    const struct {
        const char *value;
        int ok;
        ByteRange range;
    } cases[] = {
        {"bytes 0-0/1", 1, {0, 0, 1}},
        {"bytes 10-19/20", 1, {10, 19, 20}},
        {" \tBYTES 0-9/10 \t", 1, {0, 9, 10}},
        {"Bytes 007-008/0100", 1, {7, 8, 100}},
        {"bytes 0-18446744073709551614/18446744073709551615", 1, {0, UINT64_MAX - 1, UINT64_MAX}},
        {"bytes 0-9/*", 0, {}},
        {"bytes */10", 0, {}},
        {"bytes 5-4/10", 0, {}},
        {"bytes 0-10/10", 0, {}},
        {"bytes=0-9/10", 0, {}},
        {"bytes  0-9/10", 0, {}},
        {"bytes 0 -9/10", 0, {}},
        {"bytes 0-9", 0, {}},
        {"bytes -9/10", 0, {}},
        {"bytes 0-/10", 0, {}},
        {"bytes 0-9/10x", 0, {}},
        {"bytes 0-9/10/11", 0, {}},
        {"bytes 0-9/18446744073709551616", 0, {}},
        {"bytes 000000000000000000001-2/3", 0, {}},
        {"items 0-9/10", 0, {}},
        {"bytes", 0, {}},
        {"", 0, {}},
        // The callers take the line end off: a CR or LF left in the value is no blank.
        {"bytes 0-9/10\r", 0, {}},
        {"\nbytes 0-9/10", 0, {}},
    };
    for (const auto &c : cases) {
        // A marker that no accepted row expects, so that a refused value can be seen to leave the
        // caller's range untouched.
        ByteRange r{7, 7, 7};
        EXPECT_EQ(parse_content_range(c.value, std::strlen(c.value), &r), c.ok) << c.value;
        const ByteRange want = c.ok ? c.range : ByteRange{7, 7, 7};
        EXPECT_TRUE(r.first == want.first && r.last == want.last && r.total == want.total)
            << c.value;
    }
    // The length is the caller's: bytes after it are not read.
    ByteRange r{};
    // The 12 bytes are "bytes 0-9/10". Reading on would meet "junk" and refuse the value, as the
    // row ending in "10x" is refused.
    EXPECT_EQ(parse_content_range("bytes 0-9/10junk", 12, &r), 1);
    EXPECT_EQ(r.total, 10u);
}

TEST(ByteRangesBoundary, TakesTheParameterOfTheMediaType) {
    // The longest boundary taken has 70 bytes; the row that adds one more is refused. The string
    // must outlive the table, which keeps a pointer into it.
    const std::string b70(70, 'b');
    const struct {
        std::string value;
        const char *boundary; // null: refused
    } cases[] = {
        {"multipart/byteranges; boundary=THIS_STRING_SEPARATES", "THIS_STRING_SEPARATES"},
        {"Multipart/ByteRanges;BOUNDARY=00000000000000000002", "00000000000000000002"},
        {"  multipart/byteranges ; charset=x ; boundary=a.b-c+d'e  ", "a.b-c+d'e"},
        {"multipart/byteranges; boundary=\"a b'()+_,-./:=?\"", "a b'()+_,-./:=?"},
        {"multipart/byteranges; boundary=\"\\a\\b\"", "ab"},
        {"multipart/byteranges; x=\"q;boundary=no\"; boundary=yes", "yes"},
        {"multipart/byteranges;; boundary=k;", "k"},
        {"multipart/byteranges; boundary=" + b70, b70.c_str()},
        {"multipart/byteranges; boundary=" + b70 + "b", nullptr},
        {"multipart/byteranges; boundary=\"\"", nullptr},
        {"multipart/byteranges; boundary=", nullptr},
        {"multipart/byteranges; boundary=\"ends in space \"", nullptr},
        {"multipart/byteranges; boundary=\"q\\\"x\"", nullptr},
        {"multipart/byteranges; boundary=a!b", nullptr},
        {"multipart/byteranges; boundary=(a)", nullptr},
        {"multipart/byteranges; boundary=\"open", nullptr},
        {"multipart/byteranges; boundary=a; boundary=a", nullptr},
        {"multipart/byteranges", nullptr},
        {"multipart/byteranges; charset=x", nullptr},
        {"multipart/byterangesx; boundary=a", nullptr},
        {"multipart/mixed; boundary=a", nullptr},
        {"text/plain; boundary=a", nullptr},
        {"multipart/byteranges boundary=a", nullptr},
        {"multipart/byteranges; boundary = a", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        // One byte more than the longest boundary, for the NUL that is checked below.
        char boundary[byteranges_boundary_max + 1];
        // Starts at a length no row has, so the comparison below rests on what the call itself
        // wrote.
        size_t len = 12345;
        const int ok = byteranges_boundary(c.value.data(), c.value.size(), boundary, &len);
        EXPECT_EQ(ok, c.boundary != nullptr) << c.value;
        // Both conditions are needed: the EXPECT_EQ above does not stop the test, and a refused
        // row's null pointer must not be compared as a string.
        if (ok && c.boundary != nullptr) {
            EXPECT_EQ(std::string(boundary, len), c.boundary) << c.value;
            EXPECT_EQ(boundary[len], '\0') << c.value;
        }
    }
}

TEST(ByteRangesBody, WellFormedBodiesGiveTheirPartsHoweverTheyArrive) {
    const std::string boundary = "BOUND";
    std::vector<Part> many;
    // The sizes run from 1 to 150 bytes: k = 5 gives 185 % 150 + 1 = 36 bytes at offset 5000.
    // Starting 1000 apart, the ranges never overlap, and all end below the total of 64000.
    for (unsigned k = 0; k < 32; ++k)
        many.push_back(part(1000 * k, tricky_data(1 + 37 * k % 150, k), 64000));
    const std::vector<Part> one = {part(16384, tricky_data(300, 99))};
    // These 44 bytes hold a complete delimiter line and header block. As data of a part at offset
    // 5 their range is 5-48, and the parser must take them all as data.
    const std::string data_with_delimiter = "abc\r\n--BOUND\r\nContent-Range: bytes 0-1/2\r\n\r\n";
    const struct {
        std::string name;
        std::string body;
        std::vector<Part> parts;
    } cases[] = {
        {"one part", body_of(boundary, one), one},
        {"32 parts", body_of(boundary, many), many},
        {"32 parts, bare LF", body_of(boundary, many, "\n"), many},
        {"preamble and epilogue",
         body_of(boundary, one, "\r\n", "preamble\r\n--BOUNDx\r\n\r\n", "\r\nepilogue\r\n"), one},
        {"no epilogue, no other header", body_of(boundary, one, "\r\n", "", "", ""), one},
        {"the boundary at a line start inside the data: the range's length decides",
         body_of(boundary, {part(5, data_with_delimiter)}),
         {part(5, data_with_delimiter)}},
        {"blanks after the boundary, header names in any case",
         "--BOUND \t\r\ncontent-RANGE:bytes 3-5/9\r\nX-Other: y\r\n\r\nabc\r\n--BOUND\t\n"
         "CONTENT-RANGE: \tbytes 0-0/9  \n\nz\n--BOUND--",
         {part(3, "abc", 9), part(0, "z", 9)}},
        {"a one-byte boundary", body_of("x", one), one},
    };
    for (const auto &c : cases) {
        // The row is found by its name, so renaming it in the table means renaming it here;
        // otherwise it would be parsed with the wrong boundary.
        const std::string b = c.name == "a one-byte boundary" ? "x" : boundary;
        expect_every_division(c.name, b, c.body, c.parts, ByteRangesFault::none);
    }
}

TEST(ByteRangesBody, MalformedBodiesGiveTheirFault) {
    const std::string b = "BOUND";
    const std::vector<Part> one = {part(0, "hello")};
    const std::vector<Part> two = {part(0, "hello"), part(10, "world")};
    const std::string good = body_of(b, two);
    // Holds its own line end but not the empty line after the block, so that rows can repeat it or
    // put other headers before it. Its range fits the five bytes of "hello".
    const std::string headers_of_part = "Content-Range: bytes 0-4/10\r\n";
    // The second part's header block at exactly the bound: the delimiter line's end after the
    // boundary, one filler header, the range and the empty line.
    const size_t filler = byteranges_part_header_max - 2 - headers_of_part.size() - 2;
    const std::string first_part = "--BOUND\r\n" + headers_of_part + "\r\nhello\r\n";
    const std::string at_bound = first_part + "--BOUND\r\n" + std::string(filler - 2, 'h') +
                                 "\r\n" + headers_of_part + "\r\nhello\r\n--BOUND--";
    std::string over_bound = at_bound;
    // 9 is the length of "--BOUND\r\n", so the extra letter lands at the start of the second
    // part's filler header and makes that block one byte longer than its bound.
    over_bound.insert(over_bound.begin() + static_cast<long>(first_part.size()) + 9, 'h');
    // The bounds count framing too. The preamble's includes the first delimiter line, 9 bytes, and
    // the row's own line end, 2; the epilogue's includes the line end that `good` already has
    // after its close delimiter, hence the - 2 there.
    const struct {
        std::string name;
        std::string body;
        ByteRangesFault fault;
    } cases[] = {
        {"no close delimiter", good.substr(0, good.rfind("--BOUND--")), ByteRangesFault::truncated},
        {"cut inside the data", good.substr(0, good.find("world") + 2), ByteRangesFault::truncated},
        {"cut inside the close delimiter", good.substr(0, good.size() - 4),
         ByteRangesFault::truncated},
        {"empty body", "", ByteRangesFault::truncated},
        {"a part without Content-Range",
         "--BOUND\r\nContent-Type: text/plain\r\n\r\nhello\r\n--BOUND--",
         ByteRangesFault::no_content_range},
        {"Content-Range twice",
         "--BOUND\r\n" + headers_of_part + headers_of_part + "\r\nhello\r\n--BOUND--",
         ByteRangesFault::content_range},
        {"an unknown total", "--BOUND\r\nContent-Range: bytes 0-4/*\r\n\r\nhello\r\n--BOUND--",
         ByteRangesFault::content_range},
        {"header block at its bound", at_bound, ByteRangesFault::none},
        {"header block one byte over", over_bound, ByteRangesFault::header_too_long},
        {"an endless header line", "--BOUND\r\n" + std::string(10000, 'h'),
         ByteRangesFault::header_too_long},
        {"the boundary not at a line start after the data",
         "--BOUND\r\n" + headers_of_part + "\r\nhello--BOUND--", ByteRangesFault::delimiter},
        {"a CR alone after the data", "--BOUND\r\n" + headers_of_part + "\r\nhello\r--BOUND--",
         ByteRangesFault::delimiter},
        {"data longer than its range", "--BOUND\r\n" + headers_of_part + "\r\nhello!\r\n--BOUND--",
         ByteRangesFault::delimiter},
        {"another boundary after the data",
         "--BOUND\r\n" + headers_of_part + "\r\nhello\r\n--OTHER--", ByteRangesFault::delimiter},
        {"a longer boundary after the data",
         "--BOUND\r\n" + headers_of_part + "\r\nhello\r\n--BOUNDS--", ByteRangesFault::delimiter},
        {"the wrong boundary throughout", body_of("OTHER", two), ByteRangesFault::truncated},
        {"the wrong boundary, long preamble", std::string(5000, 'p') + body_of("OTHER", two),
         ByteRangesFault::preamble_too_long},
        {"a preamble at its bound",
         std::string(byteranges_preamble_max - 9 - 2, 'p') + "\r\n" + good, ByteRangesFault::none},
        {"a preamble one byte over",
         std::string(byteranges_preamble_max - 9 - 1, 'p') + "\r\n" + good,
         ByteRangesFault::preamble_too_long},
        {"an epilogue at its bound", good + std::string(byteranges_epilogue_max - 2, 'e'),
         ByteRangesFault::none},
        {"an epilogue one byte over", good + std::string(byteranges_epilogue_max - 1, 'e'),
         ByteRangesFault::epilogue_too_long},
        {"the close delimiter before any part", "--BOUND--\r\n", ByteRangesFault::no_part},
    };
    for (const auto &c : cases) {
        std::vector<Part> parts;
        // The table names no parts, so for a fault-free row they come from a whole parse, and the
        // check is that the other divisions agree with it. For the remaining rows the empty vector
        // is not compared.
        if (c.fault == ByteRangesFault::none) parts = parse(b, c.body, {}).parts;
        expect_every_division(c.name, b, c.body, parts, c.fault);
    }
}

TEST(ByteRangesBody, AFaultStopsTheCallbacksForGood) {
    const std::string b = "BOUND";
    const std::vector<Part> three = {part(0, "aa"), part(10, "bb"), part(20, "cc")};
    // The callback takes the first part and refuses the second, so the parser has to stop there
    // and the third part must not show up.
    const Outcome refused = parse(b, body_of(b, three), {}, 1);
    EXPECT_EQ(refused.fault, ByteRangesFault::refused);
    // ASSERT, because the next line reads parts[0].
    ASSERT_EQ(refused.parts.size(), 1u);
    EXPECT_EQ(refused.parts[0], three[0]);

    // After a fault nothing more is parsed, whatever follows.
    Collected c;
    const ByteRangesSink sink{on_part, on_data, &c};
    ByteRangesParser parser;
    byteranges_init(&parser, b.data(), b.size(), &sink);
    // The total is unknown, so the fault comes in the header block, before the part callback is
    // called.
    const std::string bad = "--BOUND\r\nContent-Range: bytes 0-1/*\r\n\r\n";
    EXPECT_EQ(
        byteranges_feed(&parser, reinterpret_cast<const unsigned char *>(bad.data()), bad.size()),
        ByteRangesFault::content_range);
    // A well-formed body on its own: a parser that started afresh after the fault would hand over
    // its three parts.
    const std::string more = body_of(b, three);
    EXPECT_EQ(
        byteranges_feed(&parser, reinterpret_cast<const unsigned char *>(more.data()), more.size()),
        ByteRangesFault::content_range);
    EXPECT_TRUE(c.parts.empty());
    // Finish must repeat the first fault, and not report a truncated body instead.
    EXPECT_EQ(byteranges_finish(&parser), ByteRangesFault::content_range);
}

} // namespace
