// The files of `veltro-feed build`: paths in its directories, outputs written under a temporary
// name and committed before they take their own, and the product files it reads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/digest.h"
#include "tools/files.h"

// An output written as `target` + temp_suffix (feed/feed.h) until it is complete, or, `in_place`,
// as `target` itself (a name that nothing names yet, so that no reader can take it for a complete
// file): the file at `path` is removed when the guard goes, on every way out, unless the build got
// as far as keeping it.
struct PendingFile {
    explicit PendingFile(const std::string &target, bool in_place = false);
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    ~PendingFile();
    std::string target;
    std::string path;
    bool in_place;
    bool keep = false;
};

// Outputs of one directory written under their temporary names (not yet synced), committed
// together: one sync of them all (syncfs of the directory's file system where the system has it,
// else an fsync of each), then each not written in place renamed onto its target (on several
// threads: no rename depends on another), then one fsync of the directory, so that the names are
// on disk too. Until then the guards remove them on every way out.
class PendingFiles {
  public:
    // The pending file for `target` (written in place when `in_place`); the same one when it is
    // already pending.
    PendingFile &add(const std::string &target, bool in_place = false);
    // The pending file for `target` when no one has claimed or added it yet, else null: of
    // several threads that would write the same file, one writes it. Safe to call from several
    // threads at once, but not beside add.
    PendingFile *claim(const std::string &target);
    // Commits every file added (see above); on failure 0 with `error` naming the file or the
    // directory, the files not yet renamed removed.
    [[nodiscard]] int commit(const char *dir, std::string &error);

  private:
    std::vector<std::unique_ptr<PendingFile>> files_;
    std::unordered_map<std::string, std::size_t> by_target_; // index into files_
    std::mutex mutex_;                                       // for claim
};

// dir and name with one '/' between them.
[[nodiscard]] std::string join_path(const char *dir, std::string_view name);

// The served .gz of the product `name` in out_dir.
[[nodiscard]] std::string gz_path(const char *out_dir, const std::string &name);

// The file name of the chunk index whose SHA-1 is `index_digest`.
[[nodiscard]] std::string index_file_name(const unsigned char (&index_digest)[sha1_bytes]);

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

// A product file that can be read: there, a regular file, and open to us; `size` is its size now.
// Else 0 with `error` naming the path.
[[nodiscard]] int check_source(const std::string &path, std::uint64_t &size, std::string &error);

// The SHA-1 of the product file at path and the length of what was digested (not of what an
// earlier look saw). Else 0 with `error` naming the path.
[[nodiscard]] int digest_source(const std::string &path, unsigned char (&digest)[sha1_bytes],
                                std::uint64_t &size, std::string &error);

// Removes from `dir` each regular file named <name><suffix> whose <name> is a publishable product
// name (is_publishable_name) that `named` does not hold: what an earlier feed published there and
// the feed now in place no longer lists. Nothing else is touched (no link, no other name). Returns
// the file names removed; `error` names the first file that could not be removed, or the
// directory when it cannot be read, and stays empty otherwise.
[[nodiscard]] std::vector<std::string> remove_unnamed_files(const char *dir,
                                                            std::string_view suffix,
                                                            const std::vector<std::string> &named,
                                                            std::string &error);
