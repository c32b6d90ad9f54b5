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

// Runs the whole build: packs every product that is not current (all in one pipeline), checks the
// output as the updater will read it, then replaces update.txt and removes what it no longer names.
// Returns
// - 1 when update.txt is in place and passed check_update_directory (a dry run: when it has printed
//   what the build would change, having written nothing);
// - 0 with `error` saying why otherwise.
// Guarantees:
// - Nothing is written before every input has been checked.
// - A product of indexed_size_min bytes or more (unless `no_index`) is cut in the chunker's chunks
//   (tools/gzip/gzip.h) and gets a chunk index (feed/chunk_index.h) under its content-derived
//   name, which its entry names; a smaller one (and every one with `no_index`) is packed in 1 MiB
//   blocks and gets none.
// - A <name>.gz already in out_dir is kept when it is current (reuse_current_gz in
//   tools/build/build_state.h says when), unless `force`.
// - Every other .gz is packed anew: under its own name, created with O_EXCL, when no file in
//   out_dir and no entry of the update.txt there names it yet (not with `force`); else into
//   <name>.gz.tmp, renamed into place. Index files are written as .tmp and renamed.
// - The .gz and index files are committed to disk together before update.txt is written; it is
//   replaced last, only after the check.
// - After that, every <name>.gz it no longer names and every index file no entry names is removed.
// - Standard output: the keys' fingerprints, a line per product, a line per .gz removed, the feed's
//   line, a line per index removed. Progress goes to `progress`.
// - `note` gets, as it happens, "warning: " and its text for a product whose content changed under
//   the same version as in the previous feed or the other way round, and for a <name>.gz that could
//   not be removed; an index file that could not be removed is noted by its error alone.
[[nodiscard]] int feed_build(const FeedBuildOptions &options, Progress &progress,
                             const BuildNote &note, std::string &error);

// The check feed_build runs on its output, reading it back the way the updater will.
// Returns
// - 1 when all of the following hold;
// - 0 with `error` saying which did not.
// Checks:
// - The feed at feed_path verifies with the public half of `key` (publisher_check: OpenSSL's DSA
//   verification, the header read as the updater reads it) and, given ed25519_key, line 3's
//   Ed25519 signature with it; it is no larger than feed_size_max.
// - Its entries, read with the updater's entry reader, are exactly `entries` in order: name,
//   description, version, checksum, size= with the length, serial= with `serial`, the index lines
//   exactly when has_index, sha256= exactly when has_sha256 (with that digest), expires= with
//   *expires exactly when expires is given.
// - Each index, read back from out_dir with the client's reader, has the listed digest and size
//   and describes the product's size and SHA-1.
// - Each out_dir/<name>.gz is one gzip member inflating to content with the listed digest, chunk
//   by chunk where it has an index (chunk_check). Skipped where gz_checked says so (just packed
//   with every piece checked, or kept as current).
// Inflating runs on `jobs` threads (in order on one where the chunks refer to the bytes before them
// and the entry names no source) and is shown on `progress` when given.
[[nodiscard]] int
check_update_directory(const std::string &feed_path, EVP_PKEY *key, const std::string &out_dir,
                       const std::vector<PublishedEntry> &entries, std::uint64_t serial,
                       std::string &error, unsigned jobs = 1, Progress *progress = nullptr,
                       EVP_PKEY *ed25519_key = nullptr, const std::int64_t *expires = nullptr);
