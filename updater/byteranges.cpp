#include "byteranges.h"

#include "text.h"

#include <cstring>

namespace {

// Most decimal digits of one number in a Content-Range: 20 hold every 64-bit value.
constexpr size_t range_digits_max = 20;

// In this order: the first ones up to boundary_cr make the preamble and the delimiter lines.
enum State {
    preamble_line,  // at the start of a preamble line
    preamble_match, // matching the delimiter at the start of a preamble line
    preamble_skip,  // in a preamble line that is no delimiter
    after_boundary, // the delimiter matched: "--" (close), blanks or the line end follow
    close_dash,     // one '-' of the close delimiter's "--" seen
    padding,        // blanks after the boundary
    boundary_cr,    // a CR after the boundary (and blanks)
    headers,        // in a part's header lines
    data,           // in a part's data
    data_cr,        // a part's data ended: its line end follows
    data_lf,        // the CR of that line end seen
    data_match,     // matching the delimiter after a part's data
    epilogue,       // after the close delimiter
};

// text[0 .. len - 1] equals word in any letter case.
bool equals_word(const char *text, size_t len, std::string_view word) {
    return same_letters(std::string_view(text, len), word);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_alnum(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_tchar(char c) {
    return is_alnum(c) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// A character RFC 2046 allows in a boundary.
bool is_bchar(char c) {
    return is_alnum(c) || (c != '\0' && std::strchr("'()+_,-./:=? ", c) != nullptr);
}

// Takes 1 to range_digits_max digits at *p (not beyond end) whose value fits 64 bits.
bool take_number(const char **p, const char *end, uint64_t *value) {
    uint64_t v = 0;
    size_t n = 0;
    for (; *p < end && is_digit(**p); ++*p, ++n) {
        if (n == range_digits_max) return false;
        const auto d = static_cast<uint64_t>(**p - '0');
        if (v > (UINT64_MAX - d) / 10) return false; // 10 * v + d would not fit
        v = 10 * v + d;
    }
    *value = v;
    return n > 0;
}

void fail(ByteRangesParser *p, ByteRangesFault fault) {
    if (p->fault == ByteRangesFault::none) p->fault = fault;
}

// The byte c on a line in the preamble or after the delimiter turned out not to make it a
// delimiter line: in the preamble the line is skipped (c may end it), after a part it is a fault.
void not_delimiter(ByteRangesParser *p, bool in_preamble, char c) {
    if (!in_preamble) {
        fail(p, ByteRangesFault::delimiter);
        return;
    }
    p->state = c == '\n' ? preamble_line : preamble_skip;
}

// A delimiter line ended: a part's headers follow. The first one's are counted from here; the
// others' from the end of their boundary, where the count was reset.
void start_headers(ByteRangesParser *p, bool in_preamble) {
    p->state = headers;
    p->has_range = 0;
    p->line_len = 0;
    if (in_preamble) p->budget_used = 0;
}

// A header line ended (without its line end): an empty one ends the headers.
void header_line(ByteRangesParser *p) {
    const char *line = p->line;
    size_t len = p->line_len;
    p->line_len = 0;
    if (len > 0 && line[len - 1] == '\r') --len;
    if (len == 0) {
        if (!p->has_range) {
            fail(p, ByteRangesFault::no_content_range);
            return;
        }
        p->data_left = p->range.last - p->range.first + 1; // last < total: no wrap
        ++p->parts;
        p->state = data;
        if (p->sink.part(p->sink.context, &p->range) == 0) fail(p, ByteRangesFault::refused);
        return;
    }
    static constexpr char name[] = "content-range";
    constexpr size_t name_len = sizeof name - 1;
    if (len > name_len && line[name_len] == ':' && equals_word(line, name_len, name)) {
        if (p->has_range ||
            !parse_content_range(line + name_len + 1, len - name_len - 1, &p->range)) {
            fail(p, ByteRangesFault::content_range);
            return;
        }
        p->has_range = 1;
    }
}

// Passes the part's data at bytes[0 .. len - 1] to the sink as it stands in the piece, up to the
// range's length; returns the bytes taken.
size_t feed_data(ByteRangesParser *p, const unsigned char *bytes, size_t len) {
    const size_t n = p->data_left < len ? static_cast<size_t>(p->data_left) : len;
    if (p->sink.data(p->sink.context, bytes, n) == 0) {
        fail(p, ByteRangesFault::refused);
        return n;
    }
    p->data_left -= n;
    if (p->data_left == 0) p->state = data_cr;
    return n;
}

// Counts one byte against the bound of its stage; false (with the fault) past it. The bounded
// stages count every byte: the preamble with the first delimiter line, a part's delimiter line
// after the boundary and its headers, the epilogue. The line end and delimiter after a part's
// data are not counted.
bool within_budget(ByteRangesParser *p, bool in_preamble) {
    if (p->state == data_cr || p->state == data_lf || p->state == data_match) return true;
    const bool epilogue_stage = p->state == epilogue;
    const size_t limit = epilogue_stage ? byteranges_epilogue_max
                         : in_preamble  ? byteranges_preamble_max
                                        : byteranges_part_header_max;
    if (++p->budget_used <= limit) return true;
    fail(p, epilogue_stage ? ByteRangesFault::epilogue_too_long
            : in_preamble  ? ByteRangesFault::preamble_too_long
                           : ByteRangesFault::header_too_long);
    return false;
}

// A byte at the start of a preamble line (a delimiter may begin) or inside one that is none.
void preamble_byte(ByteRangesParser *p, char c) {
    if (p->state == preamble_skip) {
        if (c == '\n') p->state = preamble_line;
    } else if (c == p->delimiter[0]) {
        p->matched = 1;
        p->state = preamble_match;
    } else if (c != '\n') {
        p->state = preamble_skip;
    }
}

// A byte of the delimiter, in the preamble or after a part's data.
void match_byte(ByteRangesParser *p, char c) {
    if (c != p->delimiter[p->matched]) {
        not_delimiter(p, p->state == preamble_match, c);
        return;
    }
    if (++p->matched == p->delimiter_len) {
        if (p->state == data_match) p->budget_used = 0;
        p->state = after_boundary;
    }
}

// A byte after the boundary on a delimiter line: the close delimiter's "--", blanks, the line end.
void boundary_end_byte(ByteRangesParser *p, char c, bool in_preamble) {
    switch (p->state) {
    case after_boundary:
    case padding:
        if (c == '-' && p->state == after_boundary) {
            p->state = close_dash;
        } else if (is_blank(c)) {
            p->state = padding;
        } else if (c == '\r') {
            p->state = boundary_cr;
        } else if (c == '\n') {
            start_headers(p, in_preamble);
        } else {
            not_delimiter(p, in_preamble, c);
        }
        break;
    case boundary_cr:
        if (c == '\n')
            start_headers(p, in_preamble);
        else
            not_delimiter(p, in_preamble, c);
        break;
    default: // close_dash
        if (c == '-') {
            p->state = epilogue;
            p->budget_used = 0;
        } else {
            not_delimiter(p, in_preamble, c);
        }
        break;
    }
}

// A byte of the line end after a part's data (CR LF or LF): the delimiter follows it.
void data_end_byte(ByteRangesParser *p, char c) {
    if (c == '\r' && p->state == data_cr) {
        p->state = data_lf;
    } else if (c == '\n') {
        p->matched = 0;
        p->state = data_match;
    } else {
        fail(p, ByteRangesFault::delimiter);
    }
}

} // namespace

int parse_content_range(const char *value, size_t len, ByteRange *range) {
    const std::string_view v = strip_blanks(std::string_view(value, len));
    const char *p = v.data();
    const char *end = p + v.size();
    static constexpr char unit[] = "bytes";
    constexpr size_t unit_len = sizeof unit - 1;
    if (static_cast<size_t>(end - p) < unit_len + 1 || !equals_word(p, unit_len, unit) ||
        p[unit_len] != ' ')
        return 0;
    p += unit_len + 1;
    ByteRange r{};
    if (!take_number(&p, end, &r.first) || p == end || *p++ != '-' ||
        !take_number(&p, end, &r.last) || p == end || *p++ != '/' ||
        !take_number(&p, end, &r.total) || p != end)
        return 0;
    if (r.first > r.last || r.last >= r.total) return 0;
    *range = r;
    return 1;
}

int byteranges_boundary(const char *content_type, size_t len,
                        char boundary[byteranges_boundary_max + 1], size_t *boundary_len) {
    const char *p = content_type;
    const char *const end = content_type + len;
    auto skip_blanks = [&] {
        while (p < end && is_blank(*p))
            ++p;
    };
    skip_blanks();
    static constexpr char type[] = "multipart/byteranges";
    constexpr size_t type_len = sizeof type - 1;
    if (static_cast<size_t>(end - p) < type_len || !equals_word(p, type_len, type)) return 0;
    p += type_len;
    if (p < end && is_tchar(*p)) return 0; // a longer type ("multipart/byterangesx")
    skip_blanks();

    char value[byteranges_boundary_max + 1];
    size_t found = 0; // 1 + the boundary's length once one was found
    while (p < end) {
        if (*p++ != ';') return 0;
        skip_blanks();
        if (p == end || *p == ';') continue; // a parameter may be left out
        const char *name = p;
        while (p < end && is_tchar(*p))
            ++p;
        const size_t name_len = static_cast<size_t>(p - name);
        if (name_len == 0 || p == end || *p++ != '=') return 0;
        const bool is_boundary = equals_word(name, name_len, "boundary");
        if (is_boundary && found != 0) return 0; // two boundaries: which one is meant?
        // The value, copied (as far as it may be a boundary) while its syntax is checked.
        size_t n = 0;
        bool fits = true; // a boundary's length and characters so far
        auto keep = [&](char c) {
            if (n < byteranges_boundary_max && is_bchar(c))
                value[n++] = c;
            else
                fits = false;
        };
        if (p < end && *p == '"') {
            for (++p;; ++p) {
                if (p == end) return 0; // no closing quote
                if (*p == '"') break;
                if (*p == '\\' && ++p == end) return 0;
                keep(*p);
            }
            ++p;
        } else {
            const char *start = p;
            for (; p < end && is_tchar(*p); ++p) {
                if (*p == '!' || *p == '#' || *p == '$' || *p == '%' || *p == '&' || *p == '*' ||
                    *p == '^' || *p == '`' || *p == '|' || *p == '~')
                    fits = false;
                else
                    keep(*p);
            }
            if (p == start) return 0;
        }
        if (is_boundary) {
            if (!fits || n == 0 || value[n - 1] == ' ') return 0;
            found = n + 1;
        }
        skip_blanks();
    }
    if (found == 0) return 0;
    std::memcpy(boundary, value, found - 1);
    boundary[found - 1] = '\0';
    *boundary_len = found - 1;
    return 1;
}

void byteranges_init(ByteRangesParser *parser, const char *boundary, size_t boundary_len,
                     const ByteRangesSink *sink) {
    parser->sink = *sink;
    parser->delimiter[0] = '-';
    parser->delimiter[1] = '-';
    std::memcpy(parser->delimiter + 2, boundary, boundary_len);
    parser->delimiter_len = 2 + boundary_len;
    parser->state = preamble_line;
    parser->matched = 0;
    parser->budget_used = 0;
    parser->has_range = 0;
    parser->range = ByteRange{};
    parser->data_left = 0;
    parser->parts = 0;
    parser->fault = ByteRangesFault::none;
    parser->line_len = 0;
}

ByteRangesFault byteranges_feed(ByteRangesParser *p, const unsigned char *bytes, size_t len) {
    size_t i = 0;
    while (i < len && p->fault == ByteRangesFault::none) {
        if (p->state == data) {
            i += feed_data(p, bytes + i, len - i);
            continue;
        }
        const char c = static_cast<char>(bytes[i++]);
        // The states up to boundary_cr are those of the preamble and of delimiter lines; before
        // the first part's headers they are the preamble's.
        const bool in_preamble = p->parts == 0 && p->state <= boundary_cr;
        if (!within_budget(p, in_preamble)) break;
        switch (p->state) {
        case preamble_line:
        case preamble_skip:
            preamble_byte(p, c);
            break;
        case preamble_match:
        case data_match:
            match_byte(p, c);
            break;
        case after_boundary:
        case padding:
        case boundary_cr:
        case close_dash:
            boundary_end_byte(p, c, in_preamble);
            break;
        case headers:
            if (c == '\n')
                header_line(p);
            else
                p->line[p->line_len++] = c; // line_len < budget_used <= the header bound
            break;
        case data_cr:
        case data_lf:
            data_end_byte(p, c);
            break;
        case epilogue:
            break;
        }
    }
    return p->fault;
}

ByteRangesFault byteranges_finish(ByteRangesParser *parser) {
    if (parser->fault != ByteRangesFault::none) return parser->fault;
    if (parser->state != epilogue) return ByteRangesFault::truncated;
    if (parser->parts == 0) return ByteRangesFault::no_part;
    return ByteRangesFault::none;
}
