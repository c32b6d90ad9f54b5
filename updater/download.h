// Download of one product file into "<name>.tmp", verified against the feed's digest before it
// replaces the installed file.
#pragma once

#include "transfer.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <curl/curl.h>

// How a product's download ended.
enum class DownloadEnd {
    done,        // handled: in place, or a failure reported that another server would not mend
    next_server, // the server failed it (reported, sink->next_server named): ask that one next
};

// Fetches sink->server + name + ".gz" over `curl` into "<name>.tmp" and, when the transfer ended
// with code 200 and the content's SHA-1 equals `expected`, moves it over `name`. A "<name>.tmp"
// of its own whose SHA-1 already equals `expected` (left by a run whose replacement failed) is
// moved over `name` without a transfer. With `expected_size` (the feed's size line; may be null)
// a body that brings more bytes ends the transfer once that many are written, and a kept
// "<name>.tmp" of another size is removed without being read. Continues the
// "Updating"/"Installing" line that the caller began and reports every outcome itself. On every
// failure `name` is left as it was. With `index` (may be null) the product is first assembled
// from the chunks already on disk and ranges of the `.gz` (delta_update), and the whole download
// is its fallback; a transfer of either kind that is cut then keeps "<name>.tmp" for the next run.
// The sink's digest worker has ended when this returns. Returns
// - next_server: the server failed the product (the transfer, a response code other than 200,
//   another digest) and server_failed named the next one;
// - done otherwise, also when "<name>.tmp" did not take the bytes written to it: a local fault,
//   no failure of the server, so "Failed to download <name>." with no other server asked (with
//   `index`, "<name>.tmp" is kept, as after a cut transfer).
[[nodiscard]] DownloadEnd download_product(CURL *curl, DownloadSink *sink, const char *name,
                                           const uint8_t expected[feed_digest_bytes],
                                           const uint64_t *expected_size, const IndexRef *index);

// 1 when `expected_size` (the feed's size line) is given and the open file `f` has another size:
// its content is not the product's, whatever its bytes, and it need not be read to know that.
// 0 otherwise, also when the file's size cannot be told.
[[nodiscard]] int differs_in_size(FILE *f, const uint64_t *expected_size);

// libcurl write callback; userdata is the DownloadSink. Adds all bytes to the digest (a message
// begun on it), writes them to the temporary file (with size_limited, no more than size_left of
// them), prints a dot per started progress_dot_bytes written. Returns the count written, so a short
// write (or a body longer than the size limit) ends the transfer with CURLE_WRITE_ERROR; a short
// write also sets sink->write_failed.
size_t download_write(char *ptr, size_t size, size_t nmemb, void *userdata);
