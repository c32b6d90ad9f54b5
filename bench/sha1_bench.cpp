// SHA-1 throughput per update size: ours (the transform the program picks, and the portable one
// forced) against OpenSSL's EVP SHA-1 on the same buffer.
#include "auth/auth.h"
#include "auth/sha1_internal.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace {

// The seed is fixed, so each call with the same n returns the same bytes and the compared sides
// digest equal input. The top byte of x is taken because the low bits of such a generator repeat
// quickly; the lowest one merely alternates.
std::vector<unsigned char> filled(size_t n) {
    std::vector<unsigned char> v(n);
    uint32_t x = 0x9E3779B9u;
    for (auto &b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
    }
    return v;
}

void run_ours(benchmark::State &state) {
    const auto data = filled(static_cast<size_t>(state.range(0)));
    Sha1Context ctx;
    sha1_init(&ctx);
    // One message runs through all passes, so sha1_init and sha1_final stay outside the timing.
    // The sizes are multiples of 64, so each update starts with no bytes waiting: 1024 bytes go as
    // one block through the context's buffer, then 15 straight from data.
    for (auto _ : state) {
        sha1_update(&ctx, data.data(), static_cast<uint32_t>(data.size()));
        benchmark::DoNotOptimize(ctx.state);
    }
    unsigned char digest[20];
    sha1_final(digest, &ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_sha1_ours(benchmark::State &state) {
    run_ours(state);
}

void BM_sha1_ours_portable(benchmark::State &state) {
    // Touch the dispatcher first so its own pick does not undo ours.
    Sha1Context warm;
    sha1_init(&warm);
    unsigned char block[64] = {};
    // A whole block is needed here: a shorter update would only be buffered, and the pointer read
    // next could still be sha1_blocks_pick.
    sha1_update(&warm, block, sizeof block);
    const Sha1Blocks picked = sha1_blocks;
    sha1_blocks = sha1_blocks_portable;
    run_ours(state);
    // The pointer is shared by the whole process, so it is put back for whatever digests next.
    sha1_blocks = picked;
}

void BM_sha1_openssl(benchmark::State &state) {
    const auto data = filled(static_cast<size_t>(state.range(0)));
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    for (auto _ : state) {
        EVP_DigestUpdate(ctx, data.data(), data.size());
        benchmark::ClobberMemory();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void sizes(benchmark::internal::Benchmark *b) {
    for (int64_t n : {64, 1024, 16384, 1048576})
        b->Arg(n);
}

BENCHMARK(BM_sha1_ours)->Apply(sizes);
BENCHMARK(BM_sha1_ours_portable)->Apply(sizes);
BENCHMARK(BM_sha1_openssl)->Apply(sizes);

} // namespace
