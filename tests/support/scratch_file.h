// A temporary file for the C++ tests, open for reading and writing and gone once closed.
#pragma once

#include <cstdio>

#ifdef _WIN32
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <io.h>
#include <process.h>
#include <string>
#include <sys/stat.h>
#endif

// std::tmpfile on Windows makes its files in the root of the drive under names that test
// processes running side by side can pick alike; there each file gets a name of its own process
// and count in the temporary folder instead, deleted by the system when it is closed.
inline std::FILE *scratch_file() {
#ifdef _WIN32
    static std::atomic<unsigned> count{0};
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("veltro-test-" + std::to_string(_getpid()) + "-" + std::to_string(count++) + ".tmp");
    const int fd =
        _open(path.string().c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY,
              _S_IREAD | _S_IWRITE);
    return fd < 0 ? nullptr : _fdopen(fd, "w+b");
#else
    return std::tmpfile();
#endif
}
