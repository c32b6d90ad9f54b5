// Integer products, squares, remainders and modular powers: ours against GMP on the same values.
#include "auth/feed_key.h"
#include "bigint/bigint.h"

#include <benchmark/benchmark.h>
#include <gmp.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Big-endian bytes of an n-digit value whose top digit is non-zero.
std::vector<uint8_t> value_bytes(size_t digits, uint32_t seed) {
    std::vector<uint8_t> v(2 * digits);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    v[0] |= 0x80;
    return v;
}

void must(mp_res res) {
    if (res != MPB_OK) std::abort();
}

// One of our records and a GMP integer holding the same value.
struct Pair {
    mp_bigint ours;
    mpz_t gmp;

    explicit Pair(const std::vector<uint8_t> &bytes) {
        must(mpb_init(&ours));
        must(mpb_read_bytes(&ours, bytes.data(), static_cast<int>(bytes.size())));
        mpz_init(gmp);
        mpz_import(gmp, bytes.size(), 1, 1, 1, 0, bytes.data());
    }
    Pair(const uint8_t *bytes, size_t n) : Pair(std::vector<uint8_t>(bytes, bytes + n)) {}
    ~Pair() {
        mpb_clear(&ours);
        mpz_clear(gmp);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
};

struct Out {
    mp_bigint ours;
    mpz_t gmp;
    Out() {
        must(mpb_init(&ours));
        mpz_init(gmp);
    }
    ~Out() {
        mpb_clear(&ours);
        mpz_clear(gmp);
    }
    Out(const Out &) = delete;
    Out &operator=(const Out &) = delete;
};

void BM_mul_ours(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    Pair a(value_bytes(n, 1)), b(value_bytes(n, 2));
    Out c;
    for (auto _ : state) {
        must(mpb_mul(&a.ours, &b.ours, &c.ours));
        benchmark::ClobberMemory();
    }
}

void BM_mul_gmp(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    Pair a(value_bytes(n, 1)), b(value_bytes(n, 2));
    Out c;
    for (auto _ : state) {
        mpz_mul(c.gmp, a.gmp, b.gmp);
        benchmark::ClobberMemory();
    }
}

void BM_sqr_ours(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    Pair a(value_bytes(n, 3));
    Out c;
    for (auto _ : state) {
        must(mpb_sqr(&a.ours, &c.ours));
        benchmark::ClobberMemory();
    }
}

void BM_sqr_gmp(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    Pair a(value_bytes(n, 3));
    Out c;
    for (auto _ : state) {
        mpz_mul(c.gmp, a.gmp, a.gmp); // GMP squares when both operands are one
        benchmark::ClobberMemory();
    }
}

// A 2k-digit value modulo a k-digit one: the long division's per-digit loop.
void BM_mod_ours(benchmark::State &state) {
    const auto k = static_cast<size_t>(state.range(0));
    Pair a(value_bytes(2 * k, 4)), m(value_bytes(k, 5));
    Out c;
    for (auto _ : state) {
        must(mpb_mod(&a.ours, &m.ours, &c.ours));
        benchmark::ClobberMemory();
    }
}

void BM_mod_gmp(benchmark::State &state) {
    const auto k = static_cast<size_t>(state.range(0));
    Pair a(value_bytes(2 * k, 4)), m(value_bytes(k, 5));
    Out c;
    for (auto _ : state) {
        mpz_mod(c.gmp, a.gmp, m.gmp);
        benchmark::ClobberMemory();
    }
}

// The signature check's sizes: the key's 1024-bit p and g, exponents of 160 and 320 bits.
void BM_powmod_ours(benchmark::State &state) {
    Pair p(feed_key_p, sizeof feed_key_p), g(feed_key_g, sizeof feed_key_g);
    Pair e(value_bytes(static_cast<size_t>(state.range(0)) / 16, 6));
    Out c;
    for (auto _ : state) {
        must(mpb_powmod(&g.ours, &e.ours, &p.ours, &c.ours));
        benchmark::ClobberMemory();
    }
}

void BM_powmod_gmp(benchmark::State &state) {
    Pair p(feed_key_p, sizeof feed_key_p), g(feed_key_g, sizeof feed_key_g);
    Pair e(value_bytes(static_cast<size_t>(state.range(0)) / 16, 6));
    Out c;
    for (auto _ : state) {
        mpz_powm(c.gmp, g.gmp, e.gmp, p.gmp);
        benchmark::ClobberMemory();
    }
}

void digit_sizes(benchmark::internal::Benchmark *b) {
    for (int64_t n : {10, 22, 23, 64, 128})
        b->Arg(n);
}

BENCHMARK(BM_mul_ours)->Apply(digit_sizes);
BENCHMARK(BM_mul_gmp)->Apply(digit_sizes);
BENCHMARK(BM_sqr_ours)->Apply(digit_sizes);
BENCHMARK(BM_sqr_gmp)->Apply(digit_sizes);
BENCHMARK(BM_mod_ours)->Arg(64);
BENCHMARK(BM_mod_gmp)->Arg(64);
BENCHMARK(BM_powmod_ours)->Arg(160)->Arg(320)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_powmod_gmp)->Arg(160)->Arg(320)->Unit(benchmark::kMicrosecond);

} // namespace
