#include "feed/feed.h"

std::string feed_format_header(std::string_view r, std::string_view s, std::string_view comment,
                               const uint8_t *ed25519) {
    std::string header;
    header.append(r).append("\n").append(s).append("\n");
    if (ed25519 != nullptr) {
        header.append(header_ed25519_key).append(feed_hex_text(ed25519, feed_ed25519_bytes));
        if (!comment.empty()) header.append(" ");
    }
    return header.append(comment).append("\n");
}

std::string feed_format_number_line(std::string_view key, uint64_t value) {
    return std::string(key) + std::to_string(value);
}

std::string feed_format_entry(const FeedEntryText &entry) {
    // The size and serial lines are extension lines: clients that do not know them skip them.
    std::string text;
    text.append(entry.name).append("\n");
    text.append(entry.description).append("\n");
    text.append(entry.version).append("\n");
    text.append(feed_hex_text(entry.digest, feed_digest_bytes)).append("\n");
    text.append(feed_format_number_line(feed_size_key, entry.size)).append("\n");
    text.append(feed_format_number_line(feed_serial_key, entry.serial)).append("\n");
    if (entry.sha256 != nullptr)
        text.append(entry_sha256_key)
            .append(feed_hex_text(entry.sha256, feed_sha256_bytes))
            .append("\n");
    if (entry.expires != nullptr)
        text.append(entry_expires_key).append(feed_time_text(*entry.expires)).append("\n");
    if (entry.index_digest != nullptr) {
        text.append(entry_index_key)
            .append(feed_hex_text(entry.index_digest, feed_digest_bytes))
            .append("\n");
        text.append(feed_format_number_line(entry_index_size_key, entry.index_size)).append("\n");
    }
    return text.append("\n");
}

int feed_body_without_index(std::string_view body, std::string *without_index) {
    OwnedFeed held(body);
    std::string again;
    without_index->clear();
    FeedEntry e{};
    while (held.buffer.cursor != nullptr && feed_read_entry(&held.buffer, &e)) {
        uint8_t digest[feed_digest_bytes];
        if (!e.has_size || !e.has_serial || !feed_read_hex(e.checksum, digest, sizeof digest))
            return 0;
        FeedEntryText text{e.name, e.description, e.version, digest, e.size, e.serial};
        text.sha256 = e.has_sha256 ? e.sha256 : nullptr;
        text.expires = e.expiry == FeedExpiry::valid ? &e.expires : nullptr;
        *without_index += feed_format_entry(text);
        if (e.has_index) {
            text.index_digest = e.index_sha1;
            text.index_size = e.index_size;
        }
        again += feed_format_entry(text);
    }
    return again == body;
}

std::string feed_hex_text(const uint8_t *bytes, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}
