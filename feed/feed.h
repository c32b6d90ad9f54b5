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

// Largest feed body the client takes, counted after content decoding: the feed arrives before its
// signature is checked, so whoever answers the request could otherwise fill memory (or inflate a
// small gzip reply into gigabytes). A feed of thousands of entries is far below it.
inline constexpr uint32_t feed_size_max = uint32_t{16} << 20;

// One product entry: four lines of the signed body, pointing into the FeedBuffer's block, and
// what the client reads of the extension lines that may follow them.
struct FeedEntry {
    char *name;
    char *description;
    char *version;
    char *checksum;
    int has_size;    // 1 when the entry's first "size=" line is well-formed
    uint64_t size;   // its value: the product file's length in bytes
    int has_serial;  // 1 when the entry's first "serial=" line is well-formed
    uint64_t serial; // its value: the feed's release number, the same in every entry
    int has_index;   // 1 when the entry's first "index=" and first "index-size=" lines are both
                     // well-formed (entry_index_key, entry_index_size_key)
    unsigned char index_sha1[20]; // then: the SHA-1 of the product's chunk index
    uint64_t index_size;          // and its length in bytes
};

// libcurl write callback; userdata is the FeedBuffer. Appends size * nmemb bytes and keeps the
// block NUL-terminated. Returns the byte count taken, or 0 (the transfer then fails with
// CURLE_WRITE_ERROR) when the block cannot be grown or would grow beyond feed_size_max; the
// buffer is then left as it was.
[[nodiscard]] size_t feed_write(char *ptr, size_t size, size_t nmemb, void *userdata);

// Returns the next line as a NUL-terminated string inside data (its LF replaced by NUL), or null
// when no line is left. Only LF ends a line; a CR before it stays in the line. A final LF does not
// open an empty line. A NUL byte ends the readable text.
[[nodiscard]] char *feed_next_line(FeedBuffer *feed);

// Reads the next entry from feed->cursor: the four field lines, then every further line up to the
// empty line that ends the entry (or the end of the feed), reading the extension lines it knows
// ("size=", "serial=", entry_index_key, entry_index_size_key) and skipping the rest; for each key
// only its first line counts, well-formed or not. Returns 1 when all four field lines were there; 0
// when the feed ended before (the fields not reached are null).
[[nodiscard]] int feed_read_entry(FeedBuffer *feed, FeedEntry *entry);

// The feed's serial: the first entry's serial= line, read as feed_read_entry would from
// feed->cursor but without changing the buffer. 1 with *serial set when that line is
// well-formed; 0 when the first entry has none, a malformed one, or the feed has no entry.
[[nodiscard]] int feed_first_serial(const FeedBuffer *feed, uint64_t *serial);

// Most digits of a number on an extension line: 20 hold every 64-bit value.
inline constexpr size_t feed_number_digits_max = 20;

// 1 when line is exactly `key` followed by 1 to feed_number_digits_max decimal digits whose value
// fits 64 bits, the value then in *value; else 0 and *value unchanged.
[[nodiscard]] int feed_number_line(const char *line, const char *key, uint64_t *value);

// Longest signature line (header line 1 or 2) a feed's reader takes: r and s have at most 40
// significant digits, and this leaves ample room for blanks, a sign, leading zeros and trailing
// text. Reading a number costs time quadratic in its length, and the line arrives before anything
// is verified.
inline constexpr size_t signature_line_max = 1024;

// A signature value as its header line writes it, pointing into that line.
struct SignatureValue {
    int negative;       // 1 when a '-' stood before the digits
    const char *digits; // its hexadecimal digits (either case), leading zeros skipped; no NUL
    size_t length;      // how many: 0 for zero, also for a line without any digit
};

// The signature header: what the signature check and the publisher's check take from it.
struct FeedSignature {
    SignatureValue r; // line 1
    SignatureValue s; // line 2
};

// Why a feed's header cannot be read; none when it can.
enum class HeaderFault {
    none,
    missing_line, // fewer than three header lines
    long_line,    // line 1 or 2 longer than signature_line_max
    no_body,      // nothing follows line 3, so nothing is signed
};

// Reads header lines 1 to 3 from feed->cursor with feed_next_line, the only reading of them there
// is: line 3 is free text; each of lines 1 and 2 is at most signature_line_max bytes (checked
// before it is read further, looking at no more than signature_line_max + 1 of its bytes), then
// blanks (space, \t, \n, \v, \f, \r), one optional '+' or '-', and hexadecimal digits up to the
// first other byte, which ends the value (a trailing CR or text is ignored). HeaderFault::none
// with *signature set and the cursor on the first byte of the signed body (every byte after
// line 3, to the end of the received bytes); else the fault, *signature unspecified.
[[nodiscard]] HeaderFault feed_read_header(FeedBuffer *feed, FeedSignature *signature);

// Extension lines that name a product's chunk index (feed/chunk_index.h), both written by the
// publisher into every entry whose product has one: "index=" and the index's SHA-1 in 40
// lower-case hexadecimal digits (which also names its file, chunk_index_name), and "index-size="
// and its length in bytes, a number line as feed_number_line reads it. A client that knows
// neither skips both and downloads the whole `.gz`.
inline constexpr char entry_index_key[] = "index=";
inline constexpr char entry_index_size_key[] = "index-size=";

// Longest product name the client takes; the client's URL buffer is sized for the base URL, such a
// name and ".gz".
inline constexpr size_t product_name_max = 63;

// The client's own file in the game directory, where it keeps the highest feed serial it took; no
// product may have its name, in any letter case.
inline constexpr char state_file_name[] = "veltro-updater.state";

// The client's lock file in the game directory: empty, never deleted; the run holds a lock on it
// so that two runs never work in one directory at once. No product may have its name either.
inline constexpr char lock_file_name[] = "veltro-updater.lock";

// What makes a name unfit to be a plain file name of the game directory on every platform the
// client runs on; none when it is fit.
enum class NameFault {
    none,
    bad_byte,     // a byte outside printable ASCII (0x20 .. 0x7E)
    separator,    // '/', '\\' or ':' (a path or drive separator)
    windows_byte, // one of < > " | ? *, which a Windows file name cannot hold
    too_long,     // more than product_name_max bytes
    directory,    // "." or ".."
    trailing,     // ends in '.' or ' ', which Windows drops, so two names would share one file
    device,       // a Windows device name, alone or before a dot (CON, aux.txt, Com1.pak, LPT0,
                  // CONIN$, conout$.txt, CLOCK$)
    temporary,    // ends in ".tmp" in any letter case: another product's temporary file
    moved_aside,  // ends in ".old" in any letter case: its "<name>.tmp" would be the name
                  // another product is moved aside to ("<name>.old.tmp"), so no leftover of
                  // that form could be told from a download
    reserved,     // the client's own files (state_file_name, lock_file_name), in any letter case
};

// The fault of the first rule that name[0 .. len - 1] breaks, in the order of the enum (a byte
// fault names the first bad byte's kind); NameFault::none when the name is fit. The empty name
// breaks none of them.
[[nodiscard]] NameFault product_name_fault(const char *name, size_t len);

// 1 when the NUL-terminated name breaks none of the rules of product_name_fault; else 0.
[[nodiscard]] int is_valid_product_name(const char *name);
