// The files of `veltro-feed build`: paths in its directories, outputs written under a temporary
// name and committed before they take their own, and the product files it reads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/digest.h"
#include "tools/files.h"

// An output written as `target` + temp_suffix (feed/feed.h) until it is complete: the file at
// `path` is removed when the guard goes, on every way out, unless the build got as far as keeping
// it.
struct PendingFile {
    explicit PendingFile(const std::string &target);
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    ~PendingFile();
    std::string path;
    bool keep = false;
};

// dir and name with one '/' between them.
[[nodiscard]] std::string join_path(const char *dir, std::string_view name);

// The system's text for errno.
[[nodiscard]] std::string errno_text();

// The size of the open file f in bytes; 0 when the system cannot tell.
[[nodiscard]] std::uint64_t open_file_size(std::FILE *f);

// fflush and fsync, then close: a file renamed into place must be on disk before its name is.
// Non-zero when every step succeeded; the stream is closed either way.
[[nodiscard]] int commit_and_close(File &f);

// Creates dir and any missing parents, like mkdir -p. 0 with errno set when a part cannot be made
// or is no directory.
[[nodiscard]] int ensure_directory(const char *dir);

// A product file that can be read: there, a regular file, and open to us. Else 0 with `error`
// naming the path.
[[nodiscard]] int check_source(const std::string &path, std::string &error);

// The SHA-1 of the product file at path and the length of what was digested (not of what an
// earlier look saw). Else 0 with `error` naming the path.
[[nodiscard]] int digest_source(const std::string &path, unsigned char (&digest)[sha1_bytes],
                                std::uint64_t &size, std::string &error);
