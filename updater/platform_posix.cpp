#include "platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int platform_is_directory(const char *name) {
    struct stat st {};
    return stat(name, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int platform_commit_file(FILE *f) {
    if (fflush(f) != 0) return 0;
    return fsync(fileno(f)) == 0 ? 1 : 0;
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
