// Internals of the integer module: digit-vector routines, storage helpers, the scratch-record guard
// and the precondition stop. Included by the module's sources and its tests only.
//
// The routines here rely on their callers: they check no null records, and their operands are
// live, trimmed records unless stated otherwise.
#ifndef VELTRO_BIGINT_BIGINT_INTERNAL_H
#define VELTRO_BIGINT_BIGINT_INTERNAL_H

#include "bigint/bigint.h"

#include <cstdint>

// Upper 16 bits of a word: the carry that moves to the next digit.
#define UPPER_HALF(w) (static_cast<mp_wrd>(w) >> 16)

// Stops the program (every build type) with "bigint: file:line: function: Assertion `text' failed."
// on standard error; the module's only output.
[[noreturn]] void mpb_assert_fail(const char *text, const char *file, int line, const char *func);

// Precondition and consistency check. `text` is the condition as the diagnostic shows it.
#define MPB_REQUIRE(cond, text)                                                                    \
    do {                                                                                           \
        if (!(cond)) mpb_assert_fail(text, __FILE__, __LINE__, __func__);                          \
    } while (0)

// ---- Storage ---------------------------------------------------------------------------------

// Storage for n digits, uninitialised; null when it cannot be obtained (or 2n bytes overflow).
[[nodiscard]] mp_dig *vec_alloc(std::uint32_t n);
// Releases storage from vec_alloc or from mpb_grow's reallocation; null is ignored.
void vec_free(mp_dig *p);
// Magnitude of v into d, least significant first; returns the digit count (1 or 2). -2^31 gives
// 0x0000, 0x8000.
int vec_load_value(std::int32_t v, mp_dig d[2]);
// Makes the uninitialised z a read-only view of v over the caller's d (no allocation): an input
// operand only, never grown, assigned or cleared, valid as long as d. Returns the digit count.
int mpb_view_value(mp_bigint *z, std::int32_t v, mp_dig d[2]);
// Ensures alloc >= n (rounded up to even) keeping used, sign and the value; digits above used are
// unspecified. False when storage cannot be obtained, z unchanged.
[[nodiscard]] bool mpb_grow(mp_bigint *z, std::uint32_t n);
// Lowers used while it is above 1 and the top digit is zero. The sign is not touched.
void mpb_trim(mp_bigint *z);
// True when z is zero: a trimmed zero is one zero digit, whatever its sign field says.
inline bool mpb_is_zero(const mp_bigint *z) {
    return z->used == 1 && z->digits[0] == 0;
}
// Gives the trimmed z the sign, or MP_ZPOS when z is zero: zero is never negative.
inline void mpb_set_sign(mp_bigint *z, std::uint8_t sign) {
    z->sign = mpb_is_zero(z) ? MP_ZPOS : sign;
}

// ---- Digit vectors ---------------------------------------------------------------------------

// c = low max(size_a, size_b) digits of a + b; returns the carry out (0 or 1), not stored.
// c holds max(size_a, size_b) digits and may be a or b. Either size may be the larger.
[[nodiscard]] mp_dig vec_add(const mp_dig *a, const mp_dig *b, mp_dig *c, std::uint32_t size_a,
                             std::uint32_t size_b);
// c = a - b over size_a digits. size_a >= size_b and a >= b as values, both checked. c holds
// size_a digits and may be a or b.
void vec_sub(const mp_dig *a, const mp_dig *b, mp_dig *c, std::uint32_t size_a,
             std::uint32_t size_b);
// Four digits as one 64-bit word, least significant first, for loops that carry once per four
// digits instead of once per digit. Written with shifts, so the compiler makes them one load or
// store where the byte order allows, and they stay right where it does not.
inline std::uint64_t vec_load4(const mp_dig *p) {
    return std::uint64_t{p[0]} | std::uint64_t{p[1]} << 16 | std::uint64_t{p[2]} << 32 |
           std::uint64_t{p[3]} << 48;
}
inline void vec_store4(mp_dig *p, std::uint64_t w) {
    p[0] = static_cast<mp_dig>(w);
    p[1] = static_cast<mp_dig>(w >> 16);
    p[2] = static_cast<mp_dig>(w >> 32);
    p[3] = static_cast<mp_dig>(w >> 48);
}

// a against b over n digits from the top; n = 0 gives 0.
[[nodiscard]] int vec_cmp(const mp_dig *a, const mp_dig *b, std::uint32_t n);

// Adds a * b into c (sizes >= 1). c is zero over its first size_a + size_b digits and overlaps
// neither input. With m the larger and n the smaller size, c provides m + n digits when the
// schoolbook method is used and 4 * ceil(m / 2) when the split is (m >= MPB_MUL_THRESHOLD and
// n > ceil(m / 2)); digits from m + n upward are scratch. False only when a split level cannot
// get its scratch block (c is then unspecified).
[[nodiscard]] bool vec_mul(const mp_dig *a, const mp_dig *b, mp_dig *c, std::uint32_t size_a,
                           std::uint32_t size_b);
// The same for a * a: c zero over 2 * size digits, providing 2 * size digits (schoolbook) or
// 4 * ceil(size / 2) (split, size > MPB_MUL_THRESHOLD).
[[nodiscard]] bool vec_sqr(const mp_dig *a, mp_dig *c, std::uint32_t size);
// Digits to provide for c in vec_mul (size_a by size_b) or vec_sqr (size_a = size_b), split or
// not: 4 * ceil(m / 2), m the larger size, which is never below size_a + size_b.
inline std::uint32_t vec_product_size(std::uint32_t size_a, std::uint32_t size_b) {
    const std::uint32_t m = size_a > size_b ? size_a : size_b;
    return 4 * ((m + 1) / 2);
}

// ---- Powers of two on a magnitude (in place; the sign is left alone) -------------------------

// z = |z| * 2^k. False when z cannot be grown, z unchanged.
[[nodiscard]] bool mpb_shift_left(mp_bigint *z, std::uint32_t k);
// z = |z| / 2^k truncated; a zero result gets MP_ZPOS. Never fails.
void mpb_shift_right(mp_bigint *z, std::uint32_t k);
// Keeps the low k bits of |z|. The sign is left as it is, even for a zero result.
void mpb_mask_low(mp_bigint *z, std::uint32_t k);
// k when |z| is 2^k, else -1. Zero gives 0, like one.
[[nodiscard]] int mpb_pow2_exponent(const mp_bigint *z);
// Number of low zero bits of |z|; zero gives 1.
[[nodiscard]] std::uint32_t mpb_trailing_zeros(const mp_bigint *z);

// ---- Division, reduction, powers -------------------------------------------------------------

// Long division of magnitudes in place: a (dividend, > b) ends as the quotient, b (divisor, not a
// power of two) as the remainder; both signs become MP_ZPOS. a and b are distinct.
[[nodiscard]] mp_res mpb_udiv(mp_bigint *a, mp_bigint *b);
// x = x mod m for 0 <= x < 2^(32k), k the digit count of m, mu = mpb_barrett_const(m); t1 and t2
// are scratch. False only when storage cannot be obtained.
[[nodiscard]] bool mpb_barrett_reduce(mp_bigint *x, const mp_bigint *m, const mp_bigint *mu,
                                      mp_bigint *t1, mp_bigint *t2);
// c = a^e mod m for a in [0, m) and e >= 0; a is overwritten. c distinct from a, e, m and mu.
[[nodiscard]] mp_res mpb_powmod_core(mp_bigint *a, const mp_bigint *e, const mp_bigint *m,
                                     const mp_bigint *mu, mp_bigint *c);

// ---- Scratch records -------------------------------------------------------------------------

// Up to N scratch records of one operation. Initialise them in order through init*; each success
// raises the count, and the destructor clears the initialised ones in reverse order on every exit.
// Declare it as `mpb_temps<N> temps;` and name the records TEMP(0), TEMP(1), ...
template <unsigned N> struct mpb_temps {
    mp_bigint rec[N];
    unsigned count = 0;

    mpb_temps() = default;
    mpb_temps(const mpb_temps &) = delete;
    mpb_temps &operator=(const mpb_temps &) = delete;
    ~mpb_temps() {
        while (count > 0)
            mpb_clear(&rec[--count]);
    }

    [[nodiscard]] mp_res init() { return counted(mpb_init(next())); }
    [[nodiscard]] mp_res init_size(std::uint32_t prec) {
        return counted(mpb_init_size(next(), prec));
    }
    [[nodiscard]] mp_res init_copy(const mp_bigint *old) {
        return counted(mpb_init_copy(next(), old));
    }
    [[nodiscard]] mp_res init_value(std::int32_t v) { return counted(mpb_init_value(next(), v)); }

  private:
    mp_bigint *next() {
        MPB_REQUIRE(count < N, "count < N");
        return &rec[count];
    }
    mp_res counted(mp_res res) {
        if (res == MPB_OK) ++count;
        return res;
    }
};

#define TEMP(n) (&temps.rec[(n)])

#endif
