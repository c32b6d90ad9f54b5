// The guard on the response headers of every transfer: how many header bytes the server may send,
// and which content encoding the body may carry, judged before any body byte is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <curl/curl.h>

// Bytes one transfer may bring in header lines: every status, header and blank line of every
// header block (1xx responses and the final one) and every trailer line after a chunked body.
// libcurl keeps each of them until the transfer ends, so without a bound an endless run of
// trailers grows the process before the feed's signature is ever checked.
inline constexpr size_t header_bytes_max = size_t{64} << 10;

// Content codings the request offers; the guard takes a body with exactly one of them (or
// x-gzip, gzip's other name), or with none.
inline constexpr char offered_encodings[] = "gzip, deflate";

// Where the next header line stands.
enum class HeaderPhase : uint8_t {
    status_line, // the first line of a header block
    block,       // inside a header block
    trailers,    // after the final response's block: trailer lines
};

// State of one transfer's headers; header_guard_begin sets every field afresh (all zero: a
// status line next).
struct HeaderGuard {
    size_t bytes;        // header bytes of the transfer so far
    HeaderPhase phase;   // what the next line is
    bool informational;  // the current block is a 1xx response
    uint32_t codings;    // content-coding tokens in the current block
    bool unknown_coding; // one of them is none of identity, gzip, x-gzip, deflate
    bool raw;            // a range request: the body is taken undecoded (header_guard_begin_raw)
    bool plain_coding;   // the current block's tokens are all identity
    bool gzip_coding;    // one of them is gzip or x-gzip
    bool refused_coding; // the transfer ended because of the final block's content coding
};

// Makes `guard`, zeroed, the header callback of `curl`'s next transfer, and has the request
// offer offered_encodings. Every transfer calls it before curl_easy_perform: the feed request
// and the downloads share one handle.
void header_guard_begin(CURL *curl, HeaderGuard *guard);

// Codings a range request offers: a reply in gzip is the `.gz`'s own bytes, which are what the
// ranges count.
inline constexpr char raw_offered_encodings[] = "gzip";

// As header_guard_begin, for a request whose body is taken as the server's bytes (a range request
// of a `.gz`): libcurl decodes nothing, the request offers raw_offered_encodings, and the final
// block may carry no coding, `identity` alone, or one `gzip` or `x-gzip` (deflate or any other
// layer would not be the `.gz`'s bytes). The next header_guard_begin turns decoding on again.
void header_guard_begin_raw(CURL *curl, HeaderGuard *guard);

// libcurl header callback; userdata is the HeaderGuard. Takes one line as libcurl passes it
// (a status, header, blank or trailer line, line end included) and returns its length, or 0,
// which ends the transfer with CURLE_WRITE_ERROR: once the transfer's lines pass
// header_bytes_max bytes, or when the final response's block ends with Content-Encoding tokens
// other than none, `identity` alone, or one `gzip`, `x-gzip` or `deflate` (tokens separated by
// commas over all of the block's Content-Encoding lines, letter case and blanks ignored). The
// blocks of 1xx responses count toward the bytes only: libcurl decodes by the final one's. A
// refusal for the coding sets refused_coding.
size_t header_guard_line(char *ptr, size_t size, size_t nmemb, void *userdata);
