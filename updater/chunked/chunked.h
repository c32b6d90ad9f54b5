// The chunked update of one product: its chunk index fetched, the new file assembled in
// "<name>.tmp" from the chunks already on disk (a kept "<name>.tmp", the installed file) and the
// missing ones fetched as byte ranges of its `.gz`, each inflated and checked on its own, then
// the whole file checked against the feed's digest before it replaces the product.
#pragma once

#include "updater/transfer.h"

#include <cstdint>
#include <curl/curl.h>

// What delta_update did.
enum class DeltaResult {
    done,        // the product is handled: in place, or a failure reported (a cut keeps the .tmp)
    whole,       // the chunked way cannot give the product: the caller downloads the whole .gz
    next_server, // the server failed it, as server_failed reports: the next server is asked
};

// For a product whose entry names `index`, when the installed file `name` or a kept `tmp_name`
// is there (else whole at once, with no request): fetches the index (sink->server + its name,
// bounded by index.size and chunk_index_size_max), checks its digest, its chunker and that its
// plain size and SHA-1 are the feed's (expected_size may be null); keeps the chunks of a kept
// `tmp_name` that check at the index's offsets, copies the ones the installed file has (cut by
// the same chunker) and fetches the rest from the `.gz` by range requests on `curl`. Prints the
// progress dots into the caller's "Updating"/"Installing" line (sink->dot_balance goes on), and
// adds every transfer's figures to *totals. Returns whole, having printed nothing but dots,
// for every answer that the whole download might still get right: no usable index, a reply to a
// range request that is no 206 with the asked ranges of this `.gz` (a 200 whose body is not a
// gzip stream of at most the signed size), a chunk or the assembled file with another digest.
// A 416 to a request for several ranges has the rest of the product asked one range a request;
// a 416 to one range ends the chunked way as any other status would.
// Else done, with the outcome reported as the whole download reports it and, when reused bytes
// went into the new file, "Reused <M> KB already on disk."; a 200 reply's body is taken as the
// whole download. A cut transfer keeps `tmp_name` with the verified chunks written so far. A cut
// transfer, or a 200 reply of another digest, is the server's failure: next_server when
// sink->next_server names another one to ask (see server_failed), else done.
[[nodiscard]] DeltaResult delta_update(CURL *curl, DownloadSink *sink, const char *name,
                                       const char *tmp_name,
                                       const uint8_t expected[feed_digest_bytes],
                                       const uint64_t *expected_size, const IndexRef &index,
                                       TransferTotals *totals);
