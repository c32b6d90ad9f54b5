// The build's records that the build's own modules share with its callers: its options, its note
// callback and one product as published. Apart from feed_build.h so that the build's internal
// header can use them without including the build's public header back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "chunk/chunk.h"
#include "feed/feed.h"
#include "tools/build/manifest.h"
#include "tools/digest.h"

// The build's notes that do not stop it, one line each as it happens (see feed_build).
using BuildNote = std::function<void(const std::string &note)>;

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
    bool no_index = false;        // the form without chunk indexes: 1 MiB blocks, no .idx file,
                                  // no index lines
    const char *expect_key_path = nullptr; // a public key file: any other signing key is refused
    bool dry_run = false; // report what would change (standard output), write nothing
    // An Ed25519 private key (PEM): the feed carries its signature on line 3 too, and every entry
    // its product's SHA-256 (entry_sha256_key). Null for a feed of the DSA signature alone.
    const char *ed25519_key_path = nullptr;
    // Days from now to the feed's expiry, written on every entry (entry_expires_key); negative
    // for none.
    int expires_in_days = -1;
};

// The smallest product that gets a chunk index (262144 bytes, four of the chunker's average
// chunks). A smaller one is a few chunks at most, so a patch could save it less than the index's
// own request costs (docs/CHUNKS.md): its entry has no index lines, no .idx file is written, and
// the client downloads it whole.
inline constexpr std::uint64_t indexed_size_min = std::uint64_t{4} * chunk_size_average;

// Most days --expires-in takes: a feed meant to last longer needs no expiry.
inline constexpr int expires_in_days_max = 3650;

// One product as published: its manifest fields, the SHA-1 of its file and its length.
struct PublishedEntry {
    ManifestProduct product;
    unsigned char digest[sha1_bytes];
    std::uint64_t size = 0;
    bool gz_checked = false; // its .gz was checked against this digest earlier in the same run
                             // (packed and checked piece by piece, or judged current)
    // Its chunk index, when it has one: the SHA-1 of the index's bytes (which names its file,
    // chunk_index_name) and their length, as its entry's index lines carry them.
    bool has_index = false;
    unsigned char index_digest[sha1_bytes] = {};
    std::uint64_t index_size = 0;
    // Its SHA-256, when the feed carries it (entry_sha256_key).
    bool has_sha256 = false;
    unsigned char sha256[sha256_digest_bytes] = {};
    // The product file, when the check has it (a build): it gives the chunks their history, so
    // that they are inflated in parallel.
    std::string source = {};
};
