// The update feed's format, shared by the client, the signature check and the publisher: the
// received feed buffer, its line reader and the rule for the product names its entries carry.
#pragma once

#include <cstddef>
#include <cstdint>

struct FeedBuffer {
    char *data;      // body bytes followed by one NUL; null while nothing has arrived
    char *cursor;    // start of the next unread line; null when no line is left
    uint32_t length; // body bytes in data, the NUL not counted
};

// One product entry: four lines of the signed body, pointing into the FeedBuffer's block.
struct FeedEntry {
    char *name;
    char *description;
    char *version;
    char *checksum;
};

// libcurl write callback; userdata is the FeedBuffer. Appends size * nmemb bytes and keeps the
// block NUL-terminated. Returns the byte count taken, or 0 (the transfer then fails with
// CURLE_WRITE_ERROR) when the block cannot be grown or would exceed 32-bit length; the buffer is
// then left as it was.
[[nodiscard]] size_t feed_write(char *ptr, size_t size, size_t nmemb, void *userdata);

// Returns the next line as a NUL-terminated string inside data (its LF replaced by NUL), or null
// when no line is left. Only LF ends a line; a CR before it stays in the line. A final LF does not
// open an empty line. A NUL byte ends the readable text.
[[nodiscard]] char *feed_next_line(FeedBuffer *feed);

// Longest product name the client takes: a file URL is the base URL, the name and ".gz" in a
// 128-byte buffer.
inline constexpr size_t product_name_max = 63;

// 1 when name is at most product_name_max printable ASCII characters without '/', '\\' or ':';
// else 0.
[[nodiscard]] int is_valid_product_name(const char *name);
