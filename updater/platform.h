// The few file-system calls the client needs beyond standard C, one source per platform
// (platform_posix.cpp, platform_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

// A stream closed on every path out of its owner's scope. The close's result is not looked at: a
// file it guards is only read, or committed with platform_commit_file first, or removed.
struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// What platform_open_product found at a product's name.
enum class ProductOpen {
    opened,     // a regular file, now open for binary reading
    absent,     // nothing there, or no regular file (directory, FIFO, device, a link to one)
    unreadable, // a regular file that this process cannot open for reading
};

// Opens `name` for binary reading into *out when it is a regular file or a link to one; *out is
// set only for ProductOpen::opened. Never waits for a writer or a device: a FIFO is refused.
[[nodiscard]] ProductOpen platform_open_product(const char *name, FILE **out);

// Removes whatever file or link stands at `name` (never a directory, never what a link points
// to; on Windows a read-only file too, its attribute cleared first, unless the file has another
// name), then creates `name` anew as an empty file, exclusively and never through a link, and
// opens it for binary writing and reading (on POSIX of mode 0644 less the umask: no other user may
// write it). Null when the new file cannot be created that way.
[[nodiscard]] FILE *platform_create_temp(const char *name);

// Outcome of platform_lock_directory.
enum class Lock {
    taken,  // this process holds the lock until it ends
    held,   // another process holds it
    failed, // it cannot be taken; the reason is in the caller's buffer
};

// Room for the reason of a failed lock: one system message text.
inline constexpr size_t lock_reason_size = 256;

// The reason given when something other than a regular file stands at lock_file_name, on every
// platform (there is no system error for it).
inline constexpr char lock_not_regular_reason[] = "Not a regular file";

// Takes the run lock of the current directory: an exclusive lock on its file lock_file_name
// (feed/feed.h), opened for writing and created empty (mode 0600 on POSIX) when missing, never
// through a link and only when it is a regular file. The file stays, also after the run; the
// lock is held until the process ends, however it ends, and the system then drops it. On
// Lock::failed, reason holds why: lock_not_regular_reason, or the system's text for the error
// (strerror on POSIX; on Windows the system message, in English where the system has one),
// without a final period or line end. Nothing else in the process may open that file: on POSIX,
// closing any descriptor of it drops the lock.
[[nodiscard]] Lock platform_lock_directory(char (&reason)[lock_reason_size]);

// Pushes the stream's buffered bytes to the file and the file's contents to the storage device.
// Non-zero on success; 0 when either step fails (for instance a full disk). The stream stays open.
[[nodiscard]] int platform_commit_file(FILE *f);

// Asks the system to start writing the file's contents to the storage device now, without
// waiting, so that the transfer overlaps the disk and a later platform_commit_file has little
// left to do. Only a hint: it reports nothing, and any write error shows at that commit. Bytes
// still in the stream's own buffer are left there and the stream stays as it was.
void platform_start_writeback(FILE *f);

// Outcome of platform_replace_file.
enum class Replace {
    done,   // `to` is the new file
    failed, // both names as they were
    in_use, // as failed: `to` is a file another program holds so that it can be neither
            // replaced nor moved aside (Windows only)
};

// Gives the file `from` the name `to`, replacing an existing file `to`, and makes the change
// durable. `file` is `from` open, its bytes committed with platform_commit_file; it is closed on
// every path (its close adds nothing the commit did not report). The rename happens only while
// `from` still names the very file open as `file` (the same device and inode; on Windows the same
// volume and file index, compared after the close, which the move needs): a name swapped for a link
// or another file by someone else who can write the directory is never moved into place, and that
// is Replace::failed. On POSIX the new file first takes, on its descriptor, the bits 0777 of the
// file it replaces when `to` is a regular file itself (not a link to one), less the group and
// other write bits when that file is another user's; otherwise it keeps its own. Set-user-ID,
// set-group-ID and sticky bits never pass from the product, and the new file's own are cleared
// (unless it is another user's, which only root may change). At every instant `to`
// is either the old file or the complete new one, or (on Windows, while another program holds it)
// briefly absent between the two steps of the move aside: there the old file is renamed to `to` +
// moved_aside_suffix, the new one takes its name, and the old one is deleted, or left for
// platform_remove_leftovers when its holder still keeps it. The running program's own file always
// takes that way, since only renaming it is allowed.
[[nodiscard]] Replace platform_replace_file(FILE *file, const char *from, const char *to);

// As platform_replace_file, for a file of the program's own (its record): the new file keeps its
// own bits, without the group and other write bits, whatever the mode of the file it replaces.
[[nodiscard]] Replace platform_replace_record(FILE *file, const char *from, const char *to);

// The size in bytes of the open file `f` into *size; the stream's position stays. Non-zero on
// success, 0 when the system cannot tell.
[[nodiscard]] int platform_file_size(FILE *f, uint64_t *size);

// Moves the stream's position to byte `offset` of its file (beyond the end too, where a write then
// leaves a gap of zero bytes). Non-zero on success.
[[nodiscard]] int platform_seek_file(FILE *f, uint64_t offset);

// Pushes the stream's buffered bytes to the file and cuts the file to `size` bytes. Non-zero on
// success; the stream stays open, its position unspecified.
[[nodiscard]] int platform_truncate_file(FILE *f, uint64_t size);

// Opens the verified download an earlier run left at `name` for reading and writing, when it is a
// regular file of this directory with no other name (not a link, no hard link) that the user this
// process runs as owns (POSIX: the effective user ID; Windows: the owner SID is the process's user
// or the default owner of its new files) and no one else may write (POSIX: no group or other write
// bit), judged on the opened file, without following a link. Null otherwise: another user's file
// in a shared directory is never taken as ours.
[[nodiscard]] FILE *platform_open_kept_temp(const char *name);

#if defined(_WIN32)
// Whether `owner`, the owner SID (a PSID) of a file, is the running process's user, or the default
// owner its token gives the files it creates (an elevated administrator's may be the
// Administrators group). The rule platform_open_kept_temp applies to a kept download.
[[nodiscard]] bool platform_is_own_sid(void *owner);
#endif

// Whether a leftover `<name>` + moved_aside_suffix (feed/feed.h) goes back to `<name>` instead of
// being deleted: when `<name>` is missing while its download `<name>` + temp_suffix is there,
// which is what a run leaves that ended between moving the product aside and moving the verified
// file in. It is then the only copy of the product.
[[nodiscard]] constexpr bool leftover_goes_back(bool name_present, bool download_present) {
    return !name_present && download_present;
}

// Clears up the regular files of the current directory whose names end in moved_aside_suffix:
// products moved aside by an earlier run. One that leftover_goes_back names is renamed back to
// its product's name; the others are deleted, except those still held (and on Windows those
// read-only with another name, whose attributes are not ours to change).
void platform_remove_leftovers();
