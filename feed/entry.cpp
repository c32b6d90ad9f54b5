#include "feed/feed.h"

#include <cstring>

namespace {

constexpr char size_key[] = "size=";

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
    for (const char *line = feed_next_line(feed); line != nullptr && *line != '\0';
         line = feed_next_line(feed)) {
        if (!size_seen && std::strncmp(line, size_key, sizeof size_key - 1) == 0) {
            size_seen = 1;
            entry->has_size = feed_number_line(line, size_key, &entry->size);
        }
    }
    return 1;
}
