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

// One of our records and a GMP integer holding the same value: zero, or the value of the bytes.
struct Pair {
    mp_bigint ours;
    mpz_t gmp;

    Pair() {
        must(mpb_init(&ours));
        mpz_init(gmp);
    }
    explicit Pair(const std::vector<uint8_t> &bytes) : Pair() {
        must(mpb_read_bytes(&ours, bytes.data(), static_cast<int>(bytes.size())));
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

// The operands of one operation, built from the benchmark's argument. Ours and GMP's versions of
// an operation time the same values, so that their ratio compares like with like.
struct Product {
    Pair a, b;
    Pair c;
    explicit Product(size_t digits) : a(value_bytes(digits, 1)), b(value_bytes(digits, 2)) {}
};

struct Square {
    Pair a;
    Pair c;
    explicit Square(size_t digits) : a(value_bytes(digits, 3)) {}
};

// A 2k-digit value modulo a k-digit one: the long division's per-digit loop.
struct Remainder {
    Pair a, m;
    Pair c;
    explicit Remainder(size_t k) : a(value_bytes(2 * k, 4)), m(value_bytes(k, 5)) {}
};

// The signature check's sizes: the key's 1024-bit p and g, an exponent of the argument's bits.
struct Power {
    Pair p, g, e;
    Pair c;
    explicit Power(size_t bits)
        : p(feed_key_p, sizeof feed_key_p), g(feed_key_g, sizeof feed_key_g),
          e(value_bytes(bits / 16, 6)) {}
};

void mul_ours(Product &x) {
    must(mpb_mul(&x.a.ours, &x.b.ours, &x.c.ours));
}
void mul_gmp(Product &x) {
    mpz_mul(x.c.gmp, x.a.gmp, x.b.gmp);
}
void sqr_ours(Square &x) {
    must(mpb_sqr(&x.a.ours, &x.c.ours));
}
void sqr_gmp(Square &x) {
    mpz_mul(x.c.gmp, x.a.gmp, x.a.gmp); // GMP squares when both operands are one
}
void mod_ours(Remainder &x) {
    must(mpb_mod(&x.a.ours, &x.m.ours, &x.c.ours));
}
void mod_gmp(Remainder &x) {
    mpz_mod(x.c.gmp, x.a.gmp, x.m.gmp);
}
void powmod_ours(Power &x) {
    must(mpb_powmod(&x.g.ours, &x.e.ours, &x.p.ours, &x.c.ours));
}
void powmod_gmp(Power &x) {
    mpz_powm(x.c.gmp, x.g.gmp, x.e.gmp, x.p.gmp);
}

// Times op on the operands that the benchmark's argument gives.
template <class Operands, void (*op)(Operands &)> void timed(benchmark::State &state) {
    Operands x(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        op(x);
        benchmark::ClobberMemory();
    }
}

void digit_sizes(benchmark::internal::Benchmark *b) {
    for (int64_t n : {10, 22, 23, 64, 128})
        b->Arg(n);
}

BENCHMARK_TEMPLATE2(timed, Product, mul_ours)->Name("BM_mul_ours")->Apply(digit_sizes);
BENCHMARK_TEMPLATE2(timed, Product, mul_gmp)->Name("BM_mul_gmp")->Apply(digit_sizes);
BENCHMARK_TEMPLATE2(timed, Square, sqr_ours)->Name("BM_sqr_ours")->Apply(digit_sizes);
BENCHMARK_TEMPLATE2(timed, Square, sqr_gmp)->Name("BM_sqr_gmp")->Apply(digit_sizes);
BENCHMARK_TEMPLATE2(timed, Remainder, mod_ours)->Name("BM_mod_ours")->Arg(64);
BENCHMARK_TEMPLATE2(timed, Remainder, mod_gmp)->Name("BM_mod_gmp")->Arg(64);
BENCHMARK_TEMPLATE2(timed, Power, powmod_ours)
    ->Name("BM_powmod_ours")
    ->Arg(160)
    ->Arg(320)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE2(timed, Power, powmod_gmp)
    ->Name("BM_powmod_gmp")
    ->Arg(160)
    ->Arg(320)
    ->Unit(benchmark::kMicrosecond);

} // namespace
