// Multiplication and squaring: schoolbook loops below MPB_MUL_THRESHOLD digits, the Karatsuba split
// into halves from there on.
#include "bigint/bigint_internal.h"

#include <cstring>

namespace {

// One scratch block per split level; released on every exit.
struct ScratchBlock {
    mp_dig *p;
    explicit ScratchBlock(std::uint32_t n) : p(vec_alloc(n)) {
        if (p) std::memset(p, 0, n * sizeof(mp_dig));
    }
    ScratchBlock(const ScratchBlock &) = delete;
    ScratchBlock &operator=(const ScratchBlock &) = delete;
    ~ScratchBlock() { vec_free(p); }
};

// c = t1 + t3 * B^bot + t2 * B^(2 bot) over 4 bot digits: t1 and t2 hold 2 bot digits, t3 2 bot
// + 1.
void assemble(const mp_dig *t1, const mp_dig *t2, const mp_dig *t3, mp_dig *c, std::uint32_t bot) {
    std::memcpy(c, t1, 2 * bot * sizeof(mp_dig));
    mp_dig carry = vec_add(t3, c + bot, c + bot, 2 * bot + 1, 2 * bot);
    MPB_REQUIRE(carry == 0, "carry == 0");
    carry = vec_add(t2, c + 2 * bot, c + 2 * bot, 2 * bot, 2 * bot);
    MPB_REQUIRE(carry == 0, "carry == 0");
}

// Products of up to this many digits take the schoolbook kernels below (64-bit limbs on x86-64,
// deferred carries elsewhere) with their buffers on the stack: every product below the split
// threshold, and the long-by-short ones of the signature check.
constexpr std::uint32_t schoolbook_columns = 192;
static_assert(schoolbook_columns >= 2 * MPB_MUL_THRESHOLD, "every product below the split fits");

#if defined(__x86_64__) && defined(__SIZEOF_INT128__)
// On x86-64 the schoolbook runs on 64-bit limbs of four digits each, with 128-bit products: a
// sixteenth of the multiplies of the digit loops. Digits and limbs are both little-endian there, so
// a vector of digits read as bytes is already its limbs; the top limb is padded with zero digits.
__extension__ typedef unsigned __int128 limb_pair;
using limb = std::uint64_t;
constexpr std::uint32_t limb_digits = 4;
static_assert(schoolbook_columns % limb_digits == 0, "the limb buffers hold every schoolbook");
constexpr std::uint32_t operand_limbs = schoolbook_columns / limb_digits;
// Two operands of m and n digits, m + n <= schoolbook_columns, take at most
// (m + 3) / 4 + (n + 3) / 4 <= operand_limbs + 1 limbs of product.
constexpr std::uint32_t product_limbs = operand_limbs + 2;

// One limb of a digit vector in either direction; a fixed-size copy is a single move.
limb load_limb(const mp_dig *p) {
    limb x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

void store_limb(mp_dig *p, limb x) {
    std::memcpy(p, &x, sizeof x);
}

// The partial top limb digit by digit: a copy of variable size would be a library call.
std::uint32_t to_limbs(const mp_dig *a, std::uint32_t n, limb *out) {
    const std::uint32_t full = n / limb_digits, rest = n % limb_digits;
    for (std::uint32_t l = 0; l < full; ++l)
        out[l] = load_limb(a + limb_digits * l);
    if (rest == 0) return full;
    limb x = 0;
    for (std::uint32_t d = rest; d-- > 0;)
        x = x << 16 | a[limb_digits * full + d];
    out[full] = x;
    return full + 1;
}

// c[0 .. len - 1] += r, carries beyond len dropped (the product fits len digits); r's digits from
// len upward are zero.
void add_limbs(mp_dig *c, std::uint32_t len, const limb *r) {
    const std::uint32_t full = len / limb_digits, rest = len % limb_digits;
    limb carry = 0;
    for (std::uint32_t l = 0; l < full; ++l) {
        const limb_pair s = limb_pair{load_limb(c + limb_digits * l)} + r[l] + carry; // < 2^65
        store_limb(c + limb_digits * l, static_cast<limb>(s));
        carry = static_cast<limb>(s >> 64);
    }
    if (rest == 0) return;
    // r[full] holds rest digits, the rest being zero: x stays below 2^49.
    limb x = r[full] + carry;
    for (std::uint32_t d = 0; d < rest; ++d, x >>= 16) {
        x += c[limb_digits * full + d];
        c[limb_digits * full + d] = static_cast<mp_dig>(x);
    }
}

// Rows of a zero limb are skipped.
void schoolbook_kernel(const mp_dig *a, const mp_dig *b, mp_dig *c, std::uint32_t m,
                       std::uint32_t n) {
    limb al[operand_limbs], bl[operand_limbs], r[product_limbs];
    const std::uint32_t ma = to_limbs(a, m, al), nb = to_limbs(b, n, bl);
    std::memset(r, 0, (ma + nb) * sizeof r[0]);
    // Bound: (2^64 - 1)^2 + (2^64 - 1) (carry) + (2^64 - 1) (limb of r) = 2^128 - 1.
    for (std::uint32_t i = 0; i < ma; ++i) {
        const limb ai = al[i];
        if (ai == 0) continue;
        limb k = 0;
        for (std::uint32_t j = 0; j < nb; ++j) {
            const limb_pair w = limb_pair{ai} * bl[j] + r[i + j] + k;
            r[i + j] = static_cast<limb>(w);
            k = static_cast<limb>(w >> 64);
        }
        r[i + nb] = k; // rows before this one end below i + nb
    }
    add_limbs(c, m + n, r);
}

// Each cross product a[i] a[j], j > i, once; then one pass doubles the cross sum and adds the
// squares a[i]^2 at limb 2 i.
void square_kernel(const mp_dig *a, mp_dig *c, std::uint32_t size) {
    limb al[operand_limbs], r[product_limbs];
    const std::uint32_t k = to_limbs(a, size, al);
    std::memset(r, 0, 2 * k * sizeof r[0]);
    // Bound: that of schoolbook_kernel, w <= 2^128 - 1.
    for (std::uint32_t i = 0; i + 1 < k; ++i) {
        const limb ai = al[i];
        if (ai == 0) continue;
        limb carry = 0;
        for (std::uint32_t j = i + 1; j < k; ++j) {
            const limb_pair w = limb_pair{ai} * al[j] + r[i + j] + carry;
            r[i + j] = static_cast<limb>(w);
            carry = static_cast<limb>(w >> 64);
        }
        r[i + k] = carry; // rows before this one end below i + k
    }
    // Bound: the cross sum is below a^2 / 2, so doubling it moves no bit out of the top; s0 and s1
    // are each at most 2 (2^64 - 1) + 1, so the carry is 0 or 1.
    limb top = 0, carry = 0;
    for (std::uint32_t i = 0; i < k; ++i) {
        const limb_pair sq = limb_pair{al[i]} * al[i];
        const limb d0 = (r[2 * i] << 1) | top, d1 = (r[2 * i + 1] << 1) | (r[2 * i] >> 63);
        top = r[2 * i + 1] >> 63;
        const limb_pair s0 = limb_pair{d0} + static_cast<limb>(sq) + carry;
        const limb_pair s1 =
            limb_pair{d1} + static_cast<limb>(sq >> 64) + static_cast<limb>(s0 >> 64);
        r[2 * i] = static_cast<limb>(s0);
        r[2 * i + 1] = static_cast<limb>(s1);
        carry = static_cast<limb>(s1 >> 64);
    }
    add_limbs(c, 2 * size, r);
}
#else
// Digit loops for the other targets (m32, win32).

// Bound on a column sum handed to carry_columns; each kernel checks its own against it.
constexpr std::uint64_t column_limit = std::uint64_t{1} << 24;

// Writes the columns column(0 .. len - 1), each below column_limit, into c with their carries: two
// columns to a 64-bit word (the upper one shifted by 16 bits), so the carry chain takes one step
// per two digits. The product fits len digits, so the last carry is not needed.
template <class Column> void carry_columns(mp_dig *c, std::uint32_t len, Column column) {
    std::uint64_t k = 0;
    std::uint32_t s = 0;
    // Bound: with k < 2^9, a word is below 2^9 + column_limit + 2^16 column_limit < 2^41, so the
    // next k = w >> 32 is again below 2^9.
    for (; len - s >= 2; s += 2) {
        const std::uint64_t w = k + column(s) + (std::uint64_t{column(s + 1)} << 16);
        c[s] = static_cast<mp_dig>(w);
        c[s + 1] = static_cast<mp_dig>(w >> 16);
        k = w >> 32;
    }
    if (s < len) c[s] = static_cast<mp_dig>(k + column(s));
}

static_assert((schoolbook_columns + 1) * std::uint64_t{0xFFFF} < column_limit,
              "a product column fits carry_columns");

// The schoolbook product without a carry running along the rows: each digit product is split into
// its halves, added into 32-bit column sums (low half at column i + j, high half at i + j + 1), and
// one pass at the end carries the columns into c. Rows of a zero digit are skipped.
// Row by row, as in the carrying loop of vec_mul; without a carry chain the rows can vectorise. The
// digits stay 16-bit operands: a product of two zero-extended digits is what a vectoriser turns
// into 16-bit multiplies (a 32-bit operand makes it emulate 32-bit ones).
void schoolbook_kernel(const mp_dig *a, const mp_dig *b, mp_dig *c, std::uint32_t m,
                       std::uint32_t n) {
    std::uint32_t lo[schoolbook_columns], hi[schoolbook_columns];
    const std::uint32_t len = m + n;
    std::memset(lo, 0, len * sizeof lo[0]);
    std::memset(hi, 0, len * sizeof hi[0]);
    // Bound: m + n <= schoolbook_columns, so a column takes at most min(m, n) <=
    // schoolbook_columns / 2 low halves and as many high halves, each at most 0xFFFF: with a digit
    // of c, at most (schoolbook_columns + 1) * 0xFFFF, below column_limit (asserted above).
    for (std::uint32_t i = 0; i < m; ++i) {
        const mp_dig ai = a[i];
        if (ai == 0) continue;
        std::uint32_t *const row_lo = lo + i, *const row_hi = hi + i + 1;
        for (std::uint32_t j = 0; j < n; ++j) {
            const mp_wrd p = mp_wrd{ai} * b[j];
            row_lo[j] += p & 0xFFFFu;
            row_hi[j] += p >> 16;
        }
    }
    carry_columns(c, len, [&](std::uint32_t s) { return lo[s] + hi[s] + c[s]; });
}

// Largest column sum of square_kernel, from the bound at its loop.
constexpr std::uint64_t square_column_max = (4 * ((MPB_MUL_THRESHOLD + 1) / 2) + 2) * 0xFFFFull;
static_assert(square_column_max < column_limit, "a square column fits carry_columns");

// The schoolbook square with the carries deferred as in schoolbook_kernel: row i adds a[i]^2
// at column 2 i and each cross product a[i] * a[j], j > i, once; the final pass doubles the cross
// sums.
void square_kernel(const mp_dig *a, mp_dig *c, std::uint32_t size) {
    constexpr std::uint32_t columns = 2 * MPB_MUL_THRESHOLD;
    std::uint32_t lo[columns], hi[columns], sq[columns];
    const std::uint32_t len = 2 * size;
    std::memset(lo, 0, len * sizeof lo[0]);
    std::memset(hi, 0, len * sizeof hi[0]);
    std::memset(sq, 0, len * sizeof sq[0]);
    // Bound: size <= MPB_MUL_THRESHOLD, so a column takes at most (MPB_MUL_THRESHOLD + 1) / 2
    // cross low halves and as many cross high halves, each at most 0xFFFF: twice their sum, the
    // square's half and a digit of c make at most square_column_max, below column_limit.
    for (std::uint32_t i = 0; i < size; ++i) {
        const mp_dig ai = a[i]; // a digit operand, as above
        if (ai == 0) continue;
        const mp_wrd d = mp_wrd{ai} * ai;
        sq[2 * i] = d & 0xFFFFu;
        sq[2 * i + 1] = d >> 16;
        std::uint32_t *const row_lo = lo + i, *const row_hi = hi + i + 1;
        for (std::uint32_t j = i + 1; j < size; ++j) {
            const mp_wrd p = mp_wrd{ai} * a[j];
            row_lo[j] += p & 0xFFFFu;
            row_hi[j] += p >> 16;
        }
    }
    carry_columns(c, len, [&](std::uint32_t s) { return 2 * (lo[s] + hi[s]) + sq[s] + c[s]; });
}
#endif

} // namespace

bool vec_mul(const mp_dig *a, const mp_dig *b, mp_dig *c, std::uint32_t size_a,
             std::uint32_t size_b) {
    if (size_b > size_a) {
        const mp_dig *t = a;
        a = b;
        b = t;
        const std::uint32_t s = size_a;
        size_a = size_b;
        size_b = s;
    }
    const std::uint32_t m = size_a, n = size_b;
    const std::uint32_t bot = (m + 1) / 2;

    if (m < MPB_MUL_THRESHOLD || n <= bot) {
        if (m + n <= schoolbook_columns) {
            schoolbook_kernel(a, b, c, m, n);
            return true;
        }
        // Schoolbook. Bound: 0xFFFF * 0xFFFF + 0xFFFF (carry) + 0xFFFF (digit of c) = 0xFFFFFFFF.
        for (std::uint32_t i = 0; i < m; ++i) {
            const mp_wrd ai = a[i];
            if (ai == 0) continue;
            mp_wrd k = 0;
            for (std::uint32_t j = 0; j < n; ++j) {
                const mp_wrd w = ai * b[j] + k + c[i + j];
                c[i + j] = static_cast<mp_dig>(w);
                k = UPPER_HALF(w);
            }
            c[i + n] = static_cast<mp_dig>(k); // rows before this one end below i + n
        }
        return true;
    }

    // Karatsuba: a = a1 B^bot + a0, b = b1 B^bot + b0;
    // a b = a0 b0 + ((a0 + a1)(b0 + b1) - a0 b0 - a1 b1) B^bot + a1 b1 B^(2 bot).
    const std::uint32_t at = m - bot, bt = n - bot;
    ScratchBlock block(8 * bot);
    if (!block.p) return false;
    // Contiguous regions: a split sub-product may run up to two digits past its region, into the
    // next one, where it only adds zeros.
    mp_dig *t1 = block.p, *t2 = block.p + 2 * bot, *t3 = block.p + 4 * bot;
    t1[bot] = vec_add(a, a + bot, t1, bot, at);
    t2[bot] = vec_add(b, b + bot, t2, bot, bt);
    if (!vec_mul(t1, t2, t3, bot + 1, bot + 1)) return false;
    std::memset(t1, 0, 4 * bot * sizeof(mp_dig));
    if (!vec_mul(a, b, t1, bot, bot) || !vec_mul(a + bot, b + bot, t2, at, bt)) return false;
    vec_sub(t3, t1, t3, 2 * bot + 2, 2 * bot);
    vec_sub(t3, t2, t3, 2 * bot + 2, 2 * bot);
    assemble(t1, t2, t3, c, bot);
    return true;
}

bool vec_sqr(const mp_dig *a, mp_dig *c, std::uint32_t size) {
    if (size <= MPB_MUL_THRESHOLD) {
        square_kernel(a, c, size);
        return true;
    }

    // a^2 = a0^2 + 2 a0 a1 B^bot + a1^2 B^(2 bot).
    const std::uint32_t bot = (size + 1) / 2, at = size - bot;
    ScratchBlock block(8 * bot);
    if (!block.p) return false;
    mp_dig *t1 = block.p, *t2 = block.p + 2 * bot, *t3 = block.p + 4 * bot;
    if (!vec_sqr(a, t1, bot) || !vec_sqr(a + bot, t2, at) || !vec_mul(a, a + bot, t3, bot, at))
        return false;
    mp_dig top = 0; // doubling t3 in place
    std::uint32_t i = 0;
#if defined(__x86_64__) && defined(__SIZEOF_INT128__)
    for (; bot + at - i >= limb_digits; i += limb_digits) {
        const limb w = load_limb(t3 + i);
        store_limb(t3 + i, w << 1 | top);
        top = static_cast<mp_dig>(w >> 63);
    }
#endif
    for (; i < bot + at; ++i) {
        const mp_dig d = t3[i];
        t3[i] = static_cast<mp_dig>((d << 1) | top);
        top = static_cast<mp_dig>(d >> 15);
    }
    t3[bot + at] = top;
    assemble(t1, t2, t3, c, bot);
    return true;
}

namespace {

// Output area of a product: c's own vector when c is not an operand, else a fresh block adopted
// only once the product is complete, so the operands stay readable throughout.
struct ProductArea {
    mp_dig *fresh = nullptr;
    std::uint32_t fresh_alloc = 0;
    ProductArea() = default;
    ProductArea(const ProductArea &) = delete;
    ProductArea &operator=(const ProductArea &) = delete;
    ~ProductArea() { vec_free(fresh); }

    mp_dig *get(mp_bigint *c, bool c_is_operand, std::uint32_t osize) {
        if (!c_is_operand) return mpb_grow(c, osize) ? c->digits : nullptr;
        fresh_alloc = osize > MPB_DEFAULT_PREC ? osize : MPB_DEFAULT_PREC;
        fresh = vec_alloc(fresh_alloc);
        return fresh;
    }

    void adopt(mp_bigint *c) {
        if (!fresh) return;
        if (c->digits != &c->inline_digit) vec_free(c->digits);
        c->digits = fresh;
        c->alloc = fresh_alloc;
        fresh = nullptr;
    }
};

} // namespace

mp_res mpb_mul(const mp_bigint *a, const mp_bigint *b, mp_bigint *c) {
    MPB_REQUIRE(a && b && c, "a != ((void *)0) && b != ((void *)0) && c != ((void *)0)");
    if (mpb_cmp_zero(a) == 0 || mpb_cmp_zero(b) == 0) {
        mpb_zero(c);
        return MPB_OK;
    }
    const std::uint8_t sign = a->sign != b->sign ? MP_MINUS : MP_ZPOS;
    const std::uint32_t ua = a->used, ub = b->used;
    const std::uint32_t osize = vec_product_size(ua, ub);
    ProductArea area;
    mp_dig *out = area.get(c, c == a || c == b, osize);
    if (!out) return MPB_MEMORY;
    std::memset(out, 0, osize * sizeof(mp_dig));
    if (!vec_mul(a->digits, b->digits, out, ua, ub)) return MPB_MEMORY;
    area.adopt(c);
    c->used = osize;
    mpb_trim(c);
    c->sign = sign;
    return MPB_OK;
}

mp_res mpb_sqr(const mp_bigint *a, mp_bigint *c) {
    MPB_REQUIRE(a && c, "a != ((void *)0) && c != ((void *)0)");
    const std::uint32_t ua = a->used;
    const std::uint32_t osize = vec_product_size(ua, ua);
    ProductArea area;
    mp_dig *out = area.get(c, c == a, osize);
    if (!out) return MPB_MEMORY;
    std::memset(out, 0, osize * sizeof(mp_dig));
    if (!vec_sqr(a->digits, out, ua)) return MPB_MEMORY;
    area.adopt(c);
    c->used = osize;
    mpb_trim(c);
    c->sign = MP_ZPOS;
    return MPB_OK;
}

mp_res mpb_mul_value(const mp_bigint *a, std::int32_t v, mp_bigint *c) {
    mp_bigint view;
    mp_dig d[2];
    (void)mpb_view_value(&view, v, d);
    return mpb_mul(a, &view, c);
}
