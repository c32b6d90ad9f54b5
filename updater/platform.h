// The few file-system calls the client needs beyond standard C, one source per platform
// (platform_posix.cpp, platform_win32.cpp).
#pragma once

#include <cstdio>

// 1 when name is an existing directory, 0 otherwise (missing, a file, or not inspectable).
[[nodiscard]] int platform_is_directory(const char *name);

// Pushes the stream's buffered bytes to the file and the file's contents to the storage device.
// Non-zero on success; 0 when either step fails (for instance a full disk). The stream stays open.
[[nodiscard]] int platform_commit_file(FILE *f);

// Asks the system to start writing the file's contents to the storage device now, without
// waiting, so that the transfer overlaps the disk and a later platform_commit_file has little
// left to do. Only a hint: it reports nothing, and any write error shows at that commit. Bytes
// still in the stream's own buffer are left there and the stream stays as it was.
void platform_start_writeback(FILE *f);

// Gives the file `from` the name `to` in one atomic step, replacing an existing file `to`, and
// makes the change durable. At every instant `to` is either the old file or the complete new one.
// Non-zero on success; on failure both names are as they were.
[[nodiscard]] int platform_replace_file(const char *from, const char *to);
