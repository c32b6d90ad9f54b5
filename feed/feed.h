// The update feed's format, shared by the client, the signature check and the publisher: its
// vocabulary (keys, suffixes and file names, each spelled here alone), the received feed buffer
// and its readers, the writers of its lines, and the rule for the product names its entries carry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The text a, then b, as one NUL-terminated array made at compile time: a name built of two
// others is spelled by neither again.
template <size_t A, size_t B>
constexpr std::array<char, A + B - 1> feed_join(const char (&a)[A], const char (&b)[B]) {
    std::array<char, A + B - 1> joined{};
    for (size_t i = 0; i + 1 < A; ++i)
        joined[i] = a[i];
    for (size_t i = 0; i < B; ++i)
        joined[A - 1 + i] = b[i];
    return joined;
}

// The feed's file: under the base URL, and in the publisher's output directory.
inline constexpr char feed_file_name[] = "update.txt";

// What a product is served as, after its name: `<name>.gz`, its gzip form.
inline constexpr char served_suffix[] = ".gz";

// Name suffix of a file being written that takes its final name by one rename: the client's
// download of a product (`<name>.tmp`, kept when it cannot be put in place), its record's, and
// the publisher's outputs. No product name ends in it.
inline constexpr char temp_suffix[] = ".tmp";

// What stands between a product's name and temp_suffix when the client moves the product aside
// for its replacement (see moved_aside_suffix). No product name ends in it either.
inline constexpr char moved_aside_mark[] = ".old";

// Name suffix of a product moved aside for its replacement (`<name>.old.tmp`): a file the
// replacement could not delete while another program held it. The name rule keeps such names
// out of the feed.
inline constexpr auto moved_aside_suffix = feed_join(moved_aside_mark, temp_suffix);

// Extension lines of an entry: the product file's length in bytes, and the feed's release number
// (the same in every entry). The client's record keeps its serial on a feed_serial_key line too.
inline constexpr char feed_size_key[] = "size=";
inline constexpr char feed_serial_key[] = "serial=";

// Extension lines that name a product's chunk index (feed/chunk_index.h), both written by the
// publisher into every entry whose product has one: "index=" and the index's SHA-1 in 40
// lower-case hexadecimal digits (which also names its file, chunk_index_name), and "index-size="
// and its length in bytes, a number line as feed_number_line reads it. A client that knows
// neither skips both and downloads the whole served file.
inline constexpr char entry_index_key[] = "index=";
inline constexpr char entry_index_size_key[] = "index-size=";

// The client's record keeps the SHA-1 of the signed body it took on a line of this key.
inline constexpr char state_digest_key[] = "digest=";

// The client's own file in the game directory, where it keeps the highest feed serial it took; no
// product may have its name, in any letter case.
inline constexpr char state_file_name[] = "veltro-updater.state";

// The record's next version while it is written, renamed over state_file_name when complete.
inline constexpr auto state_temp_name = feed_join(state_file_name, temp_suffix);

// The client's lock file in the game directory: empty, never deleted; the run holds a lock on it
// so that two runs never work in one directory at once. No product may have its name either.
inline constexpr char lock_file_name[] = "veltro-updater.lock";

// Bytes of a product's digest (SHA-1), and the hexadecimal digits its checksum line carries.
inline constexpr size_t feed_digest_bytes = 20;
inline constexpr size_t feed_digest_digits = 2 * feed_digest_bytes;

// An entry's extension line with the product's SHA-256: "sha256=" and exactly feed_sha256_bytes
// as 64 lower-case hexadecimal digits (feed_hex_text). Under both signatures like every body line;
// a client that knows it checks it beside the SHA-1, one that does not skips it.
inline constexpr char entry_sha256_key[] = "sha256=";
inline constexpr size_t feed_sha256_bytes = 32;

// An entry's extension line with the time the feed stops being good: "expires=" and the UTC time
// as exactly feed_time_digits decimal digits, YYYYMMDDHHMMSS (feed_time_text), the same in every
// entry; the client reads it from the first entry, as it reads the serial.
inline constexpr char entry_expires_key[] = "expires=";
inline constexpr size_t feed_time_digits = 14;

// Header line 3 carries the feed's Ed25519 signature when it starts with this key and exactly
// 2 * feed_ed25519_bytes lower-case hexadecimal digits (R then S, as RFC 8032 encodes them),
// optionally followed by one space and the free comment. Any other line 3 carries none.
inline constexpr char header_ed25519_key[] = "ed25519=";
inline constexpr size_t feed_ed25519_bytes = 64;

struct FeedBuffer {
    char *data;      // body bytes followed by one NUL; null while nothing has arrived
    char *cursor;    // start of the next unread line; null when no line is left
    uint32_t length; // body bytes in data, the NUL not counted
};

// Largest feed body the client takes, counted after content decoding: the feed arrives before its
// signature is checked, so whoever answers the request could otherwise fill memory (or inflate a
// small gzip reply into gigabytes). A feed of thousands of entries is far below it.
inline constexpr uint32_t feed_size_max = uint32_t{16} << 20;

// What an entry says of the feed's expiry time.
enum class FeedExpiry : uint8_t {
    absent,    // no entry_expires_key line
    valid,     // a well-formed one
    malformed, // a line of the key that is not a time feed_time_read takes
};

// One product entry: four lines of the signed body, pointing into the FeedBuffer's block, and
// what the client reads of the extension lines that may follow them.
struct FeedEntry {
    char *name;
    char *description;
    char *version;
    char *checksum;
    int has_size;    // 1 when the entry's first feed_size_key line is well-formed
    uint64_t size;   // its value: the product file's length in bytes
    int has_serial;  // 1 when the entry's first feed_serial_key line is well-formed
    uint64_t serial; // its value: the feed's release number, the same in every entry
    int has_index;   // 1 when the entry's first "index=" and first "index-size=" lines are both
                     // well-formed (entry_index_key, entry_index_size_key)
    uint8_t index_sha1[feed_digest_bytes]; // then: the SHA-1 of the product's chunk index
    uint64_t index_size;                   // and its length in bytes
    int has_sha256; // 1 when the entry's first entry_sha256_key line is well-formed
    uint8_t sha256[feed_sha256_bytes]; // then: the product file's SHA-256
    FeedExpiry expiry;                 // what the entry's first entry_expires_key line says
    int64_t expires;                   // with FeedExpiry::valid: that time (feed_time_read)
};

// libcurl write callback; userdata is the FeedBuffer. Appends size * nmemb bytes and keeps the
// block NUL-terminated. Returns the byte count taken, or 0 (the transfer then fails with
// CURLE_WRITE_ERROR) when the block cannot be grown or would grow beyond feed_size_max; the
// buffer is then left as it was.
[[nodiscard]] size_t feed_write(char *ptr, size_t size, size_t nmemb, void *userdata);

// A feed block with its owner, which frees it: the feed a run receives, or a copy of a feed file
// that the publisher reads as the client reads it. The lines read from it point into the block
// and live as long as the holder.
struct OwnedFeed {
    FeedBuffer buffer{};
    OwnedFeed() = default;
    // A copy of `bytes` as a block received in one piece (the bytes and one NUL), the cursor on
    // its first byte, without the limit of feed_size_max: the publisher reads its own feeds of any
    // size. No bytes, UINT32_MAX bytes or more, or a block that cannot be allocated leave the
    // buffer empty, as when nothing arrived.
    explicit OwnedFeed(std::string_view bytes);
    OwnedFeed(const OwnedFeed &) = delete;
    OwnedFeed &operator=(const OwnedFeed &) = delete;
    ~OwnedFeed();
};

// A line of the feed's text, looked at where it stands, without cutting it out.
struct FeedLine {
    std::string_view text; // the line without its LF
    const char *next;      // the first byte of the line after it; null when none follows
};

// The line that starts at `at`, a byte of a NUL-terminated text. Only LF ends a line (a CR before
// it stays in the line), and a NUL ends the text: the line ends at the first LF or NUL. A final LF
// does not open an empty line, so `next` is null after a line that ends the text or whose LF is
// the last byte before the NUL. Changes nothing; the only reading of line ends there is.
[[nodiscard]] FeedLine feed_peek_line(const char *at);

// Returns the next line, the one feed_peek_line finds at the cursor, as a NUL-terminated string
// inside data (its LF replaced by NUL), and moves the cursor to the line after it; null when no
// line is left.
[[nodiscard]] char *feed_next_line(FeedBuffer *feed);

// Reads the next entry from feed->cursor: the four field lines, cut out by feed_next_line, then
// every further line up to the empty line that ends the entry (or the end of the feed), looking at
// the extension lines it knows (feed_size_key, feed_serial_key, entry_index_key,
// entry_index_size_key, entry_sha256_key, entry_expires_key) and skipping the rest; for each key
// only its first line counts, well-formed or not. Returns 1 when all four field lines were there; 0
// when the feed ended before (the fields not reached are null).
[[nodiscard]] int feed_read_entry(FeedBuffer *feed, FeedEntry *entry);

// The feed's serial: the first entry's feed_serial_key line, read as feed_read_entry would from
// feed->cursor but without changing the buffer. 1 with *serial set when that line is
// well-formed; 0 when the first entry has none, a malformed one, or the feed has no entry.
[[nodiscard]] int feed_first_serial(const FeedBuffer *feed, uint64_t *serial);

// The feed's expiry: the first entry's entry_expires_key line, read as feed_first_serial reads the
// serial. FeedExpiry::valid with *expires set (seconds since 1970-01-01 00:00:00 UTC) when that
// line is well-formed; FeedExpiry::absent when the first entry has none or the feed has no entry.
[[nodiscard]] FeedExpiry feed_first_expiry(const FeedBuffer *feed, int64_t *expires);

// Reads a time as the expiry line carries it: exactly feed_time_digits decimal digits
// YYYYMMDDHHMMSS of a real UTC date and time (month 1 to 12, the day within its month, leap years
// of the Gregorian calendar, hour 0 to 23, minute and second 0 to 59). 1 with *seconds since
// 1970-01-01 00:00:00 UTC (negative before it); else 0, *seconds unchanged.
[[nodiscard]] int feed_time_read(std::string_view text, int64_t *seconds);

// The UTC time of `seconds` since 1970 as feed_time_read takes it back; `seconds` must lie in the
// years 0000 to 9999.
[[nodiscard]] std::string feed_time_text(int64_t seconds);

// Most digits of a number on an extension line: 20 hold every 64-bit value.
inline constexpr size_t feed_number_digits_max = 20;

// 1 when line is exactly `key` followed by 1 to feed_number_digits_max decimal digits whose value
// fits 64 bits, the value then in *value; else 0 and *value unchanged.
[[nodiscard]] int feed_number_line(std::string_view line, std::string_view key, uint64_t *value);

// Decodes a checksum line as the client reads it: up to feed_digest_digits hexadecimal digits of
// text, in either case, into out[0 .. (n + 1) / 2 - 1], n the digits taken; a non-hex character
// counts as 0. Bytes beyond are not written.
void decode_checksum(uint8_t out[feed_digest_bytes], const char *text);

// 1 when text is exactly 2 * n lower-case hexadecimal digits (what feed_hex_text writes), the bytes
// then in bytes[0 .. n - 1]; else 0, bytes unspecified.
[[nodiscard]] int feed_read_hex(std::string_view text, uint8_t *bytes, size_t n);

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
    int has_ed25519;  // 1 when line 3 carries an Ed25519 signature (header_ed25519_key)
    uint8_t ed25519[feed_ed25519_bytes]; // then: its bytes, R then S
};

// Why a feed's header cannot be read; none when it can.
enum class HeaderFault {
    none,
    missing_line, // fewer than three header lines
    long_line,    // line 1 or 2 longer than signature_line_max
    no_body,      // nothing follows line 3, so nothing is signed
};

// Reads header lines 1 to 3 from feed->cursor with feed_next_line, the only reading of them there
// is. Line 3 is free text that may carry the Ed25519 signature (header_ed25519_key). Each of lines
// 1 and 2: at most signature_line_max bytes (checked before it is read further, looking at no
// more than signature_line_max + 1 of its bytes), then blanks (space, \t, \n, \v, \f, \r), one
// optional '+' or '-', and hexadecimal digits up to the first other byte, which ends the value (a
// trailing CR or text is ignored).
// Returns
// - HeaderFault::none with *signature set and the cursor on the first byte of the signed body
//   (every byte after line 3, to the end of the received bytes);
// - else the fault, *signature unspecified.
[[nodiscard]] HeaderFault feed_read_header(FeedBuffer *feed, FeedSignature *signature);

// What the publisher lists of one product, as feed_read_entry reads it back.
struct FeedEntryText {
    std::string_view name;
    std::string_view description;
    std::string_view version;
    const uint8_t *digest; // feed_digest_bytes of the product's SHA-1: the checksum line
    uint64_t size;         // the product file's length: the feed_size_key line
    uint64_t serial;       // the feed's serial: the feed_serial_key line
    // feed_digest_bytes of the SHA-1 of the product's chunk index, or null when it has none:
    // then neither index line is written.
    const uint8_t *index_digest = nullptr;
    uint64_t index_size = 0; // the chunk index's length: the entry_index_size_key line
    // feed_sha256_bytes of the product's SHA-256 (the entry_sha256_key line), or null for none.
    const uint8_t *sha256 = nullptr;
    // The feed's expiry time (the entry_expires_key line, feed_time_text), or null for none.
    const int64_t *expires = nullptr;
};

// The signature header: r and s as given, then the free third line, each ended by an LF. Line 3 is
// `comment` when `ed25519` is null; else header_ed25519_key with the feed_ed25519_bytes at
// `ed25519` as feed_hex_text, and, when comment is not empty, one space and the comment. The
// caller keeps LF and NUL out of all three.
[[nodiscard]] std::string feed_format_header(std::string_view r, std::string_view s,
                                             std::string_view comment,
                                             const uint8_t *ed25519 = nullptr);

// One entry as the publisher writes it: the four field lines (the digest as feed_hex_text), the
// size line and the serial line (feed_format_number_line), the entry_sha256_key and the
// entry_expires_key lines when given, for a product with a chunk index the entry_index_key line
// (its digest as feed_hex_text) and the entry_index_size_key line, and the empty line that ends
// it. The caller keeps LF, CR and NUL out of the fields.
[[nodiscard]] std::string feed_format_entry(const FeedEntryText &entry);

// Reads a signed body back entry by entry (feed_read_entry) and writes each entry again
// (feed_format_entry), with the index lines it read and without them. Returns 1 when the first
// writing gives `body` back byte for byte, with the second in *without_index; else 0 (a line the
// publisher does not write, such as an unknown extension line, a second line of a key or a
// digest in upper case; lines out of its order; bytes after the last entry), *without_index
// unspecified.
[[nodiscard]] int feed_body_without_index(std::string_view body, std::string *without_index);

// `key` and the decimal digits of value, no leading zeros and no line end: the line that
// feed_number_line reads back as value.
[[nodiscard]] std::string feed_format_number_line(std::string_view key, uint64_t value);

// Two lower-case hexadecimal digits a byte of bytes[0 .. n - 1]: how the feed's checksum lines and
// the client's record write a digest.
[[nodiscard]] std::string feed_hex_text(const uint8_t *bytes, size_t n);

// Longest product name the client takes: a file URL is the base URL, the name and served_suffix in
// a 128-byte buffer.
inline constexpr size_t product_name_max = 63;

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
    temporary,    // ends in temp_suffix in any letter case: another product's temporary file
    moved_aside,  // ends in moved_aside_mark in any letter case: its "<name>.tmp" would be the
                  // name another product is moved aside to (moved_aside_suffix), so no
                  // leftover of that form could be told from a download
    reserved,     // the client's own files (state_file_name, lock_file_name), in any letter case
};

// The fault of the first rule that name[0 .. len - 1] breaks, in the order of the enum (a byte
// fault names the first bad byte's kind); NameFault::none when the name is fit. The empty name
// breaks none of them.
[[nodiscard]] NameFault product_name_fault(const char *name, size_t len);

// 1 when the NUL-terminated name breaks none of the rules of product_name_fault; else 0.
[[nodiscard]] int is_valid_product_name(const char *name);
