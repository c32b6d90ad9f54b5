// Arbitrary bytes through the feed buffer, the signature check (fixture key) and the line reader.
// Input: the first byte sets the size of the pieces libcurl would deliver; the rest is the feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "auth/auth.h"
#include "feed/feed.h"

namespace {

void receive(OwnedFeed &feed, const uint8_t *data, size_t size, size_t piece) {
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        char *chunk = static_cast<char *>(std::malloc(n)); // exact size, so overreads show
        std::memcpy(chunk, data + at, n);
        const size_t taken = feed_write(chunk, 1, n, &feed.buffer);
        std::free(chunk);
        if (taken != n) __builtin_trap();
    }
    FeedBuffer &fb = feed.buffer;
    if (fb.length != size || (fb.data != nullptr && fb.data[size] != '\0')) __builtin_trap();
    fb.cursor = fb.data;
}

// Every line lies inside the block and ends at its NUL; the reader ends for good.
void walk(FeedBuffer &fb) {
    const char *const end = fb.data + fb.length;
    for (const char *line; (line = feed_next_line(&fb)) != nullptr;) {
        if (line < fb.data || line + std::strlen(line) > end) __builtin_trap();
    }
    if (feed_next_line(&fb) != nullptr) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 97;
    ++data;
    --size;

    OwnedFeed checked;
    receive(checked, data, size, piece);
    const int valid = verify_feed(&checked.buffer);
    if (valid != 0 && valid != 1) __builtin_trap();
    walk(checked.buffer); // the entry reader goes on from where the check left the cursor

    OwnedFeed plain;
    receive(plain, data, size, size == 0 ? 1 : size);
    walk(plain.buffer);

    // Entries with their extension lines, after a look at the serial that must change nothing:
    // the first entry read afterwards carries the serial the look reported.
    OwnedFeed received;
    receive(received, data, size, size == 0 ? 1 : size);
    FeedBuffer &entries = received.buffer;
    uint64_t serial = 0;
    const int has_serial = feed_first_serial(&entries, &serial);
    if (entries.data != nullptr && std::memcmp(entries.data, data, size) != 0) __builtin_trap();
    FeedEntry entry;
    const int complete = entries.cursor != nullptr && feed_read_entry(&entries, &entry);
    if (complete ? entry.has_serial != has_serial || (has_serial && entry.serial != serial)
                 : has_serial)
        __builtin_trap();
    while (entries.cursor != nullptr && feed_read_entry(&entries, &entry)) {
    }
    return 0;
}
