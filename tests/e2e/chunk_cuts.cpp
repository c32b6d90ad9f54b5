// Prints the end offset of every chunk of a file as the client's chunker cuts it, one decimal
// number a line: the e2e server's chunked `.gz` and index writer takes its cut points from here,
// so the tests have no chunker of their own.
#include "chunk/chunk.h"

#include <cstdio>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    FILE *f = std::fopen(argv[1], "rb");
    if (f == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<unsigned char> data;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    std::vector<size_t> ends(static_cast<size_t>(chunk_count_max(data.size())));
    const size_t count = chunk_buffer(data.data(), data.size(), ends.data());
    for (size_t i = 0; i < count; ++i)
        std::printf("%llu\n", static_cast<unsigned long long>(ends[i]));
    return 0;
}
