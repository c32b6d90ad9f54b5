// `veltro-feed build`: turns a directory of product files and a manifest into a directory that a
// web server can serve as the updater's /update/ directory: the signed update.txt and one
// <name>.gz per product.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "tools/digest.h"
#include "tools/manifest.h"
#include "tools/progress.h"

struct FeedBuildOptions {
    const char *key_path;      // DSA private key, PEM
    const char *manifest_path; // manifest, format in manifest.h
    const char *products_dir;  // holds each product file under its feed name
    const char *out_dir;       // created (with its parents) when missing; files of the same names
                               // are replaced
    const char *serial = nullptr; // the feed's serial in decimal, or null for the default: the UTC
                                  // time as YYYYMMDDHHMMSS, raised to one more than the serial of
                                  // an update.txt already in out_dir; a lower one is refused, and
                                  // the same one unless the signed body is the same too
    unsigned jobs = 0;            // compression and check threads; 0: one per core
    bool force = false;           // compress every product even when its .gz is current
    bool quiet = false;           // no progress on standard error
};

// Runs the whole build and checks its own output. A <name>.gz that out_dir already holds and that
// inflates, as one gzip member, to the product's content is kept as it is (unless `force`); every
// other one is compressed anew into a temporary file and moved into place. Then the written feed
// verifies with the key's public half, reads back through the updater's line reader as the
// manifest's entries, and every .gz inflates to content with the listed digest. Nothing is written
// before every input has been checked; update.txt is replaced last, only after the check. Errors
// and progress go to standard error, the summary (a line per product, then one for the feed) to
// standard output. Returns the exit status: 0 on success, 1 on failure.
[[nodiscard]] int feed_build(const FeedBuildOptions &options);

// One product as published: its manifest fields, the SHA-1 of its file and its length.
struct PublishedEntry {
    ManifestProduct product;
    unsigned char digest[sha1_bytes];
    std::uint64_t size = 0;
    bool gz_checked = false; // its .gz was inflated to this digest earlier in the same run
};

// The check feed_build runs on its output, reading it back the way the updater will: the feed at
// feed_path must verify with the public half of `key` (feedsign_check: OpenSSL's DSA verification,
// header read as the updater reads it); its entries, read on from there with the updater's entry
// reader, must be exactly `entries` in order (name, description, version, checksum, a size= line
// with the length, a serial= line with `serial`); and each out_dir/<name>.gz must be one gzip
// member inflating to content with that digest (inflated on `jobs` threads, and shown on `progress`
// when given; skipped for entries whose gz_checked says so). On failure returns 0 with `error` set.
[[nodiscard]] int check_update_directory(const std::string &feed_path, EVP_PKEY *key,
                                         const std::string &out_dir,
                                         const std::vector<PublishedEntry> &entries,
                                         std::uint64_t serial, std::string &error,
                                         unsigned jobs = 1, Progress *progress = nullptr);
