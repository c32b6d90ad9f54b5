#include "tools/gzip.h"

#include <memory>

#include <zlib.h>

namespace {

constexpr std::size_t chunk_bytes = 64 * 1024;
// windowBits 15 plus 16 selects the gzip wrapper in zlib.
constexpr int gzip_window_bits = 15 + 16;
constexpr int gzip_os_unknown = 255;

// Ends the deflate or inflate stream on every path.
struct DeflateGuard {
    z_stream *z;
    ~DeflateGuard() { deflateEnd(z); }
};
struct InflateGuard {
    z_stream *z;
    ~InflateGuard() { inflateEnd(z); }
};

} // namespace

int gzip_pack(std::FILE *in, std::FILE *out, unsigned char (&digest)[sha1_bytes],
              std::string &error) {
    Sha1 md;
    if (!md.ok()) {
        error = "cannot start SHA-1";
        return 0;
    }
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, gzip_window_bits, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        error = "cannot start deflate";
        return 0;
    }
    DeflateGuard guard{&z};
    // A zeroed header means no name, no comment, no extra field and mtime 0; only the OS byte
    // is set, so the output does not depend on the platform that built it.
    gz_header header{};
    header.os = gzip_os_unknown;
    if (deflateSetHeader(&z, &header) != Z_OK) {
        error = "cannot set the gzip header";
        return 0;
    }

    std::unique_ptr<unsigned char[]> plain(new unsigned char[chunk_bytes]);
    std::unique_ptr<unsigned char[]> packed(new unsigned char[chunk_bytes]);
    int flush = Z_NO_FLUSH;
    do {
        const std::size_t n = std::fread(plain.get(), 1, chunk_bytes, in);
        if (std::ferror(in)) {
            error = "read error";
            return 0;
        }
        if (n > 0 && !md.update(plain.get(), n)) {
            error = "SHA-1 failed";
            return 0;
        }
        flush = std::feof(in) ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = plain.get();
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = packed.get();
            z.avail_out = static_cast<uInt>(chunk_bytes);
            const int rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR) {
                error = "deflate failed";
                return 0;
            }
            const std::size_t have = chunk_bytes - z.avail_out;
            if (std::fwrite(packed.get(), 1, have, out) != have) {
                error = "write error";
                return 0;
            }
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);

    if (!md.finish(digest)) {
        error = "SHA-1 failed";
        return 0;
    }
    return 1;
}

int gzip_unpack_digest(std::FILE *in, unsigned char (&digest)[sha1_bytes], std::string &error) {
    Sha1 md;
    if (!md.ok()) {
        error = "cannot start SHA-1";
        return 0;
    }
    z_stream z{};
    if (inflateInit2(&z, gzip_window_bits) != Z_OK) {
        error = "cannot start inflate";
        return 0;
    }
    InflateGuard guard{&z};

    std::unique_ptr<unsigned char[]> packed(new unsigned char[chunk_bytes]);
    std::unique_ptr<unsigned char[]> plain(new unsigned char[chunk_bytes]);
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        const std::size_t n = std::fread(packed.get(), 1, chunk_bytes, in);
        if (std::ferror(in)) {
            error = "read error";
            return 0;
        }
        if (n == 0) {
            error = "gzip data ends early";
            return 0;
        }
        z.next_in = packed.get();
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = plain.get();
            z.avail_out = static_cast<uInt>(chunk_bytes);
            rc = inflate(&z, Z_NO_FLUSH);
            // Z_BUF_ERROR only says no progress was possible with this output room; the loop
            // then asks for more input.
            if (rc == Z_BUF_ERROR) rc = Z_OK;
            if (rc != Z_OK && rc != Z_STREAM_END) {
                error = "corrupt gzip data";
                return 0;
            }
            const std::size_t have = chunk_bytes - z.avail_out;
            if (have > 0 && !md.update(plain.get(), have)) {
                error = "SHA-1 failed";
                return 0;
            }
        } while (rc != Z_STREAM_END && z.avail_out == 0);
        if (rc == Z_STREAM_END && (z.avail_in > 0 || std::fgetc(in) != EOF)) {
            error = "data after the gzip member";
            return 0;
        }
    }

    if (!md.finish(digest)) {
        error = "SHA-1 failed";
        return 0;
    }
    return 1;
}
