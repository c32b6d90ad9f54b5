// Preloaded into the program by the end-to-end test of the order of its replacements: the calls
// go through unchanged, and each successful one is logged to the file that
// VELTRO_E2E_COMMIT_LOG names, one tab-separated line with absolute paths:
//
//     sync    PATH SIZE        fsync or fdatasync of the file or directory at PATH, SIZE bytes
//     rename  FROM TO SIZE     rename of the file FROM, SIZE bytes, to TO
//
// so the test can tell whether a file reached the disk whole before it took its new name. As a
// slow or failing disk would, on request:
//
//     VELTRO_E2E_SYNC_DELAY_MS=N      each sync of a regular file first waits N milliseconds
//     VELTRO_E2E_FAIL_SYNC=NAME       the sync of a file named NAME (its last path component)
//                                     fails with EIO, logged as "failsync PATH" when it ends,
//                                     after VELTRO_E2E_FAIL_SYNC_DELAY_MS more milliseconds
//     VELTRO_E2E_FAIL_RENAME=NAME     the rename of a file named NAME fails with EIO, logged as
//                                     "failrename FROM"
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A log line holds two paths and a size.
constexpr size_t line_max = 2 * PATH_MAX + 64;

template <typename F> F next_function(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void append_line(const char *line) {
    const char *log = std::getenv("VELTRO_E2E_COMMIT_LOG");
    if (log == nullptr) return;
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write per line: O_APPEND keeps lines whole.
    (void)!write(fd, line, std::strlen(line));
    close(fd);
}

void absolute(const char *path, char *out, size_t size) {
    char cwd[PATH_MAX];
    if (path[0] == '/' || getcwd(cwd, sizeof cwd) == nullptr)
        std::snprintf(out, size, "%s", path);
    else
        std::snprintf(out, size, "%s/%s", cwd, path);
}

void log_sync(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const ssize_t n = readlink(link, path, sizeof path - 1);
    path[n < 0 ? 0 : n] = '\0';
    struct stat st {};
    const long long size = fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    char line[line_max];
    std::snprintf(line, sizeof line, "sync\t%s\t%lld\n", path, size);
    append_line(line);
}

// Whether the last component of `path` is the name the variable `var` gives.
bool named_by(const char *var, const char *path) {
    const char *name = std::getenv(var);
    if (name == nullptr) return false;
    const char *slash = std::strrchr(path, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

void log_failure(const char *kind, const char *path) {
    char line[line_max];
    std::snprintf(line, sizeof line, "%s\t%s\n", kind, path);
    append_line(line);
}

int logged_sync(int (*sync)(int), int fd) {
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (const char *delay = std::getenv("VELTRO_E2E_SYNC_DELAY_MS"))
        if (regular) usleep(1000 * static_cast<useconds_t>(std::atoi(delay)));
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const ssize_t n = readlink(link, path, sizeof path - 1);
    path[n < 0 ? 0 : n] = '\0';
    if (regular && named_by("VELTRO_E2E_FAIL_SYNC", path)) {
        if (const char *delay = std::getenv("VELTRO_E2E_FAIL_SYNC_DELAY_MS"))
            usleep(1000 * static_cast<useconds_t>(std::atoi(delay)));
        log_failure("failsync", path);
        errno = EIO;
        return -1;
    }
    const int rc = sync(fd);
    const int saved = errno;
    if (rc == 0) log_sync(fd);
    errno = saved;
    return rc;
}

} // namespace

extern "C" int fsync(int fd) {
    static const auto next = next_function<int (*)(int)>("fsync");
    return logged_sync(next, fd);
}

extern "C" int fdatasync(int fd) {
    static const auto next = next_function<int (*)(int)>("fdatasync");
    return logged_sync(next, fd);
}

extern "C" int rename(const char *from, const char *to) {
    static const auto next = next_function<int (*)(const char *, const char *)>("rename");
    struct stat st {};
    const long long size = lstat(from, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    char from_path[PATH_MAX], to_path[PATH_MAX];
    absolute(from, from_path, sizeof from_path);
    absolute(to, to_path, sizeof to_path);
    if (named_by("VELTRO_E2E_FAIL_RENAME", from_path)) {
        log_failure("failrename", from_path);
        errno = EIO;
        return -1;
    }
    const int rc = next(from, to);
    const int saved = errno;
    if (rc == 0) {
        char line[line_max];
        std::snprintf(line, sizeof line, "rename\t%s\t%s\t%lld\n", from_path, to_path, size);
        append_line(line);
    }
    errno = saved;
    return rc;
}
