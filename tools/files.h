// Whole files and the stdio guard the publisher's code reads and writes them with.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

struct FileClose {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// Reads the whole file; "-" is standard input. On failure false with `error` naming the path.
[[nodiscard]] bool read_file(const std::string &path, std::string &data, std::string &error);

// Creates or truncates the file and writes `data`; "-" is standard output. On failure false with
// `error` naming the path.
[[nodiscard]] bool write_file(const std::string &path, std::string_view data, std::string &error);
