#include "platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

ProductOpen platform_open_product(const char *name, FILE **out) {
    struct stat st {};
    if (stat(name, &st) != 0) return ProductOpen::absent;
    if (!S_ISREG(st.st_mode)) return ProductOpen::absent;
    // Non-blocking, so that a FIFO put in the file's place after the stat cannot stall the open;
    // the fstat below refuses it then. Reads of a regular file ignore the flag.
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return ProductOpen::unreadable;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ProductOpen::absent;
    }
    FILE *f = fdopen(fd, "rb");
    if (f == nullptr) {
        close(fd);
        return ProductOpen::unreadable;
    }
    *out = f;
    return ProductOpen::opened;
}

FILE *platform_create_temp(const char *name) {
    // unlink takes a link itself, never its target, and refuses a directory; what it cannot
    // remove makes the exclusive create below fail.
    (void)unlink(name);
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "wb");
    if (f == nullptr) {
        close(fd);
        (void)unlink(name);
    }
    return f;
}

int platform_lock_directory() {
    // The descriptor stays open for the rest of the process: closing it would drop the lock.
    const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 1;
    if (flock(dir, LOCK_EX | LOCK_NB) == 0) return 1;
    const int err = errno;
    close(dir);
    return err == EWOULDBLOCK ? 0 : 1;
}

int platform_commit_file(FILE *f) {
    if (fflush(f) != 0) return 0;
    return fsync(fileno(f)) == 0 ? 1 : 0;
}

void platform_start_writeback(FILE *f) {
#ifdef __linux__
    // No fflush here: a failed flush drops the stream's buffer and leaves nothing for the commit
    // to report, so the few buffered bytes wait for the commit. WRITE alone neither waits nor
    // collects write errors, which therefore stay for the fsync of the commit to report.
    const int fd = fileno(f);
    const off_t end = lseek(fd, 0, SEEK_CUR);
    const long page = sysconf(_SC_PAGESIZE);
    if (end <= 0 || page <= 0) return;
    // Whole pages only: a partly filled last page would be written now and again once the next
    // bytes land in it.
    const off_t whole = end - end % page;
    if (whole > 0) (void)sync_file_range(fd, 0, whole, SYNC_FILE_RANGE_WRITE);
#else
    // Other systems have no non-blocking request to start writeback; their own flusher does it.
    (void)f;
#endif
}

namespace {

// The directory that holds `path`: the rename is only durable once its directory entry is.
std::string parent_directory(const char *path) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

} // namespace

int platform_replace_file(const char *from, const char *to) {
    if (std::rename(from, to) != 0) return 0;
    // The new name is in place either way; a directory that cannot be synced only weakens
    // durability across a power loss, so it does not turn a done replacement into a failure.
    int dir = open(parent_directory(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)fsync(dir);
        close(dir);
    }
    return 1;
}
