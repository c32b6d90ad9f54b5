// Chunking throughput against the SHA-1 pass it adds to: the client cuts a changed product that
// is already on disk into chunks and digests every chunk, where today it digests the file once.
// All three run over the same buffer; ratios.py prints the chunking pass over the SHA-1 pass.
#include "auth/auth.h"
#include "chunk/chunk.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// 64 MiB: far beyond the caches, as a product file is.
constexpr size_t buffer_bytes = size_t{64} << 20;

const std::vector<unsigned char> &product() {
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> v(buffer_bytes);
        uint64_t x = 0x9E3779B97F4A7C15u;
        for (auto &b : v) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<unsigned char>(x >> 56);
        }
        return v;
    }();
    return data;
}

void BM_chunk_sha1_pass(benchmark::State &state) {
    const auto &data = product();
    for (auto _ : state) {
        Sha1Context ctx;
        sha1_init(&ctx);
        for (size_t at = 0; at < data.size(); at += chunk_size_max)
            sha1_update(&ctx, data.data() + at, chunk_size_max);
        unsigned char digest[20];
        sha1_final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * buffer_bytes);
}

// The cut points alone.
void BM_chunk_cut(benchmark::State &state) {
    const auto &data = product();
    std::vector<size_t> ends(static_cast<size_t>(chunk_count_max(data.size())));
    for (auto _ : state) {
        const size_t n = chunk_buffer(data.data(), data.size(), ends.data());
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * buffer_bytes);
}

// What the client does: the stream fed in reads of 1 MiB, every chunk digested as it passes.
void BM_chunk_cut_sha1(benchmark::State &state) {
    const auto &data = product();
    constexpr size_t read_bytes = size_t{1} << 20;
    size_t chunks = 0;
    for (auto _ : state) {
        Chunker chunker;
        chunker_init(&chunker);
        Sha1Context ctx;
        sha1_init(&ctx);
        unsigned char digest[20];
        for (size_t at = 0; at < data.size(); at += read_bytes) {
            const unsigned char *p = data.data() + at;
            size_t left = read_bytes;
            while (left > 0) {
                int cut = 0;
                const size_t n = chunker_scan(&chunker, p, left, &cut);
                sha1_update(&ctx, p, static_cast<uint32_t>(n));
                if (cut) {
                    sha1_final(digest, &ctx);
                    benchmark::DoNotOptimize(digest);
                    sha1_init(&ctx);
                    ++chunks;
                }
                p += n;
                left -= n;
            }
        }
        sha1_final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
        ++chunks;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * buffer_bytes);
    state.counters["chunk_bytes"] =
        static_cast<double>(state.iterations()) * buffer_bytes / static_cast<double>(chunks);
}

BENCHMARK(BM_chunk_sha1_pass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_chunk_cut)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_chunk_cut_sha1)->Unit(benchmark::kMillisecond);

} // namespace
