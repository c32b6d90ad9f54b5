// `veltro-feed build`: turns a directory of product files and a manifest into a directory that a
// web server can serve as the updater's /update/ directory: the signed update.txt and one
// <name>.gz per product.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "tools/gzip_pack.h"
#include "tools/manifest.h"

struct FeedBuildOptions {
    const char *key_path;      // DSA private key, PEM
    const char *manifest_path; // manifest, format in manifest.h
    const char *products_dir;  // holds each product file under its feed name
    const char *out_dir;       // created (with its parents) when missing; files of the same names
                               // are replaced
    const char *serial;        // the feed's serial in decimal, or null for the default: the UTC
                               // time as YYYYMMDDHHMMSS, raised to one more than the serial of an
                               // update.txt already in out_dir; a lower one is refused
};

// Runs the whole build and checks its own output: the written feed verifies with the key's public
// half, reads back through the updater's line reader as the manifest's entries, and every .gz
// inflates to content with the listed digest. Nothing is written before every input has been
// checked; update.txt is replaced last, only after the check. Messages go to standard error
// (errors) and standard output (progress). Returns the exit status: 0 on success, 1 on failure.
[[nodiscard]] int feed_build(const FeedBuildOptions &options);

// One product as published: its manifest fields, the SHA-1 of its file and its length.
struct PublishedEntry {
    ManifestProduct product;
    unsigned char digest[sha1_bytes];
    std::uint64_t size;
};

// The check feed_build runs on its output, reading it back the way the updater will: the feed at
// feed_path must verify with the public half of `key` (OpenSSL's DSA verification, header read as
// the updater reads it); its entries, taken with the updater's line reader, must be exactly
// `entries` in order (name, description, version, checksum, a size= line with the length, a
// serial= line with `serial`); and each out_dir/<name>.gz must be
// one gzip member inflating to content with that digest. On failure returns 0 with `error` set.
[[nodiscard]] int check_update_directory(const std::string &feed_path, EVP_PKEY *key,
                                         const std::string &out_dir,
                                         const std::vector<PublishedEntry> &entries,
                                         std::uint64_t serial, std::string &error);
