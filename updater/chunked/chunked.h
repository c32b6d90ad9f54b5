// The chunked update of one product: its chunk index fetched, the new file assembled in
// "<name>.tmp" from the chunks already on disk (a kept "<name>.tmp", the installed file) and the
// missing ones fetched as byte ranges of its `.gz`, each inflated and checked on its own, then
// the whole file checked against the feed's digest before it replaces the product.
#pragma once

#include "outcome.h"

#include "updater/transfer.h"

#include <cstdint>
#include <curl/curl.h>

// For a product whose entry names `index`, when the installed file `name` or a kept `tmp_name`
// is there: fetches the index (sink->server + its name, bounded by index.size and
// chunk_index_size_max) and checks it (its digest, its chunker, the feed's plain size and
// SHA-1; expected_size may be null); keeps the chunks of a kept `tmp_name` that check at the
// index's offsets, copies the ones the installed file has (cut by the same chunker) and fetches
// the rest from the `.gz` by range requests on `curl`. Prints the progress dots into the
// caller's "Updating"/"Installing" line (sink->dot_balance goes on) and adds every transfer's
// figures to *totals. A 416 to several ranges has the rest asked one range a request. Returns
// - whole, with nothing printed but dots: neither file is there, no usable index, a reply that
//   is no 206 with the asked ranges of this `.gz` (a 416 to one range included) or a 200 whose
//   body is no gzip stream of at most the signed size, a chunk or the assembled file of another
//   digest;
// - next_server: a failed transfer, or a 200 of another digest, while sink->next_server names
//   another server (reported as server_failed does; a cut transfer keeps `tmp_name`);
// - done otherwise, the outcome reported as the whole download reports it: the product in place
//   (with "Reused <M> KB already on disk." when reused bytes went into it; a 200's body taken as
//   the whole download), a failed transfer on the last server, or `tmp_name` that could not be
//   written ("...", "Connection failed: <the write error>", "Failed to download <name>.", the
//   verified chunks kept, no other server asked).
[[nodiscard]] ChunkedOutcome delta_update(CURL *curl, DownloadSink *sink, const char *name,
                                          const char *tmp_name,
                                          const uint8_t expected[feed_digest_bytes],
                                          const uint64_t *expected_size, const IndexRef &index,
                                          TransferTotals *totals);
