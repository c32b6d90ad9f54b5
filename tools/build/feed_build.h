// `veltro-feed build`: turns a directory of product files and a manifest into a directory that a
// web server can serve as the updater's /update/ directory: the signed update.txt and one
// <name>.gz per product.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "tools/build/build_types.h"
#include "tools/build/manifest.h"
#include "tools/build/progress.h"
#include "tools/digest.h"

// Runs the whole build and checks its own output. Each product is compressed in the chunker's
// chunks (tools/gzip/gzip.h), all products in one pipeline, and gets a chunk index
// (feed/chunk_index.h) under its content-derived name in out_dir, which its entry names by the
// index lines; a product below indexed_size_min gets no index (it is packed in 1 MiB blocks, as
// every product is with `no_index`, the form of before chunk indexes). A <name>.gz that out_dir
// already holds is kept as it is (unless `force`) when it is current: when the update.txt there
// verifies with the key, lists the product in this build's form and was written after the .gz last
// changed (ctime), and the product still has the listed digest (the .gz's size the index's, for one
// with an index); else, with indexes, when an index in out_dir (the one the feed there names for
// the product, else any with the product's SHA-1) has the product's digest and its chunking and the
// .gz passes chunk_check against it; without them (and for a product below indexed_size_min), when
// it inflates, as one gzip member, to the product's content. Every other one is compressed anew
// into a temporary file and moved into place.
// Then the written feed verifies with the key's public half, reads back through the updater's line
// reader as the manifest's entries, every index reads back with the client's reader and matches its
// entry, and every .gz inflates to content with the listed digest (chunk by chunk where it has an
// index; a .gz just packed, each piece checked as it was made, or kept as recorded, is not inflated
// again). The .gz and index files are committed to disk together, before update.txt is written.
// Nothing is written before every input has been checked; update.txt is replaced last, only after
// the check; then every <name>.gz that it no longer names and the index files that no entry names
// are removed and listed. Progress goes to `progress`, the summary (the key's fingerprint, a line
// per product, then one for the feed, then one per file removed) to standard output. What does not
// stop the build goes to `note` as it happens: a warning ("warning: " and its text) for a product
// whose content changed under the same version as in the previous feed or the other way round, or
// for a <name>.gz left behind, and an index file left behind after publishing. A dry run stops
// before writing anything and reports instead what the build would change. Returns 1 on success;
// else 0 with `error` saying why.
[[nodiscard]] int feed_build(const FeedBuildOptions &options, Progress &progress,
                             const BuildNote &note, std::string &error);

// The check feed_build runs on its output, reading it back the way the updater will: the feed at
// feed_path must verify with the public half of `key` (publisher_check: OpenSSL's DSA verification,
// header read as the updater reads it); its entries, read on from there with the updater's entry
// reader, must be exactly `entries` in order (name, description, version, checksum, a size= line
// with the length, a serial= line with `serial`, and the index lines exactly when has_index says
// so; a sha256= line exactly when has_sha256 says so, with that digest; an expires= line with
// *expires exactly when expires is given); with ed25519_key, line 3's Ed25519 signature must
// verify with it too (OpenSSL's verification); each index, read back from out_dir with the client's
// reader, must have the listed digest and size and describe the product's size and SHA-1; and each
// out_dir/<name>.gz must be one gzip member inflating to content with that digest, chunk by chunk
// where it has an index (chunk_check; inflated on `jobs` threads, in order on one where the chunks
// refer to the bytes before them and the entry names no source, and shown on `progress` when
// given; skipped for entries whose gz_checked says so). On failure returns 0 with `error` set.
[[nodiscard]] int
check_update_directory(const std::string &feed_path, EVP_PKEY *key, const std::string &out_dir,
                       const std::vector<PublishedEntry> &entries, std::uint64_t serial,
                       std::string &error, unsigned jobs = 1, Progress *progress = nullptr,
                       EVP_PKEY *ed25519_key = nullptr, const std::int64_t *expires = nullptr);
