// The chunked update of one product: its chunk index fetched, the new file assembled in
// "<name>.tmp" from the chunks already on disk (a kept "<name>.tmp", the installed file) and the
// missing ones fetched as byte ranges of its `.gz`, each inflated and checked on its own, then
// the whole file checked against the feed's digest before it replaces the product.
#pragma once

#include "outcome.h"

#include "updater/transfer.h"

#include <cstdint>
#include <curl/curl.h>

// Updates a product whose entry names `index` from the chunks already on disk (a kept `tmp_name`,
// the installed file `name`) and byte ranges of its `.gz` fetched on `curl`.
// Returns
// - whole, nothing printed but dots, when the whole download must make it: neither file is there;
//   no usable index; a reply that is no 206 with the asked ranges of this `.gz` (a 416 to one range
//   included), or a 200 whose body is no gzip stream of at most the signed size; a chunk or the
//   assembled file of another digest;
// - next_server when a transfer failed, or a 200 had another digest, and sink->next_server names
//   another server (reported as server_failed does);
// - done otherwise, the outcome reported as the whole download reports it:
//   - the product in place ("Reused <M> KB already on disk." when reused bytes went into it; a
//     200's body taken as the whole download);
//   - a failed transfer, or a 200 of another digest, on the last server;
//   - a `tmp_name` that cannot be created;
//   - a `tmp_name` that cannot be written: "...", "Connection failed: <the write error>", "Failed
//     to download <name>.", the verified chunks kept, no other server asked.
// Guarantees:
// - The index (sink->server + its name, at most index.size and chunk_index_size_max bytes) is
//   taken only with its digest, the current chunker, and the feed's plain size and SHA-1
//   (expected_size may be null).
// - Kept chunks of `tmp_name` are used only where they check at the index's offsets; the
//   installed file's are found by cutting it with the same chunker.
// - A 416 to several ranges has the rest asked one range a request.
// - A cut transfer keeps `tmp_name` for the next server or run.
// - Progress dots go into the caller's "Updating"/"Installing" line (sink->dot_balance goes on);
//   every transfer's figures are added to *totals.
[[nodiscard]] ChunkedOutcome delta_update(CURL *curl, DownloadSink *sink, const char *name,
                                          const char *tmp_name,
                                          const uint8_t expected[feed_digest_bytes],
                                          const uint64_t *expected_size, const IndexRef &index,
                                          TransferTotals *totals);
