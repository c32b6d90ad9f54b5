#include "tools/build_files.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "feed/feed.h"

PendingFile::PendingFile(const std::string &target) : path(target + temp_suffix) {}

PendingFile::~PendingFile() {
    if (!keep) std::remove(path.c_str());
}

std::string join_path(const char *dir, std::string_view name) {
    std::string path(dir);
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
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

int check_source(const std::string &path, std::string &error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = "product file " + path + " is missing: " + errno_text();
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "product file " + path + " is not a regular file";
        return 0;
    }
    if (!File(std::fopen(path.c_str(), "rb"))) {
        error = "cannot read product file " + path + ": " + errno_text();
        return 0;
    }
    return 1;
}

int digest_source(const std::string &path, unsigned char (&digest)[sha1_bytes], std::uint64_t &size,
                  std::string &error) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        error = "cannot read product file " + path + ": " + errno_text();
        return 0;
    }
    std::string why;
    if (!sha1_stream(f.get(), digest, why)) {
        error = "cannot read product file " + path + ": " + why;
        return 0;
    }
    const off_t end = ftello(f.get());
    if (end < 0) {
        error = "cannot read product file " + path + ": " + errno_text();
        return 0;
    }
    size = static_cast<std::uint64_t>(end);
    return 1;
}
