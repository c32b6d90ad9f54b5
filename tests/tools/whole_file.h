// Whole files as strings, for the publisher's tests: on disk by path, and in temporary streams.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "tools/files.h"

inline std::string slurp(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const std::filesystem::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A temporary file holding `bytes`, positioned at its start.
inline File file_with(const std::string &bytes) {
    File f(std::tmpfile());
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f.get()), bytes.size());
    std::rewind(f.get());
    return f;
}

// Everything `f` holds, read from its start.
inline std::string contents(std::FILE *f) {
    std::rewind(f);
    std::string out;
    char piece[4096];
    std::size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, f)) > 0)
        out.append(piece, n);
    return out;
}

// The SHA-1 of `bytes`, as 20 raw bytes.
inline std::string sha1_of(const std::string &bytes) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), d);
    return std::string(reinterpret_cast<char *>(d), sizeof d);
}
