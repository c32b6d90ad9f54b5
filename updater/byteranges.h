// The bodies of range replies (206): a single part's Content-Range header value, and a
// multipart/byteranges body parsed as it arrives, in pieces of any size, into its parts' ranges
// and data. Everything here is bounded: a body of any length is parsed in the parser's own fixed
// record, and every fault is a result code.
#pragma once

#include <cstddef>
#include <cstdint>

// A Content-Range "bytes first-last/total": bytes first .. last (inclusive) of a representation
// of total bytes; first <= last < total.
struct ByteRange {
    uint64_t first;
    uint64_t last;
    uint64_t total;
};

// Reads value[0 .. len - 1], a Content-Range header value: "bytes" (any letter case), one space,
// first "-" last "/" total in decimal (at most 20 digits each, values that fit 64 bits), with
// optional blanks (space, tab) before and after and nothing else. Returns 1 with *range set when
// it is well-formed and first <= last < total; 0 otherwise (*range unchanged), also for an unknown
// total ("*") and for the unsatisfied form ("bytes */total").
[[nodiscard]] int parse_content_range(const char *value, size_t len, ByteRange *range);

// Longest boundary RFC 2046 allows.
inline constexpr size_t byteranges_boundary_max = 70;

// Reads content_type[0 .. len - 1], a Content-Type header value: the media type
// multipart/byteranges (any letter case) and its parameters. Returns 1 with the boundary
// parameter's value in boundary[0 .. *boundary_len - 1] (NUL-terminated) when the type is that
// and exactly one boundary parameter (name in any letter case) gives 1 to byteranges_boundary_max
// characters of the RFC 2046 set, not ending in a space: letters, digits and '()+_,-./:=? and
// space, quoted ("..." with \-escapes) or, without quotes, the ones a token takes (letters,
// digits and '+-._). Other parameters are skipped. 0 otherwise.
[[nodiscard]] int byteranges_boundary(const char *content_type, size_t len,
                                      char boundary[byteranges_boundary_max + 1],
                                      size_t *boundary_len);

// Most bytes of a part's header block: from the end of the boundary on its delimiter line (blanks
// allowed there) through the empty line that ends the headers; for the first part, from the end
// of the first delimiter line. A part needs only a Content-Range and perhaps a Content-Type;
// servers send well under 200 bytes.
inline constexpr size_t byteranges_part_header_max = 4096;

// Most bytes before the first part's headers (the preamble and the first delimiter line), and
// after the close delimiter (the epilogue). Servers send none or a line end.
inline constexpr size_t byteranges_preamble_max = 4096;
inline constexpr size_t byteranges_epilogue_max = 4096;

// Why a body was refused.
enum class ByteRangesFault {
    none,
    preamble_too_long, // no delimiter line within byteranges_preamble_max bytes
    header_too_long,   // a part's headers over byteranges_part_header_max bytes
    no_content_range,  // a part whose headers have no Content-Range
    content_range,     // a part's Content-Range malformed (parse_content_range) or given twice
    delimiter,         // after a part's data, no line end with a delimiter of this boundary
    epilogue_too_long, // more than byteranges_epilogue_max bytes after the close delimiter
    no_part,           // the close delimiter before any part
    truncated,         // the body ended before the close delimiter
    refused,           // a callback of the sink said stop
};

// Where the parts go. Each callback returns 1 to go on, 0 to stop the parse (refused).
struct ByteRangesSink {
    // A part's headers ended; its data, range->last - range->first + 1 bytes, follows.
    int (*part)(void *context, const ByteRange *range);
    // The next len bytes (len > 0) of the current part's data, in order.
    int (*data)(void *context, const unsigned char *bytes, size_t len);
    void *context;
};

// A multipart/byteranges body in the middle of parsing. A plain record of fixed size; the fields
// are the parser's own.
struct ByteRangesParser {
    ByteRangesSink sink;
    char delimiter[2 + byteranges_boundary_max]; // "--" and the boundary
    size_t delimiter_len;
    int state;
    size_t matched;        // bytes of the delimiter matched so far
    size_t budget_used;    // bytes counted against the bound of the current stage
    int has_range;         // the current part's headers gave a Content-Range
    ByteRange range;       // that range
    uint64_t data_left;    // bytes of the current part's data still to come
    uint32_t parts;        // parts whose headers ended
    ByteRangesFault fault; // the first fault; sticky
    size_t line_len;
    char line[byteranges_part_header_max]; // the header line in progress
};

// Starts a body whose boundary is boundary[0 .. boundary_len - 1] (1 to byteranges_boundary_max
// bytes, as byteranges_boundary gives it). The sink's callbacks and context are copied.
void byteranges_init(ByteRangesParser *parser, const char *boundary, size_t boundary_len,
                     const ByteRangesSink *sink);

// Parses the next len bytes of the body. The body may be divided into calls anywhere: the
// callbacks see the same parts, ranges and data bytes whatever the division (data may come in
// other pieces). Tolerates bare LF line ends as well as CR LF, in the delimiter lines and the
// part headers. Returns the first fault so far (none while the body is well-formed up to here);
// once a fault is returned, later calls return it again and call nothing.
[[nodiscard]] ByteRangesFault byteranges_feed(ByteRangesParser *parser, const unsigned char *data,
                                              size_t len);

// The body has ended: returns the first fault, truncated when the close delimiter was not reached,
// no_part when it came before any part, else none.
[[nodiscard]] ByteRangesFault byteranges_finish(ByteRangesParser *parser);
