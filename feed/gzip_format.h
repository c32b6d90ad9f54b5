// The gzip member of a product's `.gz` (RFC 1952), the one home of its format: the publisher's
// packer writes it and its checker reads it, the client inflates it whole or chunk by chunk (the
// chunk index counts its chunks' bytes after the header and before the trailer). The header's
// fields, the trailer, and the windowBits zlib inflates and deflates it with.
#pragma once

#include <cstddef>
#include <cstdint>

// The header's fields and where they sit.
constexpr unsigned char gzip_id1 = 0x1f; // the magic: ID1 ID2
constexpr unsigned char gzip_id2 = 0x8b;
constexpr unsigned char gzip_method_deflate = 8; // CM
constexpr unsigned char gzip_flags_none = 0;     // FLG: no name, comment, extra field or CRC16
constexpr std::uint32_t gzip_mtime_none = 0;     // MTIME: no time stamp
constexpr unsigned char gzip_xfl_best = 2;       // XFL: the slowest compression was used
constexpr unsigned char gzip_os_unknown = 255;   // OS
constexpr std::size_t gzip_at_id1 = 0;
constexpr std::size_t gzip_at_id2 = 1;
constexpr std::size_t gzip_at_method = 2;
constexpr std::size_t gzip_at_flags = 3;
constexpr std::size_t gzip_at_mtime = 4; // four bytes, little-endian
constexpr std::size_t gzip_at_xfl = 8;
constexpr std::size_t gzip_at_os = 9;
constexpr std::size_t gzip_header_bytes = 10;
// The trailer: the CRC-32 of the content, then its length mod 2^32, both little-endian.
constexpr std::size_t gzip_trailer_bytes = 8;
constexpr std::size_t gzip_at_trailer_length = 4;

// Deflate's window: 2^15 bytes of history. zlib's windowBits is the window's log for a stream in
// the zlib wrapper, its negative for a raw deflate stream (a chunk), and the log plus 16 for one
// in the gzip wrapper (a whole `.gz`).
constexpr int gzip_window_log = 15;
constexpr int gzip_raw_window_bits = -gzip_window_log;
constexpr int gzip_window_bits = gzip_window_log + 16;

inline void gzip_put_le32(unsigned char *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline std::uint32_t gzip_get_le32(const unsigned char *p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// The header of every member the packer writes: no file name, no time stamp, no platform; the
// bytes zlib's gzip wrapper writes at level 9 with a zeroed header, which the publisher has
// always written.
inline void gzip_put_header(unsigned char (&h)[gzip_header_bytes]) {
    h[gzip_at_id1] = gzip_id1;
    h[gzip_at_id2] = gzip_id2;
    h[gzip_at_method] = gzip_method_deflate;
    h[gzip_at_flags] = gzip_flags_none;
    gzip_put_le32(h + gzip_at_mtime, gzip_mtime_none);
    h[gzip_at_xfl] = gzip_xfl_best;
    h[gzip_at_os] = gzip_os_unknown;
}

// Whether the deflate data follows right after these ten bytes: the magic, deflate, and no
// optional field. The time stamp, XFL and OS are not looked at.
inline bool gzip_header_is_bare(const unsigned char (&h)[gzip_header_bytes]) {
    return h[gzip_at_id1] == gzip_id1 && h[gzip_at_id2] == gzip_id2 &&
           h[gzip_at_method] == gzip_method_deflate && h[gzip_at_flags] == gzip_flags_none;
}
