// Arbitrary bytes through the chunk index reader, with the round trip through the writer: an
// index the reader takes is written back byte for byte (so every accepted index has one form, the
// one its content-derived name digests), and a valid record made from the input is read back as
// it was written, also after one byte of it was changed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chunk/chunk.h"
#include "feed/chunk_index.h"

namespace {

// Reads bytes as the client would, with exactly the room the contract asks for; an accepted index
// must come back from the writer as the same bytes.
ChunkIndexFault read_and_rewrite(const unsigned char *bytes, size_t len, ChunkIndex *index,
                                 std::vector<ChunkIndexChunk> *chunks) {
    chunks->assign(chunk_index_chunks_room(len), ChunkIndexChunk{});
    // An exact copy, so a read past the end shows.
    auto *copy = static_cast<unsigned char *>(std::malloc(len == 0 ? 1 : len));
    if (len != 0) std::memcpy(copy, bytes, len);
    const ChunkIndexFault fault =
        chunk_index_read(copy, len, &chunker_current, index, chunks->data());
    std::free(copy);
    if (fault != ChunkIndexFault::none) return fault;
    if (index->chunk_count > chunks->size()) __builtin_trap();
    std::vector<unsigned char> again(chunk_index_size(index, chunks->data()));
    if (again.size() != len || chunk_index_write(index, chunks->data(), again.data()) != len ||
        std::memcmp(again.data(), bytes, len) != 0)
        __builtin_trap();
    return fault;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ChunkIndex index;
    std::vector<ChunkIndexChunk> chunks;
    (void)read_and_rewrite(data, size, &index, &chunks);

    // A valid record from the input: 1 to 64 chunks whose lengths come from its bytes.
    if (size < 4) return 0;
    const size_t count = 1 + data[0] % 64;
    const size_t flip_at = size_t{data[1]} << 8 | data[2];
    const uint8_t flip = data[3];
    ChunkIndex made{};
    made.version = data[0] & 0x80 ? chunk_index_version_alone : chunk_index_version_history;
    made.chunker = chunker_current;
    std::vector<ChunkIndexChunk> parts(count);
    for (size_t k = 0; k < count; ++k) {
        auto byte = [&](size_t i) -> uint32_t { return data[(4 + 6 * k + i) % size]; };
        const uint32_t span = k + 1 == count ? chunk_size_max : chunk_size_max - chunk_size_min + 1;
        const uint32_t base = k + 1 == count ? 1 : chunk_size_min;
        parts[k].plain_length = base + (byte(0) << 16 | byte(1) << 8 | byte(2)) % span;
        parts[k].packed_length =
            1 + static_cast<uint32_t>((byte(3) << 16 | byte(4) << 8 | byte(5)) %
                                      chunk_index_packed_max(chunk_size_max));
        std::memset(parts[k].hash, static_cast<int>(k), sizeof parts[k].hash);
        made.plain_size += parts[k].plain_length;
        made.gz_size += parts[k].packed_length;
    }
    made.gz_size += gzip_header_bytes + gzip_trailer_bytes;
    made.chunk_count = static_cast<uint32_t>(count);
    std::vector<unsigned char> bytes(chunk_index_size(&made, parts.data()));
    if (chunk_index_write(&made, parts.data(), bytes.data()) != bytes.size()) __builtin_trap();
    if (read_and_rewrite(bytes.data(), bytes.size(), &index, &chunks) != ChunkIndexFault::none ||
        index.version != made.version || index.plain_size != made.plain_size ||
        index.gz_size != made.gz_size || index.chunk_count != made.chunk_count)
        __builtin_trap();
    for (size_t k = 0; k < count; ++k)
        if (chunks[k].plain_length != parts[k].plain_length ||
            chunks[k].packed_length != parts[k].packed_length ||
            std::memcmp(chunks[k].hash, parts[k].hash, sizeof parts[k].hash) != 0)
            __builtin_trap();

    // One byte changed: refused, or taken and written back as it is.
    bytes[flip_at % bytes.size()] ^= flip == 0 ? 1 : flip;
    (void)read_and_rewrite(bytes.data(), bytes.size(), &index, &chunks);
    return 0;
}
