#include "feed/feed.h"

#include <cstring>

namespace {

constexpr char size_key[] = "size=";
constexpr char serial_key[] = "serial=";

// Longest extension line feed_first_serial reads: the key, the most digits, the NUL.
constexpr size_t serial_line_max = sizeof serial_key + feed_number_digits_max;

// The line starting at p, without its LF, as feed_next_line would cut it: it ends at the first LF
// or NUL. *next is the start of the line after it, or null when none follows (as the cursor).
size_t peek_line(const char *p, const char **next) {
    size_t n = 0;
    while (p[n] != '\n' && p[n] != '\0')
        ++n;
    *next = p[n] == '\n' && p[n + 1] != '\0' ? p + n + 1 : nullptr;
    return n;
}

// The value of an index line: exactly 40 lower-case hexadecimal digits, the publisher's form (the
// one chunk_index_name gives), into digest.
int index_digest_line(const char *hex, unsigned char digest[20]) {
    unsigned char out[20];
    for (size_t i = 0; i < 40; ++i) {
        const char c = hex[i];
        int v = 0;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            return 0;
        out[i / 2] = static_cast<unsigned char>(i % 2 == 0 ? v << 4 : out[i / 2] | v);
    }
    if (hex[40] != '\0') return 0;
    std::memcpy(digest, out, sizeof out);
    return 1;
}

} // namespace

int feed_number_line(const char *line, const char *key, uint64_t *value) {
    const size_t key_len = std::strlen(key);
    if (std::strncmp(line, key, key_len) != 0) return 0;
    const char *digits = line + key_len;
    uint64_t v = 0;
    size_t n = 0;
    for (; digits[n] >= '0' && digits[n] <= '9'; ++n) {
        if (n == feed_number_digits_max) return 0;
        const auto d = static_cast<uint64_t>(digits[n] - '0');
        if (v > (UINT64_MAX - d) / 10) return 0; // 10 * v + d would not fit
        v = 10 * v + d;
    }
    if (n == 0 || digits[n] != '\0') return 0;
    *value = v;
    return 1;
}

int feed_read_entry(FeedBuffer *feed, FeedEntry *entry) {
    *entry = FeedEntry{};
    entry->name = feed_next_line(feed);
    entry->description = feed_next_line(feed);
    entry->version = feed_next_line(feed);
    entry->checksum = feed_next_line(feed);
    if (entry->name == nullptr || entry->description == nullptr || entry->version == nullptr ||
        entry->checksum == nullptr)
        return 0;
    // Extension lines: the first line of a key decides, malformed or not; others are skipped.
    int size_seen = 0;
    int serial_seen = 0;
    int index_seen = 0;
    int index_size_seen = 0;
    int index_ok = 0;
    int index_size_ok = 0;
    for (const char *line = feed_next_line(feed); line != nullptr && *line != '\0';
         line = feed_next_line(feed)) {
        if (!size_seen && std::strncmp(line, size_key, sizeof size_key - 1) == 0) {
            size_seen = 1;
            entry->has_size = feed_number_line(line, size_key, &entry->size);
        } else if (!serial_seen && std::strncmp(line, serial_key, sizeof serial_key - 1) == 0) {
            serial_seen = 1;
            entry->has_serial = feed_number_line(line, serial_key, &entry->serial);
        } else if (!index_seen &&
                   std::strncmp(line, entry_index_key, sizeof entry_index_key - 1) == 0) {
            index_seen = 1;
            index_ok = index_digest_line(line + sizeof entry_index_key - 1, entry->index_sha1);
        } else if (!index_size_seen &&
                   std::strncmp(line, entry_index_size_key, sizeof entry_index_size_key - 1) == 0) {
            index_size_seen = 1;
            index_size_ok = feed_number_line(line, entry_index_size_key, &entry->index_size);
        }
    }
    // An index is of use only with both of its lines.
    entry->has_index = index_ok && index_size_ok;
    return 1;
}

int feed_first_serial(const FeedBuffer *feed, uint64_t *serial) {
    const char *p = feed->cursor;
    // The four field lines first: an entry without them has no extension lines.
    for (int field = 0; field < 4; ++field) {
        if (p == nullptr) return 0;
        (void)peek_line(p, &p);
    }
    while (p != nullptr) {
        const char *line = p;
        const size_t n = peek_line(line, &p);
        if (n == 0) return 0; // the entry ended without a serial line
        if (n >= sizeof serial_key - 1 &&
            std::strncmp(line, serial_key, sizeof serial_key - 1) == 0) {
            // A copy ended by NUL for the one number rule; a longer line is malformed anyway.
            if (n >= serial_line_max) return 0;
            char copy[serial_line_max];
            std::memcpy(copy, line, n);
            copy[n] = '\0';
            return feed_number_line(copy, serial_key, serial);
        }
    }
    return 0;
}
