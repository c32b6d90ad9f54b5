#include "tools/build/build_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "feed/chunk_index.h"
#include "feed/feed.h"
#include "tools/build/manifest.h"
#include "tools/pipeline.h"

PendingFile::PendingFile(const std::string &t, bool place)
    : target(t), path(place ? t : t + temp_suffix), in_place(place) {}

PendingFile::~PendingFile() {
    if (!keep) std::remove(path.c_str());
}

PendingFile &PendingFiles::add(const std::string &target, bool in_place) {
    const auto [at, added] = by_target_.emplace(target, files_.size());
    if (!added) return *files_[at->second];
    files_.push_back(std::make_unique<PendingFile>(target, in_place));
    return *files_.back();
}

PendingFile *PendingFiles::claim(const std::string &target) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (by_target_.count(target) != 0) return nullptr;
    return &add(target);
}

namespace {

// Threads that rename the committed files.
constexpr unsigned rename_threads = 4;

// Bytes that digest_source reads at a time.
constexpr std::size_t digest_read_bytes = std::size_t{1} << 20;

// An open file descriptor, closed when the guard goes.
struct FdGuard {
    explicit FdGuard(int f) : fd(f) {}
    FdGuard(const FdGuard &) = delete;
    FdGuard &operator=(const FdGuard &) = delete;
    ~FdGuard() {
        if (fd >= 0) close(fd);
    }
    const int fd;
};

// Every file written so far on the file system that holds `dir_fd`, on disk; or, where the
// system cannot sync a file system, each of `files` on its own.
bool sync_written(int dir_fd, const std::vector<std::unique_ptr<PendingFile>> &files,
                  std::string &failed) {
#ifdef __linux__
    if (syncfs(dir_fd) == 0) return true;
#else
    (void)dir_fd;
#endif
    for (const std::unique_ptr<PendingFile> &f : files) {
        const int fd = open(f->path.c_str(), O_RDONLY);
        const bool synced = fd >= 0 && fsync(fd) == 0;
        if (fd >= 0) close(fd);
        if (!synced) {
            failed = f->path;
            return false;
        }
    }
    return true;
}

} // namespace

int PendingFiles::commit(const char *dir, std::string &error) {
    if (files_.empty()) return 1;
    const int dir_fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (dir_fd < 0) {
        error = std::string("cannot open ") + dir + ": " + errno_text();
        return 0;
    }
    std::string failed = dir;
    bool ok = sync_written(dir_fd, files_, failed);
    if (ok) {
        std::vector<int> errors(files_.size(), 0);
        pipeline_each(files_.size(), rename_threads, [&](std::size_t i) {
            PendingFile &f = *files_[i];
            f.keep = f.in_place || std::rename(f.path.c_str(), f.target.c_str()) == 0;
            errors[i] = f.keep ? 0 : errno;
        });
        for (std::size_t i = 0; ok && i < files_.size(); ++i) {
            if (errors[i] == 0) continue;
            failed = files_[i]->target;
            errno = errors[i];
            ok = false;
        }
    }
    if (ok) {
        failed = dir;
        ok = fsync(dir_fd) == 0;
    }
    if (!ok) error = "cannot write " + failed + ": " + errno_text();
    close(dir_fd);
    files_.clear();
    by_target_.clear();
    return ok ? 1 : 0;
}

std::string join_path(const char *dir, std::string_view name) {
    std::string path(dir);
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

std::string gz_path(const char *out_dir, const std::string &name) {
    return join_path(out_dir, name + served_suffix);
}

std::string index_file_name(const unsigned char (&index_digest)[sha1_bytes]) {
    char name[chunk_index_name_size];
    chunk_index_name(index_digest, name);
    return name;
}

std::string errno_text() {
    return std::strerror(errno);
}

std::uint64_t open_file_size(std::FILE *f) {
    struct stat st {};
    return fstat(fileno(f), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

int commit_and_close(File &f) {
    const bool ok = std::fflush(f.get()) == 0 && fsync(fileno(f.get())) == 0;
    return std::fclose(f.release()) == 0 && ok;
}

int ensure_directory(const char *dir) {
    std::string path(dir);
    for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        struct stat st {};
        if (stat(part.c_str(), &st) != 0) {
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return 0;
        } else if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return 0;
        }
        if (at == std::string::npos) return 1;
    }
}

int check_source(const std::string &path, std::uint64_t &size, std::string &error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = "product file " + path + " is missing: " + errno_text();
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "product file " + path + " is not a regular file";
        return 0;
    }
    // Open to us: asked of the system without opening it (the packer opens it soon enough).
    if (faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
        error = "cannot read product file " + path + ": " + errno_text();
        return 0;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return 1;
}

int digest_source(const std::string &path, unsigned char (&digest)[sha1_bytes], std::uint64_t &size,
                  std::string &error) {
    // Read with the system's calls into a buffer of the thread's own: a game of many small
    // products costs an open, a read and a close each, and no stdio stream, whose list every
    // thread would take a lock on.
    thread_local std::vector<unsigned char> buf(digest_read_bytes);
    const FdGuard fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    Sha1 md;
    const auto failed = [&](const std::string &why) {
        error = "cannot read product file " + path + ": " + why;
        return 0;
    };
    if (fd.fd < 0) return failed(errno_text());
    if (!md.ok()) return failed("cannot start SHA-1");
    size = 0;
    for (;;) {
        const ssize_t got = read(fd.fd, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed(errno_text());
        if (got == 0) break;
        if (!md.update(buf.data(), static_cast<std::size_t>(got))) return failed("SHA-1 failed");
        size += static_cast<std::uint64_t>(got);
        // A regular file (check_source) gives less than asked only where it ends.
        if (static_cast<std::size_t>(got) < buf.size()) break;
    }
    return md.finish(digest) ? 1 : failed("SHA-1 failed");
}

std::vector<std::string> remove_unnamed_files(const char *dir, std::string_view suffix,
                                              const std::vector<std::string> &named,
                                              std::string &error) {
    std::vector<std::string> removed;
    const Dir listing(opendir(dir));
    if (!listing) {
        error = std::string("cannot read ") + dir + ": " + errno_text();
        return removed;
    }
    const std::unordered_set<std::string_view> keep(named.begin(), named.end());
    std::vector<std::string> candidates;
    while (const dirent *entry = readdir(listing.get())) {
        const std::string_view file = entry->d_name;
        if (file.size() <= suffix.size() || file.substr(file.size() - suffix.size()) != suffix)
            continue;
        const std::string name(file.substr(0, file.size() - suffix.size()));
        std::string why;
        if (!is_publishable_name(name, why) || keep.count(name) != 0) continue;
        candidates.emplace_back(file);
    }
    std::sort(candidates.begin(), candidates.end());
    for (const std::string &file : candidates) {
        const std::string path = join_path(dir, file);
        struct stat st {};
        // lstat: a link is not the publisher's file, whatever it points at.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (std::remove(path.c_str()) != 0) {
            if (error.empty()) error = "cannot remove " + path + ": " + errno_text();
            continue;
        }
        removed.push_back(file);
    }
    return removed;
}
