// What the packer and the checkers of the gzip room share: zlib streams ended on every path, and
// how many items each of their pipelines holds in flight per thread.
#pragma once

#include <cstddef>
#include <memory>

#include <zlib.h>

#include "feed/gzip_format.h"

// Items in flight per thread: one being worked on and two waiting, so that no thread idles while
// an item is read or written, or waits for one that a busy machine holds up.
constexpr std::size_t slots_per_job = 3;

// One zlib stream, ended (with `end`: inflateEnd or deflateEnd) on every path once started. Never
// moved: zlib's state points back at its stream.
template <int (*end)(z_streamp)> class ZlibStream {
  public:
    ZlibStream() = default;
    ~ZlibStream() {
        if (started_) end(&z_);
    }
    ZlibStream(const ZlibStream &) = delete;
    ZlibStream &operator=(const ZlibStream &) = delete;
    // Starts the stream with `init` (inflateInit2 or deflateInit2 on it); false when that fails.
    template <class Init> [[nodiscard]] bool start(Init init) {
        started_ = init(z_) == Z_OK;
        return started_;
    }
    z_stream &operator*() { return z_; }

  private:
    z_stream z_{};
    bool started_ = false;
};

using Inflater = ZlibStream<inflateEnd>;
using Deflater = ZlibStream<deflateEnd>;

// One stream per worker, each ended on every path.
template <int (*end)(z_streamp)> class ZlibStreams {
  public:
    explicit ZlibStreams(std::size_t n) : z_(new ZlibStream<end>[n]), n_(n) {}
    // Starts every stream with `init`; false (the rest unstarted) when one fails.
    template <class Init> [[nodiscard]] bool start(Init init) {
        for (std::size_t i = 0; i < n_; ++i)
            if (!z_[i].start(init)) return false;
        return true;
    }
    z_stream &operator[](std::size_t i) { return *z_[i]; }

  private:
    std::unique_ptr<ZlibStream<end>[]> z_;
    std::size_t n_;
};

using Inflaters = ZlibStreams<inflateEnd>;

// The raw inflater of a deflate stream (no wrapper), as every chunk and block is inflated.
inline int start_raw_inflate(z_stream &z) {
    return inflateInit2(&z, gzip_raw_window_bits);
}
