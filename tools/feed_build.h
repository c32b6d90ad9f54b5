// `veltro-feed build`: turns a directory of product files and a manifest into a directory that a
// web server can serve as the updater's /update/ directory: the signed update.txt and one
// <name>.gz per product.
#pragma once

struct FeedBuildOptions {
    const char *key_path;      // DSA private key, PEM
    const char *manifest_path; // manifest, format in manifest.h
    const char *products_dir;  // holds each product file under its feed name
    const char *out_dir;       // created when missing; existing files of the same names replaced
};

// Runs the whole build and checks its own output: the written feed verifies with the key's public
// half, reads back through the updater's line reader as the manifest's entries, and every .gz
// inflates to content with the listed digest. Nothing is written before every input has been
// checked; update.txt is replaced last, only after the check. Messages go to standard error
// (errors) and standard output (progress). Returns the exit status: 0 on success, 1 on failure.
[[nodiscard]] int feed_build(const FeedBuildOptions &options);
