// Test helper for the Windows program: holds a file open the way a running game holds its data
// files, until its standard input ends.
//
//     holder MODE FILE    MODE: read (others may read), read-delete (others may read, rename and
//                         delete), none (no sharing at all)
//
// Prints "holding" once the file is open, so the test knows when to start the updater.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: holder read|read-delete|none FILE\n");
        return 2;
    }
    DWORD share = 0;
    if (std::strcmp(argv[1], "read") == 0)
        share = FILE_SHARE_READ;
    else if (std::strcmp(argv[1], "read-delete") == 0)
        share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    else if (std::strcmp(argv[1], "none") != 0) {
        std::fprintf(stderr, "holder: unknown mode %s\n", argv[1]);
        return 2;
    }
    HANDLE h = CreateFileA(argv[2], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::printf("cannot open %s: error %lu\n", argv[2], GetLastError());
        return 1;
    }
    std::printf("holding\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    CloseHandle(h);
    return 0;
}
