/*
 * Moves bytes between files and memory in two styles. The string functions go through stdio, take
 * "-" for a standard stream and describe a failure in a message; the rest work on descriptors and
 * give no message. A partial transfer is not an error in the descriptor loops, which go on from
 * where it stopped. read_ahead keeps its own file offset on top of read_at, and write_whole_file
 * passes its finished range to start_writeback while the descriptor is still open.
 */
#include "tools/files.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

namespace {
// Files are opened as bytes, where the system has another mode.
#ifdef _WIN32
constexpr int binary_flag = O_BINARY;
#else
// Zero adds nothing when it is or-ed into the open flags, so the callers need no condition of
// their own.
constexpr int binary_flag = 0;
#endif
} // namespace

bool read_file(const std::string &path, std::string &data, std::string &error) {
    // Stays empty for "-", so that returning closes only a file opened here and never stdin.
    File owned;
    std::FILE *in = stdin;
    if (path != "-") {
        owned.reset(std::fopen(path.c_str(), "rb"));
        if (!owned) {
            error = "cannot open '" + path + "': " + std::strerror(errno);
            return false;
        }
        in = owned.get();
    }
    data.clear();
    char chunk[16384];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        data.append(chunk, got);
    // fread gives 0 both at the end and on an error; only ferror tells them apart. After an error,
    // data keeps what was read before it.
    if (std::ferror(in)) {
        error = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

bool write_file(const std::string &path, std::string_view data, std::string &error) {
    if (path == "-") {
        // The flush brings out a failure that buffering would otherwise hide until after this
        // function had returned true.
        if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() ||
            std::fflush(stdout) != 0) {
            error = std::string("cannot write to standard output: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    File out(std::fopen(path.c_str(), "wb"));
    if (!out) {
        error = "cannot create '" + path + "': " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(data.data(), 1, data.size(), out.get()) == data.size();
    // release() keeps the guard from closing the file a second time. The close result counts
    // because buffered bytes may reach the file only here.
    const bool closed = std::fclose(out.release()) == 0;
    if (!written || !closed) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

#ifdef _WIN32
// The Windows tests build these sources too; ReadFile at an offset of its own leaves the
// descriptor's position alone, as pread does, so reads on several threads do not disturb it.
bool read_at(int fd, unsigned char *to, std::size_t n, std::uint64_t offset, std::size_t &got) {
    got = 0;
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) return false;
    while (got < n) {
        const std::uint64_t at = offset + got;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        const std::size_t left = n - got;
        // ReadFile takes a 32-bit count, so a large read goes in pieces: 2.5 GiB takes calls of 1,
        // 1 and 0.5 GiB.
        const DWORD want = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD r = 0;
        if (!ReadFile(h, to + got, want, &r, &where)) return GetLastError() == ERROR_HANDLE_EOF;
        if (r == 0) break;
        got += r;
    }
    return true;
}
#else
bool read_at(int fd, unsigned char *to, std::size_t n, std::uint64_t offset, std::size_t &got) {
    got = 0;
    while (got < n) {
        const std::uint64_t at = offset + got;
        // Checked on every round, since the position grows with got; beyond this limit the cast to
        // off_t could not hold it.
        if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
        const ssize_t r = pread(fd, to + got, n - got, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return true;
}
#endif

bool read_ahead(ReadAhead &r, std::size_t want, std::size_t &got) {
    const std::size_t held = r.end - r.begin;
    std::memmove(r.buf.data(), r.buf.data() + r.begin, held);
    // Set before the read, so that a failure still leaves the held bytes valid and offset unmoved.
    // With begin 6, end 10 and 5 bytes read, the result is begin 0, end 9 and offset 5 further on.
    r.begin = 0;
    r.end = held;
    if (!read_at(r.fd, r.buf.data() + r.end, want, r.offset, got)) return false;
    r.end += got;
    r.offset += got;
    return true;
}

bool read_whole_file(const std::string &path, std::size_t expected, std::vector<unsigned char> &buf,
                     std::size_t &len) {
    const int fd = open(path.c_str(), O_RDONLY | binary_flag);
    if (fd < 0) return false;
    len = 0;
    bool ok = true;
    for (;;) {
        // With expected 100 and an empty buf, a 250-byte file grows it to 101, 202 and then 303,
        // where the read of 48 ends the loop. A larger buf is not shrunk, so len alone gives the
        // file's size.
        if (buf.size() - len < expected + 1) buf.resize(len + expected + 1);
        const ssize_t got = read(fd, buf.data() + len, buf.size() - len);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        len += static_cast<std::size_t>(got);
        // A regular file gives less than asked only where it ends.
        if (len < buf.size()) break;
    }
    // close may overwrite errno, which should still tell why the read failed.
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

bool write_whole_file(const std::string &path, const unsigned char *data, std::size_t len,
                      bool create_new) {
    const int flags = O_WRONLY | O_CREAT | binary_flag | (create_new ? O_EXCL : O_TRUNC);
    const int fd = open(path.c_str(), flags, 0666);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < len) {
        const ssize_t put = write(fd, data + done, len - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // A write that returns 0 sets no errno, so EIO is given; treating it as failure also
            // keeps the loop from spinning.
            const int saved = put < 0 ? errno : EIO;
            close(fd);
            errno = saved;
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    start_writeback(fd, 0, len);
    return close(fd) == 0;
}

void start_writeback(int fd, std::uint64_t from, std::uint64_t to) {
#ifdef __linux__
    constexpr auto off_max = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    // An empty range must stop here, because sync_file_range takes a length of 0 to mean
    // everything up to the end of the file.
    if (from >= to || to > off_max) return;
    // WRITE alone starts the writeback of the pages not yet under way and does not wait for it.
    (void)sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from),
                          SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)from;
    (void)to;
#endif
}
