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

// What makes a name unfit to be a plain file name of the game directory on every platform the
// client runs on; none when it is fit.
enum class NameFault {
    none,
    bad_byte,  // a byte outside printable ASCII (0x20 .. 0x7E)
    separator, // '/', '\\' or ':' (a path or drive separator)
    too_long,  // more than product_name_max bytes
    directory, // "." or ".."
    trailing,  // ends in '.' or ' ', which Windows drops, so two names would share one file
    device,    // a Windows device name, alone or before a dot (CON, aux.txt, Com1.pak, LPT0)
    temporary, // ends in ".tmp" in any letter case: another product's temporary file
};

// The fault of the first rule that name[0 .. len - 1] breaks, in the order of the enum (a byte
// fault names the first bad byte's kind); NameFault::none when the name is fit. The empty name
// breaks none of them.
[[nodiscard]] NameFault product_name_fault(const char *name, size_t len);

// 1 when the NUL-terminated name breaks none of the rules of product_name_fault; else 0.
[[nodiscard]] int is_valid_product_name(const char *name);
