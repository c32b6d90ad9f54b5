// Sign, comparison, addition and subtraction, shifts and native conversions.
#include "alloc_fail.h"
#include "gmp_oracle.h"

#include "bigint/bigint_internal.h"

#include <gtest/gtest.h>

namespace {

// B - 1 is the largest value that fits one 16-bit digit and B the smallest that needs two, so rows
// built around B put a carry or a borrow exactly on the digit boundary.
const mpz_class B = mpz_class(1) << 16; // the radix

// The 1 becomes an mpz_class before the shift. A plain int shifted by 160 or 300 places, as
// callers here ask, would be undefined behaviour.
mpz_class pow2(unsigned k) {
    return mpz_class(1) << k;
}

// The record c serves both calls of a row, so the difference has to replace the sum completely,
// also where it is shorter or has the other sign.
TEST(Arith, AddSubTable) {
    struct Row {
        const char *name;
        mpz_class a, b, sum, diff;
    };
    // Most rows turn on signs and lengths. B - 1 drops from two digits to one, and 2^160 has ten
    // zero digits below its top one, so adding -1 has to borrow through all ten before the top
    // digit disappears.
    const Row rows[] = {
        {"opposite values cancel", -5, 5, 0, -10},
        {"equal values", 5, 5, 10, 0},
        {"equal negatives", -5, -5, -10, 0},
        {"carry appends a digit", 0xFFFF, 1, B, 0xFFFE},
        {"small minus larger", 3, 5, 8, -2},
        {"negative minus more negative", -3, -5, -8, 2},
        {"negative minus less negative", -5, -3, -8, -2},
        {"positive minus negative", 5, -3, 2, 8},
        {"negative minus positive", -5, 3, -2, -8},
        {"borrow trims", B, 1, B + 1, 0xFFFF},
        {"long borrow chain", pow2(160), -1, pow2(160) - 1, pow2(160) + 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Rec a(row.a), b(row.b), c;
        ASSERT_EQ(mpb_add(&a, &b, &c), MPB_OK);
        EXPECT_TRUE(equals(&c, row.sum));
        ASSERT_EQ(mpb_sub(&a, &b, &c), MPB_OK);
        EXPECT_TRUE(equals(&c, row.diff));
    }
    // All three arguments are one record, so the output overwrites digits that are still being
    // read as both inputs. The value doubles first and then cancels against itself to zero.
    Rec a(-(pow2(100) + 3));
    ASSERT_EQ(mpb_add(&a, &a, &a), MPB_OK);
    EXPECT_TRUE(equals(&a, -2 * (pow2(100) + 3)));
    ASSERT_EQ(mpb_sub(&a, &a, &a), MPB_OK);
    EXPECT_TRUE(equals(&a, 0));
}

// The results are compared for equality with -1, 0 and 1, so returning some other positive or
// negative number fails even if its sign is right.
TEST(Arith, ComparisonsReturnMinusOneZeroOne) {
    struct Row {
        const char *name;
        mpz_class a, b;
    };
    // For negatives the order of the magnitudes is reversed: -(5B + 1) is greater than -(5B + 2),
    // so mpb_cmp must give 1 while mpb_cmp_mag gives -1 for the same pair.
    const Row rows[] = {
        {"zero and zero", 0, 0},
        {"minus one and zero", -1, 0},
        {"two-digit and one-digit negatives", -(B + 1), -7},
        {"same length, top digit decides", B * 5 + 1, B * 4 + 0xFFFF},
        {"same length, low digit decides", -(B * 5 + 1), -(B * 5 + 2)},
        {"equal long", pow2(300) - 1, pow2(300) - 1},
        {"longer positive", pow2(64), 0xFFFF},
    };
    // GMP's comparisons promise just the sign of their result, not its size, so they are reduced
    // to -1, 0 or 1 before the equality test.
    const auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Rec a(row.a), b(row.b);
        EXPECT_EQ(mpb_cmp(&a, &b), sign(cmp(row.a, row.b)));
        // Swapping the arguments must flip the sign, which also runs each row with the longer
        // operand on the other side.
        EXPECT_EQ(mpb_cmp(&b, &a), sign(cmp(row.b, row.a)));
        EXPECT_EQ(mpb_cmp_mag(&a, &b), sign(mpz_cmpabs(row.a.get_mpz_t(), row.b.get_mpz_t())));
        EXPECT_EQ(mpb_cmp_zero(&a), sgn(row.a));
    }
    struct ValueRow {
        mpz_class z;
        std::int32_t v;
        int want;
    };
    // The native operand may span two digits. INT32_MIN is the delicate one: its magnitude 2^31
    // has no int32_t counterpart, so it cannot be negated in that type. B against 0xFFFF differs
    // by one but also in digit count.
    const ValueRow values[] = {
        {0, -3, 1},
        {INT32_MIN, INT32_MIN, 0},
        {pow2(40) + 1, INT32_MAX, 1},
        {-7, -7, 0},
        {-7, -6, -1},
        {-(B * 3), -7, -1},
        {5, 6, -1},
        {B, 0xFFFF, 1},
        {-1, 0, -1},
        {INT32_MAX, INT32_MAX, 0},
    };
    for (const ValueRow &row : values) {
        SCOPED_TRACE(testing::Message() << hex(row.z) << " against " << row.v);
        Rec z(row.z);
        EXPECT_EQ(mpb_cmp_value(&z, row.v), row.want);
    }
}

TEST(Arith, AbsNeg) {
    // The output starts as a five-digit number, so a result of zero has to clear old digits, not
    // just a sign.
    Rec z(0), c(pow2(70));
    ASSERT_EQ(mpb_neg(&z, &c), MPB_OK);
    EXPECT_TRUE(equals(&c, 0));
    Rec m7(-7);
    ASSERT_EQ(mpb_abs(&m7, &c), MPB_OK);
    EXPECT_TRUE(equals(&c, 7));
    // Negating in place gives 7 only if the preceding mpb_abs left its input at -7.
    ASSERT_EQ(mpb_neg(&m7, &m7), MPB_OK);
    EXPECT_TRUE(equals(&m7, 7));
}

TEST(Arith, ShiftsMasksAndPowersOfTwo) {
    struct Row {
        const char *name;
        mpz_class z;
        std::uint32_t k;
        mpz_class left, right, low;
    };
    // The expected columns are z * 2^k, z / 2^k and z mod 2^k. For 2^47 + 5, which fills three
    // digits exactly, a shift by 48 removes them all while the mask keeps them all. A count of 49
    // reaches past the top digit and must give the same right shift and mask.
    const Row rows[] = {
        {"top bit out", 0x8000, 1, B, 0x4000, 0},
        {"whole digit", 0x8000, 16, pow2(31), 0, 0x8000},
        {"zero stays zero", 0, 40, 0, 0, 0},
        {"digit and bits", B, 1, pow2(17), 0x8000, 0},
        {"by nothing", 0x1234, 0, 0x1234, 0x1234, 0},
        {"three digits by 48", pow2(47) + 5, 48, pow2(95) + pow2(48) * 5, 0, pow2(47) + 5},
        {"three digits by 49", pow2(47) + 5, 49, pow2(96) + pow2(49) * 5, 0, pow2(47) + 5},
        {"odd shift", mpz_class("0x123456789abcdef0fedcba987"), 37,
         mpz_class("0x123456789abcdef0fedcba987") << 37,
         mpz_class("0x123456789abcdef0fedcba987") >> 37,
         mpz_class("0x123456789abcdef0fedcba987") & (pow2(37) - 1)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Rec z(row.z);
        ASSERT_TRUE(mpb_shift_left(&z, row.k));
        EXPECT_TRUE(equals(&z, row.left));
        // The shifts and the mask work in place, so the record is reloaded before each one.
        // Without this the right shift would start from the shifted-left value.
        z.set(row.z);
        mpb_shift_right(&z, row.k);
        EXPECT_TRUE(equals(&z, row.right));
        z.set(row.z);
        mpb_mask_low(&z, row.k);
        EXPECT_TRUE(equals(&z, row.low));
    }
    // The magnitude has 21 bits, so a right shift by 21 leaves no bit, and the minus sign has to
    // go with the last one.
    Rec neg(-(pow2(20) + 1));
    mpb_shift_right(&neg, 21);
    EXPECT_TRUE(equals(&neg, 0)) << "a zero result of a right shift is MP_ZPOS";
    // The digits from the lowest up are 1, 1 and 2. Masking to 16 bits drops the upper two and
    // leaves -1.
    Rec masked(-(pow2(33) + 0x10001));
    mpb_mask_low(&masked, 16);
    EXPECT_TRUE(equals(&masked, -1)) << "k = 16 keeps digit 0 and the sign";
    mpb_mask_low(&masked, 0);
    // The fields are read directly to pin the stored form of zero: one digit in use, holding 0,
    // rather than no digits at all.
    EXPECT_EQ(masked.used, 1u);
    EXPECT_EQ(masked.digits[0], 0);

    struct Pow2Row {
        mpz_class z;
        int exponent;
        std::uint32_t trailing;
    };
    // The sign is ignored, so -2^100 has exponent 100, and -1 means that the magnitude is no power
    // of two. Zero yields exponent 0, just as 1 does, so a caller has to test for zero separately.
    // Its trailing-zero count is 1 here, by convention.
    const Pow2Row pow2_rows[] = {
        {B, 16, 16},     {B + 0x8000, -1, 15},   {1, 0, 0},  {0, 0, 1},
        {2 * B, 17, 17}, {-pow2(100), 100, 100}, {6, -1, 1}, {pow2(100) + pow2(99), -1, 99},
    };
    for (const Pow2Row &row : pow2_rows) {
        SCOPED_TRACE(hex(row.z));
        Rec z(row.z);
        EXPECT_EQ(mpb_pow2_exponent(&z), row.exponent);
        EXPECT_EQ(mpb_trailing_zeros(&z), row.trailing);
    }
}

TEST(Arith, DivPow2AndMulPow2) {
    struct Row {
        mpz_class a;
        int k;
        mpz_class q, r;
    };
    // Division truncates toward zero and the remainder takes the sign of a: -7 / 2 gives -3 and
    // -1, since -3 * 2 - 1 = -7. Flooring would give -4 and 1 instead.
    const Row rows[] = {
        {-7, 1, -3, -1}, {-4, 2, -1, 0}, {7, 0, 7, 0}, {-(pow2(50) + 3), 48, -4, -3}, {5, 40, 0, 5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << hex(row.a) << " / 2^" << row.k);
        // Both outputs hold unrelated values beforehand, so a zero quotient or remainder has to be
        // written out, as in 5 / 2^40.
        Rec a(row.a), q(99), r(-99);
        ASSERT_EQ(mpb_div_pow2(&a, row.k, &q, &r), MPB_OK);
        EXPECT_TRUE(equals(&q, row.q));
        EXPECT_TRUE(equals(&r, row.r));
        // The remainder replaces the dividend, so the quotient must have taken what it needs from
        // a before that. The dividend is then set again for the next form.
        ASSERT_EQ(mpb_div_pow2(&a, row.k, &q, &a), MPB_OK) << "r = a";
        EXPECT_TRUE(equals(&q, row.q));
        EXPECT_TRUE(equals(&a, row.r));
        a.set(row.a);
        // A null remainder pointer means that the caller wants the quotient alone.
        ASSERT_EQ(mpb_div_pow2(&a, row.k, &a, nullptr), MPB_OK) << "q = a without r";
        EXPECT_TRUE(equals(&a, row.q));
        a.set(row.a);
        ASSERT_EQ(mpb_mul_pow2(&a, row.k, &a), MPB_OK);
        EXPECT_TRUE(equals(&a, row.a * pow2(static_cast<unsigned>(row.k))));
    }
}

TEST(Arith, ToNativeValues) {
    struct Row {
        mpz_class z;
        mp_res res;
        std::int32_t v;
    };
    // The limits are not symmetric: -2^31 fits while 2^31 does not. Rows with MPB_RANGE carry a v
    // of 0 that is not used.
    const Row rows[] = {
        {INT32_MIN, MPB_OK, INT32_MIN}, {pow2(31), MPB_RANGE, 0}, {INT32_MAX, MPB_OK, INT32_MAX},
        {-pow2(31) - 1, MPB_RANGE, 0},  {0, MPB_OK, 0},           {-(B + 7), MPB_OK, -65543},
        {pow2(80), MPB_RANGE, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(hex(row.z));
        Rec z(row.z);
        // This marker shows whether the output was written. After MPB_RANGE it must still be
        // 12345, so a caller's variable keeps its old value.
        std::int32_t out = 12345;
        EXPECT_EQ(mpb_to_value(&z, &out), row.res);
        EXPECT_EQ(out, row.res == MPB_OK ? row.v : 12345);
        // With a null output the call still reports whether the value fits, and returns the same
        // code.
        EXPECT_EQ(mpb_to_value(&z, nullptr), row.res);
    }
    struct URow {
        mpz_class z;
        mp_res res;
        std::uint32_t v;
    };
    // A negative value is refused instead of wrapping: -1 must not come back as 0xFFFFFFFF.
    const URow urows[] = {
        {pow2(32) - 1, MPB_OK, 0xFFFFFFFFu},
        {pow2(32), MPB_RANGE, 0},
        {-1, MPB_RANGE, 0},
        {0, MPB_OK, 0},
        {B, MPB_OK, 65536},
    };
    for (const URow &row : urows) {
        SCOPED_TRACE(hex(row.z));
        Rec z(row.z);
        std::uint32_t out = 12345;
        EXPECT_EQ(mpb_to_uvalue(&z, &out), row.res);
        EXPECT_EQ(out, row.res == MPB_OK ? row.v : 12345u);
    }
}

TEST(ArithDifferential, AddSubAllForms) {
    constexpr std::uint64_t seed = 0x5eed0001;
    OperandGen gen(seed);
    // When the first coin fails, b is a or -a, so that the sum or the difference cancels to zero.
    // Independent random operands would seldom reach that case.
    for (int i = 0; i < 3000; ++i) {
        const mpz_class a = gen.operand(),
                        b = gen.coin() ? gen.operand() : mpz_class(gen.coin() ? a : -a);
        const mpz_class junk = gen.operand();
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << " case " << i << " a " << hex(a) << " b " << hex(b));
        // GMP's C++ operators return expression objects that refer to their operands. The lambdas
        // build an mpz_class so that a finished value is returned, not references to the
        // parameters.
        expect_binary_forms(
            mpb_add, [](const mpz_class &x, const mpz_class &y) { return mpz_class(x + y); }, a, b,
            junk);
        expect_binary_forms(
            mpb_sub, [](const mpz_class &x, const mpz_class &y) { return mpz_class(x - y); }, a, b,
            junk);
        expect_unary_forms(
            mpb_abs, [](const mpz_class &x) { return mpz_class(abs(x)); }, a, junk);
        expect_unary_forms(
            mpb_neg, [](const mpz_class &x) { return mpz_class(-x); }, b, junk);
        // EXPECT failures do not end the loop by themselves. Leaving here keeps the report to the
        // first bad case, whose seed and index are in the trace.
        if (HasFailure()) return;
    }
}

TEST(ArithDifferential, ValueVariantsComparisonsAndShifts) {
    constexpr std::uint64_t seed = 0x5eed0002;
    OperandGen gen(seed);
    // These lie on both sides of the digit boundary and at both ends of int32_t. The number of
    // entries must match the bound of 8 used for the index below.
    constexpr std::int32_t edge_values[] = {0,       1,        -1,        0xFFFF,
                                            0x10000, -0x10000, INT32_MAX, INT32_MIN};
    for (int i = 0; i < 3000; ++i) {
        const mpz_class a = gen.below(4) == 0 ? gen.operand(gen.below(3) + 1) : gen.operand();
        const std::int32_t v =
            gen.coin() ? edge_values[gen.below(8)] : static_cast<std::int32_t>(gen.rng());
        const mpz_class vz = static_cast<long>(v);
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << " case " << i << " a " << hex(a) << " v " << v);
        Rec ra(a), rc(gen.operand());
        ASSERT_EQ(mpb_add_value(&ra, v, &rc), MPB_OK);
        EXPECT_TRUE(equals(&rc, a + vz));
        // The output is the input record here, so a is loaded again before the comparison that
        // follows.
        ASSERT_EQ(mpb_sub_value(&ra, v, &ra), MPB_OK);
        EXPECT_TRUE(equals(&ra, a - vz));
        ra.set(a);
        EXPECT_EQ(mpb_cmp_value(&ra, v), (cmp(a, vz) > 0) - (cmp(a, vz) < 0));

        // A quarter of the counts are 0, 16, 32, 48 or 64, which move whole digits with no bit
        // shift. The others range up to 299 and mostly mix both.
        const std::uint32_t k = gen.below(4) == 0 ? 16 * gen.below(5) : gen.below(300);
        ASSERT_TRUE(mpb_shift_left(&ra, k));
        EXPECT_TRUE(equals(&ra, a * pow2(k)));
        ra.set(a);
        mpb_shift_right(&ra, k);
        // The module shifts the magnitude, whereas GMP's >> rounds toward minus infinity. For -5
        // and k = 1 GMP would give -3, but the value wanted is -2, so the sign is put back
        // afterwards.
        const mpz_class mag = abs(a) >> k;
        EXPECT_TRUE(equals(&ra, sgn(a) < 0 ? mpz_class(-mag) : mag));
        Rec q, r;
        ra.set(a);
        ASSERT_EQ(mpb_div_pow2(&ra, static_cast<int>(k), &q, &r), MPB_OK);
        mpz_class want_q;
        // The tdiv form truncates toward zero as mpb_div_pow2 does, and the wanted remainder
        // follows as a - q * 2^k.
        mpz_tdiv_q_2exp(want_q.get_mpz_t(), a.get_mpz_t(), k);
        EXPECT_TRUE(equals(&q, want_q));
        EXPECT_TRUE(equals(&r, a - want_q * pow2(k)));
        if (HasFailure()) return;
    }
}

TEST(ArithMemory, SweepEveryAllocatingOperation) {
    // The operands have nine and six digits and opposite signs, so the add row subtracts
    // magnitudes and the sub row adds them. That second result, 2^144 + 2^80 + 76, spills into a
    // tenth digit.
    const mpz_class big = pow2(16 * 9) - 1, other = -(pow2(16 * 5) + 77);
    // Output inline, so that every growth allocates; sums and differences in each form.
    struct Row {
        const char *name;
        BinaryOp op;
        mpz_class want;
    };
    const Row rows[] = {{"add", mpb_add, big + other}, {"sub", mpb_sub, big - other}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The sweep returns -1 on failure and otherwise the number of allocations in a complete
        // run, so at least 1 also proves that the operation did allocate.
        EXPECT_GE(oom_sweep(
                      {big, other, 3}, {0, 1},
                      [&](mp_bigint *r) { return row.op(&r[0], &r[1], &r[2]); },
                      [&](const mp_bigint *r) { EXPECT_TRUE(equals(&r[2], row.want)); }),
                  1);
        // Record 0 is both input and output and may change in a failed run, so just record 1 is
        // required to keep its value.
        EXPECT_GE(
            oom_sweep({3, other}, {1}, [&](mp_bigint *r) { return row.op(&r[0], &r[1], &r[0]); }),
            1);
    }
    // The carry growth fails after the digits were written: the output stays a valid record.
    EXPECT_EQ(oom_sweep(
                  {0xFFFF, 1}, {1}, [](mp_bigint *r) { return mpb_add(&r[0], &r[1], &r[0]); },
                  [](const mp_bigint *r) { EXPECT_TRUE(equals(&r[0], B)); }),
              1);
    // Here and below the exact number of allocations is pinned. A change in how storage grows
    // shows up as a different count even when every result stays right.
    EXPECT_EQ(oom_sweep({B - 1}, {}, [](mp_bigint *r) { return mpb_add_value(&r[0], 1, &r[0]); }),
              1);
    // 3 - INT32_MIN is 2^31 + 3, which needs a second digit and lies outside int32_t, so neither
    // the negated operand nor the sum can be formed in that type.
    EXPECT_EQ(
        oom_sweep({3}, {}, [](mp_bigint *r) { return mpb_sub_value(&r[0], INT32_MIN, &r[0]); }), 1);
    EXPECT_EQ(oom_sweep({other, 0}, {0}, [](mp_bigint *r) { return mpb_abs(&r[0], &r[1]); }), 1);
    EXPECT_EQ(oom_sweep({other, 0}, {0}, [](mp_bigint *r) { return mpb_neg(&r[0], &r[1]); }), 1);
    EXPECT_EQ(
        oom_sweep({other, 0}, {0}, [](mp_bigint *r) { return mpb_mul_pow2(&r[0], 33, &r[1]); }), 2);
    // The product has its top bit at position 35 and so needs three digits. In place this takes
    // one allocation, against two for the form with a separate output.
    EXPECT_EQ(oom_sweep(
                  {5}, {}, [](mp_bigint *r) { return mpb_mul_pow2(&r[0], 33, &r[0]); },
                  [](const mp_bigint *r) { EXPECT_TRUE(equals(&r[0], 5 * pow2(33))); }),
              1);
    EXPECT_EQ(oom_sweep({other, 0, 0}, {0},
                        [](mp_bigint *r) { return mpb_div_pow2(&r[0], 20, &r[1], &r[2]); }),
              2);
    // A shift that cannot grow leaves the value as it was.
    EXPECT_EQ(
        oom_sweep({0x8000}, {0},
                  [](mp_bigint *r) { return mpb_shift_left(&r[0], 1) ? MPB_OK : MPB_MEMORY; }),
        1);
}

} // namespace
