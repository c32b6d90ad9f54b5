// Arbitrary bytes through the range reply readers: a multipart/byteranges body parsed whole,
// byte by byte and split at two points given by the input must give the same parts, data and
// fault; an accepted boundary or Content-Range written back in its plain form reads the same.
// Input: byte 0 the boundary's length (1 to 16), bytes 1 and 2 the two split points, then the
// boundary's characters (mapped onto the ones a boundary takes), then the body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "updater/byteranges.h"

namespace {

struct Part {
    ByteRange range;
    std::string data;
};

struct Collected {
    std::vector<Part> parts;
    bool stopped = false;
};

int on_part(void *context, const ByteRange *range) {
    auto *c = static_cast<Collected *>(context);
    if (c->stopped || range->first > range->last || range->last >= range->total) __builtin_trap();
    if (!c->parts.empty() &&
        c->parts.back().data.size() != c->parts.back().range.last - c->parts.back().range.first + 1)
        __builtin_trap(); // a part ended before all of its data came
    c->parts.push_back(Part{*range, {}});
    return 1;
}

int on_data(void *context, const unsigned char *bytes, size_t len) {
    auto *c = static_cast<Collected *>(context);
    if (c->stopped || c->parts.empty() || len == 0) __builtin_trap();
    Part &p = c->parts.back();
    p.data.append(reinterpret_cast<const char *>(bytes), len);
    if (p.data.size() > p.range.last - p.range.first + 1) __builtin_trap();
    return 1;
}

struct Outcome {
    std::vector<Part> parts;
    ByteRangesFault fault;
};

// Parses body in pieces ending at `ends` (increasing), each piece copied to a block of its own
// size so that a read beyond it shows.
Outcome parse(const std::string &boundary, const uint8_t *body, size_t size,
              std::vector<size_t> ends) {
    Collected c;
    const ByteRangesSink sink{on_part, on_data, &c};
    ByteRangesParser parser;
    byteranges_init(&parser, boundary.data(), boundary.size(), &sink);
    ends.push_back(size);
    size_t at = 0;
    ByteRangesFault fault = ByteRangesFault::none;
    for (size_t end : ends) {
        if (end < at) continue;
        auto *piece = static_cast<unsigned char *>(std::malloc(end - at + 1));
        std::memcpy(piece, body + at, end - at);
        const ByteRangesFault f = byteranges_feed(&parser, piece, end - at);
        std::free(piece);
        if (fault == ByteRangesFault::none) fault = f;
        if (f != ByteRangesFault::none) c.stopped = true;
        at = end;
    }
    const ByteRangesFault finished = byteranges_finish(&parser);
    if (fault == ByteRangesFault::none) fault = finished;
    if (finished != fault) __builtin_trap();
    return {c.parts, fault};
}

bool same(const Outcome &a, const Outcome &b) {
    if (a.fault != b.fault || a.parts.size() != b.parts.size()) return false;
    for (size_t i = 0; i < a.parts.size(); ++i)
        if (a.parts[i].range.first != b.parts[i].range.first ||
            a.parts[i].range.last != b.parts[i].range.last ||
            a.parts[i].range.total != b.parts[i].range.total || a.parts[i].data != b.parts[i].data)
            return false;
    return true;
}

void check_helpers(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    char boundary[byteranges_boundary_max + 1];
    size_t len = 0;
    if (byteranges_boundary(text, size, boundary, &len)) {
        if (len == 0 || len > byteranges_boundary_max || boundary[len] != '\0') __builtin_trap();
        const std::string again =
            "multipart/byteranges; boundary=\"" + std::string(boundary, len) + "\"";
        char b2[byteranges_boundary_max + 1];
        size_t len2 = 0;
        if (!byteranges_boundary(again.data(), again.size(), b2, &len2) || len2 != len ||
            std::memcmp(b2, boundary, len) != 0)
            __builtin_trap();
    }
    ByteRange r{};
    if (parse_content_range(text, size, &r)) {
        if (r.first > r.last || r.last >= r.total) __builtin_trap();
        char again[96];
        const int n = std::snprintf(
            again, sizeof again, "bytes %llu-%llu/%llu", static_cast<unsigned long long>(r.first),
            static_cast<unsigned long long>(r.last), static_cast<unsigned long long>(r.total));
        ByteRange r2{};
        if (!parse_content_range(again, static_cast<size_t>(n), &r2) || r2.first != r.first ||
            r2.last != r.last || r2.total != r.total)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check_helpers(data, size);
    if (size < 3) return 0;
    static constexpr char bchars[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";
    const size_t boundary_len = 1 + data[0] % 16;
    if (size < 3 + boundary_len) return 0;
    std::string boundary;
    for (size_t i = 0; i < boundary_len; ++i)
        boundary += bchars[data[3 + i] % (sizeof bchars - 1)];
    const uint8_t *body = data + 3 + boundary_len;
    const size_t body_size = size - 3 - boundary_len;
    size_t split1 = body_size * data[1] / 255;
    size_t split2 = body_size * data[2] / 255;
    if (split1 > split2) std::swap(split1, split2);

    const Outcome whole = parse(boundary, body, body_size, {});
    std::vector<size_t> bytewise;
    for (size_t i = 1; i < body_size; ++i)
        bytewise.push_back(i);
    if (!same(whole, parse(boundary, body, body_size, {split1, split2})) ||
        !same(whole, parse(boundary, body, body_size, {split2})) ||
        !same(whole, parse(boundary, body, body_size, bytewise)))
        __builtin_trap();
    if (whole.fault == ByteRangesFault::none) {
        if (whole.parts.empty()) __builtin_trap();
        for (const Part &p : whole.parts)
            if (p.data.size() != p.range.last - p.range.first + 1) __builtin_trap();
    }
    return 0;
}
