// Files as the publisher's code reads and writes them: whole, at offsets, with the stdio and
// directory guards, and the start of their writeback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>

struct FileClose {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

struct DirClose {
    void operator()(DIR *d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirClose>;

// Reads the whole file; "-" is standard input. On failure false with `error` naming the path.
[[nodiscard]] bool read_file(const std::string &path, std::string &data, std::string &error);

// Creates or truncates the file and writes `data`; "-" is standard output. On failure false with
// `error` naming the path.
[[nodiscard]] bool write_file(const std::string &path, std::string_view data, std::string &error);

// Reads up to `n` bytes of the open file `fd` at `offset` into `to`, without moving the file's
// position; `got` is less than `n` only where the file ends. False on a read error or an offset
// beyond what the platform can address.
[[nodiscard]] bool read_at(int fd, unsigned char *to, std::size_t n, std::uint64_t offset,
                           std::size_t &got);

// A file read ahead in order through a buffer: the bytes held are buf[begin, end), and `offset` is
// where in the file the next read starts.
struct ReadAhead {
    int fd;
    std::uint64_t offset;
    std::vector<unsigned char> buf;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Moves the held bytes to the front of the buffer and reads up to `want` more behind them (want
// <= buf.size() - held); `got` says how many came. False on a read error.
[[nodiscard]] bool read_ahead(ReadAhead &r, std::size_t want, std::size_t &got);

// Reads the whole file at `path` into buf[0 .. len - 1] (grown as needed, to at least `expected`
// + 1 bytes, so that a file of the size expected is read in one call, its end seen as the read
// comes back short: for regular files). False when it cannot be opened or read.
[[nodiscard]] bool read_whole_file(const std::string &path, std::size_t expected,
                                   std::vector<unsigned char> &buf, std::size_t &len);

// Writes data[0 .. len - 1] as the file `path` in one call where the system takes it, created
// (truncated when it is there, unless `create_new`: then a file already there fails with EEXIST)
// and closed, its writeback started (start_writeback). False with errno set on failure; a file
// created is left for the caller to remove.
[[nodiscard]] bool write_whole_file(const std::string &path, const unsigned char *data,
                                    std::size_t len, bool create_new);

// Asks the system to start writing the bytes in [from, to) of the open file `fd` to disk, without
// waiting for it, so that a later fsync has little left to do. Errors are left for that fsync to
// report. Does nothing where the system has no such request.
void start_writeback(int fd, std::uint64_t from, std::uint64_t to);
