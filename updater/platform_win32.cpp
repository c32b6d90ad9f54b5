#include "platform.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>

int platform_is_directory(const char *name) {
    const DWORD attributes = GetFileAttributesA(name);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
               ? 1
               : 0;
}

int platform_commit_file(FILE *f) {
    if (std::fflush(f) != 0) return 0;
    // _commit is FlushFileBuffers on the stream's OS handle.
    return _commit(_fileno(f)) == 0 ? 1 : 0;
}

void platform_start_writeback(FILE *f) {
    // Windows has no request to start writeback without waiting for it; the cache manager's lazy
    // writer does it, and FlushFileBuffers at the commit waits for the rest.
    (void)f;
}

int platform_replace_file(const char *from, const char *to) {
    // A plain rename refuses an existing target here; MoveFileEx replaces it in one step on the
    // same volume (the temporary file always sits beside its target), and WRITE_THROUGH returns
    // only once the new directory entry is on disk.
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0 ? 1 : 0;
}
