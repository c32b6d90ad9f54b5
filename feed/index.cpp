#include "feed/chunk_index.h"

#include <cstring>

namespace {

// Bytes of a LEB128 number's shortest form for value.
size_t varint_bytes(uint64_t value) {
    size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

unsigned char *put_varint(unsigned char *p, uint32_t value) {
    while (value >= 0x80) {
        *p++ = static_cast<unsigned char>(value | 0x80);
        value >>= 7;
    }
    *p++ = static_cast<unsigned char>(value);
    return p;
}

unsigned char *put_le(unsigned char *p, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        *p++ = static_cast<unsigned char>(value >> (8 * i));
    return p;
}

// The unread rest of the index. Every take checks the length first, so nothing reads past end.
struct Cursor {
    const unsigned char *at;
    const unsigned char *end;

    size_t left() const { return static_cast<size_t>(end - at); }

    bool take_le(int bytes, uint64_t *value) {
        if (left() < static_cast<size_t>(bytes)) return false;
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= uint64_t{at[i]} << (8 * i);
        at += bytes;
        *value = v;
        return true;
    }

    bool take(void *out, size_t n) {
        if (left() < n) return false;
        std::memcpy(out, at, n);
        at += n;
        return true;
    }
};

// Reads one LEB128 number of at most max_bytes bytes: truncated when the bytes end inside it,
// varint when it goes on past max_bytes or its last byte is a zero continuation (not the
// shortest form).
ChunkIndexFault take_varint(Cursor *c, size_t max_bytes, uint64_t *value) {
    uint64_t v = 0;
    for (size_t i = 0;; ++i) {
        if (i == max_bytes) return ChunkIndexFault::varint;
        if (c->left() == 0) return ChunkIndexFault::truncated;
        const unsigned char b = *c->at++;
        v |= uint64_t{b & 0x7Fu} << (7 * i); // i < max_bytes <= 5: at most 35 bits
        if ((b & 0x80) == 0) {
            if (b == 0 && i > 0) return ChunkIndexFault::varint;
            *value = v;
            return ChunkIndexFault::none;
        }
    }
}

} // namespace

uint64_t chunk_index_packed_max(uint32_t chunk_max) {
    return 2 * uint64_t{chunk_max};
}

size_t chunk_index_chunks_room(size_t len) {
    return len < chunk_index_header_bytes
               ? 0
               : (len - chunk_index_header_bytes) / chunk_index_entry_bytes_min;
}

ChunkIndexFault chunk_index_read(const unsigned char *bytes, size_t len,
                                 const ChunkIndexChunker *expected, ChunkIndex *index,
                                 ChunkIndexChunk *chunks) {
    if (len > chunk_index_size_max) return ChunkIndexFault::too_large;
    Cursor c{bytes, bytes + len};
    *index = ChunkIndex{};

    // The magic is compared as far as the bytes go, so that a short reply of another kind (an
    // error page) is named for what it is.
    const size_t magic_seen = len < sizeof chunk_index_magic ? len : sizeof chunk_index_magic;
    if (magic_seen > 0 && std::memcmp(bytes, chunk_index_magic, magic_seen) != 0)
        return ChunkIndexFault::magic;
    c.at += magic_seen;
    if (magic_seen < sizeof chunk_index_magic) return ChunkIndexFault::truncated;

    uint64_t version = 0, id = 0, min = 0, average = 0, max = 0, count = 0;
    if (!c.take_le(1, &version)) return ChunkIndexFault::truncated;
    if (version != chunk_index_version_alone && version != chunk_index_version_history)
        return ChunkIndexFault::version;
    index->version = static_cast<uint8_t>(version);
    if (!c.take_le(1, &id) || !c.take_le(4, &min) || !c.take_le(4, &average) || !c.take_le(4, &max))
        return ChunkIndexFault::truncated;
    if (id != expected->id || min != expected->min || average != expected->average ||
        max != expected->max)
        return ChunkIndexFault::chunker;
    index->chunker = *expected;
    if (!c.take_le(8, &index->plain_size) || !c.take_le(8, &index->gz_size) ||
        !c.take(index->sha1, sizeof index->sha1) || !c.take_le(4, &count))
        return ChunkIndexFault::truncated;
    if (index->plain_size == 0) return ChunkIndexFault::empty;

    // Every chunk but the last has at least min plain bytes, none more than max, and each at least
    // one compressed byte; plain_size >= 1 here, so the subtraction cannot wrap.
    const uint64_t plain = index->plain_size;
    const uint64_t frame = gzip_header_bytes + gzip_trailer_bytes;
    if (count == 0 || count > (plain - 1) / min + 1 || count < (plain - 1) / max + 1 ||
        index->gz_size < frame || count > index->gz_size - frame)
        return ChunkIndexFault::count;
    if (count > c.left() / chunk_index_entry_bytes_min) return ChunkIndexFault::truncated;
    index->chunk_count = static_cast<uint32_t>(count);

    const uint64_t packed_max = chunk_index_packed_max(expected->max);
    const size_t plain_bytes = varint_bytes(max);
    const size_t packed_bytes = varint_bytes(packed_max);
    const uint64_t packed_total = index->gz_size - frame;
    // Running sums of at most count (< 2^32) lengths of at most 2^31 each: no wrap in 64 bits.
    uint64_t plain_sum = 0;
    uint64_t packed_sum = 0;
    for (uint32_t k = 0; k < index->chunk_count; ++k) {
        uint64_t plain_length = 0, packed_length = 0;
        ChunkIndexFault fault = take_varint(&c, plain_bytes, &plain_length);
        if (fault != ChunkIndexFault::none) return fault;
        const bool last = k + 1 == index->chunk_count;
        if (plain_length == 0 || plain_length > max || (!last && plain_length < min))
            return ChunkIndexFault::plain_length;
        fault = take_varint(&c, packed_bytes, &packed_length);
        if (fault != ChunkIndexFault::none) return fault;
        if (packed_length == 0 || packed_length > packed_max) return ChunkIndexFault::packed_length;
        ChunkIndexChunk &chunk = chunks[k];
        chunk.plain_length = static_cast<uint32_t>(plain_length);
        chunk.packed_length = static_cast<uint32_t>(packed_length);
        if (!c.take(chunk.hash, sizeof chunk.hash)) return ChunkIndexFault::truncated;
        plain_sum += plain_length;
        packed_sum += packed_length;
        if (plain_sum > plain) return ChunkIndexFault::plain_sum;
        if (packed_sum > packed_total) return ChunkIndexFault::gz_sum;
    }
    if (plain_sum != plain) return ChunkIndexFault::plain_sum;
    if (packed_sum != packed_total) return ChunkIndexFault::gz_sum;
    if (c.left() != 0) return ChunkIndexFault::trailing;
    return ChunkIndexFault::none;
}

size_t chunk_index_size(const ChunkIndex *index, const ChunkIndexChunk *chunks) {
    size_t n = chunk_index_header_bytes;
    for (uint32_t k = 0; k < index->chunk_count; ++k)
        n += varint_bytes(chunks[k].plain_length) + varint_bytes(chunks[k].packed_length) +
             chunk_index_hash_bytes;
    return n;
}

size_t chunk_index_write(const ChunkIndex *index, const ChunkIndexChunk *chunks,
                         unsigned char *out) {
    unsigned char *p = out;
    std::memcpy(p, chunk_index_magic, sizeof chunk_index_magic);
    p += sizeof chunk_index_magic;
    p = put_le(p, index->version, 1);
    p = put_le(p, index->chunker.id, 1);
    p = put_le(p, index->chunker.min, 4);
    p = put_le(p, index->chunker.average, 4);
    p = put_le(p, index->chunker.max, 4);
    p = put_le(p, index->plain_size, 8);
    p = put_le(p, index->gz_size, 8);
    std::memcpy(p, index->sha1, sizeof index->sha1);
    p += sizeof index->sha1;
    p = put_le(p, index->chunk_count, 4);
    for (uint32_t k = 0; k < index->chunk_count; ++k) {
        p = put_varint(p, chunks[k].plain_length);
        p = put_varint(p, chunks[k].packed_length);
        std::memcpy(p, chunks[k].hash, sizeof chunks[k].hash);
        p += sizeof chunks[k].hash;
    }
    return static_cast<size_t>(p - out);
}

void chunk_index_name(const unsigned char digest[feed_digest_bytes],
                      char name[chunk_index_name_size]) {
    static constexpr char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < feed_digest_bytes; ++i) {
        name[2 * i] = hex[digest[i] >> 4];
        name[2 * i + 1] = hex[digest[i] & 0x0F];
    }
    std::memcpy(name + feed_digest_digits, chunk_index_suffix, sizeof chunk_index_suffix);
}

int chunk_index_name_read(std::string_view name, unsigned char digest[feed_digest_bytes]) {
    constexpr std::string_view suffix = chunk_index_suffix;
    if (name.size() != feed_digest_digits + suffix.size() ||
        name.substr(feed_digest_digits) != suffix)
        return 0;
    return feed_read_hex(name.substr(0, feed_digest_digits), digest, feed_digest_bytes);
}
