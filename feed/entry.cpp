#include "feed/feed.h"

#include "feed/internal.h"

namespace {

// What an entry's extension lines say, read from `at` (the line after its checksum line) up to
// the empty line that ends the entry: the first line of a key decides, malformed or not; other
// lines are skipped. Returns where the next entry starts, null at the end of the feed.
const char *read_extension_lines(const char *at, FeedEntry *entry) {
    bool size_seen = false;
    bool serial_seen = false;
    bool index_seen = false;
    bool index_size_seen = false;
    bool sha256_seen = false;
    bool expires_seen = false;
    int index_ok = 0;
    int index_size_ok = 0;
    while (at != nullptr) {
        const FeedLine line = feed_peek_line(at);
        at = line.next;
        if (line.text.empty()) break;
        if (!size_seen && line.text.starts_with(feed_size_key)) {
            size_seen = true;
            entry->has_size = feed_number_line(line.text, feed_size_key, &entry->size);
        } else if (!serial_seen && line.text.starts_with(feed_serial_key)) {
            serial_seen = true;
            entry->has_serial = feed_number_line(line.text, feed_serial_key, &entry->serial);
        } else if (!index_seen && line.text.starts_with(entry_index_key)) {
            index_seen = true;
            index_ok = feed_read_hex(line.text.substr(sizeof entry_index_key - 1),
                                     entry->index_sha1, sizeof entry->index_sha1);
        } else if (!index_size_seen && line.text.starts_with(entry_index_size_key)) {
            index_size_seen = true;
            index_size_ok = feed_number_line(line.text, entry_index_size_key, &entry->index_size);
        } else if (!sha256_seen && line.text.starts_with(entry_sha256_key)) {
            sha256_seen = true;
            entry->has_sha256 = feed_read_hex(line.text.substr(sizeof entry_sha256_key - 1),
                                              entry->sha256, sizeof entry->sha256);
        } else if (!expires_seen && line.text.starts_with(entry_expires_key)) {
            expires_seen = true;
            entry->expiry =
                feed_time_read(line.text.substr(sizeof entry_expires_key - 1), &entry->expires)
                    ? FeedExpiry::valid
                    : FeedExpiry::malformed;
        }
    }
    // An index is of use only with both of its lines.
    entry->has_index = index_ok && index_size_ok;
    return at;
}

} // namespace

int feed_number_line(std::string_view line, std::string_view key, uint64_t *value) {
    if (!line.starts_with(key)) return 0;
    const std::string_view digits = line.substr(key.size());
    if (digits.empty() || digits.size() > feed_number_digits_max) return 0;
    uint64_t v = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return 0;
        const auto d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return 0; // 10 * v + d would not fit
        v = 10 * v + d;
    }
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
    const char *const next = read_extension_lines(feed->cursor, entry);
    feed->cursor = next == nullptr ? nullptr : feed->cursor + (next - feed->cursor);
    return 1;
}

namespace {

// The first entry's extension lines, read without changing the buffer; false when the feed ends
// within its four field lines, for an entry without them has no extension lines.
bool peek_first_entry(const FeedBuffer *feed, FeedEntry *first) {
    *first = FeedEntry{};
    const char *at = feed->cursor;
    for (int field = 0; field < 4; ++field) {
        if (at == nullptr) return false;
        at = feed_peek_line(at).next;
    }
    (void)read_extension_lines(at, first);
    return true;
}

} // namespace

int feed_first_serial(const FeedBuffer *feed, uint64_t *serial) {
    FeedEntry first;
    if (!peek_first_entry(feed, &first) || !first.has_serial) return 0;
    *serial = first.serial;
    return 1;
}

FeedExpiry feed_first_expiry(const FeedBuffer *feed, int64_t *expires) {
    FeedEntry first;
    if (!peek_first_entry(feed, &first)) return FeedExpiry::absent;
    if (first.expiry == FeedExpiry::valid) *expires = first.expires;
    return first.expiry;
}

void decode_checksum(uint8_t out[feed_digest_bytes], const char *text) {
    size_t n = 0;
    while (n < feed_digest_digits && text[n] != '\0')
        ++n;
    // With n odd the second character of the last pair is the terminating NUL, worth 0.
    const size_t count = (n + 1) / 2;
    for (size_t i = 0; i < count; ++i) {
        const int high = hex_digit(text[2 * i]);
        const int low = hex_digit(text[2 * i + 1]);
        out[i] = static_cast<uint8_t>(16 * (high < 0 ? 0 : high) + (low < 0 ? 0 : low));
    }
}

int feed_read_hex(std::string_view text, uint8_t *bytes, size_t n) {
    if (text.size() != 2 * n) return 0;
    for (size_t i = 0; i < n; ++i) {
        const int high = lower_hex_digit(text[2 * i]);
        const int low = lower_hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return 0;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return 1;
}
