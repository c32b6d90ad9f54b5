// Products and squares: schoolbook and the split, around the thresholds, in every aliasing form.
#include "alloc_fail.h"
#include "gmp_oracle.h"

#include "bigint/bigint_internal.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

const mpz_class B = mpz_class(1) << 16;

mpz_class all_ones(unsigned digits) {
    return (mpz_class(1) << (16 * digits)) - 1;
}

mpz_class product(const mpz_class &x, const mpz_class &y) {
    return x * y;
}

TEST(Mul, Table) {
    struct Row {
        const char *name;
        mpz_class a, b;
    };
    const Row rows[] = {
        {"largest digit product", 0xFFFF, 0xFFFF},
        {"negative times positive", -3, 5},
        {"two negatives", -3, -5},
        {"zero times negative", 0, -5},
        {"negative times zero", -(B * B), 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        expect_binary_forms(mpb_mul, product, row.a, row.b, 12345);
    }
    for (const mpz_class &a : {mpz_class(-7), mpz_class(0xFFFF), mpz_class(0)}) {
        SCOPED_TRACE(hex(a));
        expect_unary_forms(
            mpb_sqr, [](const mpz_class &x) { return mpz_class(x * x); }, a, -1);
    }
    Rec neg(-7), out(5);
    ASSERT_EQ(mpb_sqr(&neg, &out), MPB_OK);
    EXPECT_TRUE(equals(&out, 49));
    Rec big(-(B * B * 3 + 1));
    ASSERT_EQ(mpb_mul_value(&big, INT32_MIN, &big), MPB_OK);
    EXPECT_TRUE(equals(&big, (B * B * 3 + 1) * mpz_class(1u << 31)));
}

TEST(Mul, OutputCapacity) {
    {
        Rec a(3), b(0xFFFF), c;
        ASSERT_EQ(mpb_mul(&a, &b, &c), MPB_OK);
        EXPECT_EQ(c.alloc, 4u) << "two one-digit values into a fresh record";
        EXPECT_TRUE(equals(&c, 3 * 0xFFFF));
    }
    struct Row {
        unsigned digits, alloc;
    };
    constexpr Row rows[] = {{1, 8}, {2, 8}, {5, 12}, {23, 48}, {64, 128}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.digits << " digits squared in place");
        const mpz_class v = all_ones(row.digits);
        Rec a(v);
        const long live = alloc_live();
        const bool had_heap = a.digits != &a.inline_digit;
        ASSERT_EQ(mpb_mul(&a, &a, &a), MPB_OK);
        EXPECT_TRUE(equals(&a, v * v));
        EXPECT_EQ(a.alloc, row.alloc);
        EXPECT_EQ(alloc_live(), live + (had_heap ? 0 : 1)) << "the old vector is released";
    }
    // A distinct output that is already large enough is reused without allocating.
    Rec a(all_ones(30)), b(all_ones(30)), c(all_ones(60)); // holds 4 * ceil(30 / 2) digits
    const long live = alloc_live();
    const mp_dig *storage = c.digits;
    ASSERT_EQ(mpb_mul(&a, &b, &c), MPB_OK);
    EXPECT_EQ(alloc_live(), live);
    EXPECT_EQ(c.digits, storage);
}

// Sizes on both sides of the split thresholds (products split from 22 digits when the shorter
// operand reaches past half of the longer; squares from 23), two-level splits with odd halves, and
// the signature check's shapes (10 x 10, 64 x 64, 64 x 10), and long-by-short products on both
// sides of the 192 columns up to which the schoolbook defers its carries.
TEST(MulDifferential, ThresholdShapesAllOnesAndRandom) {
    struct Shape {
        unsigned m, n;
    };
    constexpr Shape shapes[] = {{21, 21}, {22, 11}, {22, 12},  {22, 22},   {23, 23},   {23, 12},
                                {44, 23}, {45, 45}, {46, 46},  {47, 46},   {10, 10},   {64, 64},
                                {64, 10}, {64, 33}, {65, 64},  {200, 200}, {200, 101}, {200, 100},
                                {93, 47}, {1, 200}, {128, 64}, {129, 64},  {191, 1},   {192, 1}};
    constexpr std::uint64_t seed = 0x5eed0101;
    OperandGen gen(seed);
    for (const Shape &s : shapes) {
        for (int variant = 0; variant < 6; ++variant) {
            const mpz_class a = variant == 0 ? all_ones(s.m) : gen.operand(s.m);
            const mpz_class b = variant == 0 ? all_ones(s.n) : gen.operand(s.n);
            SCOPED_TRACE(testing::Message() << "seed " << seed << " " << s.m << " x " << s.n
                                            << " variant " << variant);
            expect_binary_forms(mpb_mul, product, a, b, gen.operand());
            expect_unary_forms(
                mpb_sqr, [](const mpz_class &x) { return mpz_class(x * x); }, a, gen.operand());
        }
    }
    for (unsigned n : {21u, 22u, 23u, 24u, 44u, 45u, 46u, 47u, 64u, 65u, 200u}) {
        SCOPED_TRACE(testing::Message() << "square of " << n << " all-ones digits");
        expect_unary_forms(
            mpb_sqr, [](const mpz_class &x) { return mpz_class(x * x); }, all_ones(n), 0);
    }
}

// All-ones operands with a run of four zero digits, on four-digit boundaries and off them, at
// every length modulo 4 up to past the split: the products work on four-digit words, skip the
// zero ones and pad the top one.
TEST(MulDifferential, ZeroDigitRuns) {
    const auto with_zero_run = [](unsigned digits, unsigned start) {
        std::vector<mp_dig> d(digits, 0xFFFF);
        for (unsigned i = start; i < start + 4 && i < digits; ++i)
            d[i] = 0;
        if (d.back() == 0) d.back() = 1;
        mpz_class v;
        mpz_import(v.get_mpz_t(), digits, -1, sizeof(mp_dig), 0, 0, d.data());
        return v;
    };
    const auto square = [](const mpz_class &x) { return mpz_class(x * x); };
    for (unsigned m = 1; m <= 26; ++m) {
        for (unsigned start = 0; start < m; start += 3) {
            SCOPED_TRACE(testing::Message() << m << " digits, zero from digit " << start);
            const mpz_class a = with_zero_run(m, start);
            for (unsigned n : {1u, (m + 1) / 2, m})
                expect_binary_forms(mpb_mul, product, a, with_zero_run(n, (start + 5) % n), 1);
            expect_unary_forms(mpb_sqr, square, a, 1);
            if (HasFailure()) return;
        }
    }
}

TEST(MulDifferential, RandomOperands) {
    constexpr std::uint64_t seed = 0x5eed0102;
    OperandGen gen(seed);
    for (int i = 0; i < 2500; ++i) {
        const mpz_class a = gen.operand(),
                        b = gen.coin() ? gen.operand() : gen.operand(gen.below(6) + 1);
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << " case " << i << " a " << hex(a) << " b " << hex(b));
        expect_binary_forms(mpb_mul, product, a, b, gen.operand());
        if (i % 2 == 0)
            expect_unary_forms(
                mpb_sqr, [](const mpz_class &x) { return mpz_class(x * x); }, a, gen.operand());
        Rec ra(a);
        const std::int32_t v = static_cast<std::int32_t>(gen.rng());
        ASSERT_EQ(mpb_mul_value(&ra, v, &ra), MPB_OK);
        EXPECT_TRUE(equals(&ra, a * mpz_class(static_cast<long>(v))));
        if (HasFailure()) return;
    }
}

// Callers may hand the digit routines an output whose digits above m + n hold anything: only the
// first m + n digits need to be zero.
TEST(MulDifferential, VectorRoutinesIgnoreScratchAboveTheProduct) {
    constexpr std::uint64_t seed = 0x5eed0103;
    OperandGen gen(seed);
    for (int i = 0; i < 300; ++i) {
        const std::uint32_t m = 22 + gen.below(60), n = (m + 1) / 2 + 1 + gen.below(m / 2);
        const mpz_class a = gen.magnitude(m), b = gen.magnitude(n);
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << " case " << i << " " << m << " x " << n);
        Rec ra(a), rb(b);
        std::vector<mp_dig> c(4 * ((m + 1) / 2) + 2, 0xA5A5);
        std::fill(c.begin(), c.begin() + m + n, 0);
        ASSERT_TRUE(vec_mul(ra.digits, rb.digits, c.data(), m, n));
        mpz_class got;
        mpz_import(got.get_mpz_t(), m + n, -1, sizeof(mp_dig), 0, 0, c.data());
        EXPECT_EQ(got, a * b);
        EXPECT_EQ(c.back(), 0xA5A5) << "wrote past the documented area";

        std::vector<mp_dig> s(4 * ((m + 1) / 2) + 2, 0x5A5A);
        std::fill(s.begin(), s.begin() + 2 * m, 0);
        ASSERT_TRUE(vec_sqr(ra.digits, s.data(), m));
        mpz_import(got.get_mpz_t(), 2 * m, -1, sizeof(mp_dig), 0, 0, s.data());
        EXPECT_EQ(got, a * a);
        if (HasFailure()) return;
    }
}

TEST(MulMemory, SweepProductsAndSquares) {
    const mpz_class a = -all_ones(64), b = all_ones(64) - 12345, small = 7;
    const auto is = [](int index, const mpz_class &want) {
        return [=](const mp_bigint *r) { EXPECT_TRUE(equals(&r[index], want)); };
    };
    // 64 x 64 digits splits at two levels: one scratch block per level and product.
    EXPECT_GE(oom_sweep(
                  {a, b, 0}, {0, 1}, [](mp_bigint *r) { return mpb_mul(&r[0], &r[1], &r[2]); },
                  is(2, a * b)),
              5);
    // An operand as output: a failure leaves it unchanged.
    EXPECT_GE(oom_sweep(
                  {a, b}, {0, 1}, [](mp_bigint *r) { return mpb_mul(&r[0], &r[1], &r[0]); },
                  is(0, a * b)),
              5);
    EXPECT_GE(
        oom_sweep(
            {a}, {0}, [](mp_bigint *r) { return mpb_mul(&r[0], &r[0], &r[0]); }, is(0, a * a)),
        5);
    EXPECT_GE(oom_sweep(
                  {a}, {0}, [](mp_bigint *r) { return mpb_sqr(&r[0], &r[0]); }, is(0, a * a)),
              4);
    EXPECT_GE(oom_sweep(
                  {a, 0}, {0}, [](mp_bigint *r) { return mpb_sqr(&r[0], &r[1]); }, is(1, a * a)),
              4);
    EXPECT_EQ(oom_sweep(
                  {small, small}, {0},
                  [](mp_bigint *r) { return mpb_mul_value(&r[0], 1 << 30, &r[1]); },
                  is(1, small * (1 << 30))),
              1);
}

} // namespace
