// The deflate of one chunk, inflated and judged on its own or going on from the chunk before.
#include "internal.h"

using chunked::chunk_checks;

ChunkInflater::ChunkInflater()
    : out_(new (std::nothrow) unsigned char[size_t{chunk_size_max} + 1]) {
    ready_ = inflateInit2(&stream_, gzip_raw_window_bits) == Z_OK;
    if (ready_ && !out_) {
        inflateEnd(&stream_);
        ready_ = false;
    }
}

ChunkInflater::~ChunkInflater() {
    if (ready_) inflateEnd(&stream_);
}

void ChunkInflater::start(uint32_t plain_length, bool last) {
    length_ = plain_length;
    produced_ = 0;
    last_ = last;
    ended_ = false;
    broken_ = !ready_ || plain_length > chunk_size_max;
}

void ChunkInflater::begin(uint32_t plain_length, bool last, const unsigned char *history,
                          size_t history_len) {
    start(plain_length, last);
    if (history_len > chunk_index_history_bytes) {
        history += history_len - chunk_index_history_bytes;
        history_len = chunk_index_history_bytes;
    }
    if (!broken_) broken_ = inflateReset(&stream_) != Z_OK;
    if (!broken_ && history_len > 0)
        broken_ = inflateSetDictionary(&stream_, history, static_cast<uInt>(history_len)) != Z_OK;
}

void ChunkInflater::go_on(uint32_t plain_length, bool last) {
    // Only a stream whose chunk checked goes on; after any other it stays broken.
    const bool was_sound = !broken_ && !ended_ && produced_ == length_;
    start(plain_length, last);
    if (!was_sound) broken_ = true;
}

int ChunkInflater::feed(const unsigned char *bytes, size_t len) {
    stream_.next_in = const_cast<unsigned char *>(bytes);
    stream_.avail_in = static_cast<uInt>(len);
    while (!broken_ && stream_.avail_in > 0) {
        if (ended_) {
            broken_ = true; // bytes after the end of the deflate stream
            break;
        }
        // Room for one byte more than the chunk: a byte there shows an overlong chunk.
        stream_.next_out = out_.get() + produced_;
        stream_.avail_out = static_cast<uInt>(length_ + 1 - produced_);
        const int ret = inflate(&stream_, Z_NO_FLUSH);
        produced_ = length_ + 1 - static_cast<uint32_t>(stream_.avail_out);
        if (produced_ > length_ || (ret != Z_OK && ret != Z_STREAM_END))
            broken_ = true;
        else if (ret == Z_STREAM_END)
            ended_ = true;
    }
    return broken_ ? 0 : 1;
}

int ChunkInflater::finish(const unsigned char hash[8]) {
    if (broken_ || produced_ != length_ || ended_ != last_) return 0;
    return chunk_checks(out_.get(), length_, hash) ? 1 : 0;
}
