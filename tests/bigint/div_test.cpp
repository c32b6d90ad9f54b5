// Truncating division, residues and native divisors; results checked against GMP and by
// multiplying back.
#include "alloc_fail.h"
#include "gmp_oracle.h"

#include "bigint/bigint_internal.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

// The weight of one digit, 65536: digit i of a number counts B^i.
const mpz_class B = mpz_class(1) << 16;

// Builds a value from 16-bit digits, most significant first, by Horner's rule: {0x8000, 0x9000}
// gives 0x8000 * 65536 + 0x9000 = 0x80009000. An empty list gives 0.
mpz_class from_digits(std::initializer_list<mp_dig> top_first) {
    mpz_class v;
    for (mp_dig d : top_first)
        v = v * B + d;
    return v;
}

struct QR {
    mpz_class q, r;
};

// The oracle rounds the quotient toward zero and gives the remainder the sign of a: -7 / 2 is -3
// with remainder -1. The divisor must not be 0, which GMP treats as a fatal error.
QR tdiv(const mpz_class &a, const mpz_class &b) {
    QR out;
    mpz_tdiv_qr(out.q.get_mpz_t(), out.r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
    return out;
}

// mpb_div(a, b) in every form: distinct outputs, one output null, each output on each input, both
// outputs on the inputs crosswise, and a divided by itself.
void expect_div_forms(const mpz_class &a, const mpz_class &b, const mpz_class &junk) {
    const QR want = tdiv(a, b);
    // Checks the expected values themselves before they are used to judge nine aliasing forms.
    ASSERT_EQ(want.q * b + want.r, a);
    const auto check = [&](const char *form, const mp_bigint *q, const mp_bigint *r) {
        if (q) {
            EXPECT_TRUE(equals(q, want.q)) << form << ": quotient";
        }
        if (r) {
            EXPECT_TRUE(equals(r, want.r)) << form << ": remainder";
        }
    };
    // Each output as a record: 0 is a, 1 is b, 2 and 3 start as junk; -1 is a null output.
    const struct {
        const char *name;
        int q, r;
    } forms[] = {
        {"distinct", 2, 3}, {"no remainder", 2, -1}, {"no quotient", -1, 3},
        {"q = a", 0, 3},    {"r = a", 2, 0},         {"q = b", 1, 3},
        {"r = b", 2, 1},    {"(a, b, a, b)", 0, 1},  {"(a, b, b, a)", 1, 0},
    };
    for (const auto &form : forms) {
        // Each form needs fresh records because the outputs may overwrite a and b. The two junk
        // values have opposite signs, so a sign left over from the old contents shows in at least
        // one of the outputs when junk is not 0.
        Rec ra(a), rb(b), rq(junk), rr(-junk);
        mp_bigint *const recs[] = {&ra, &rb, &rq, &rr};
        // The index picks one of the four records, so "(a, b, b, a)" with q = 1 and r = 0 puts the
        // quotient into b and the remainder into a. No form gives q and r the same index, which
        // mpb_div would refuse.
        mp_bigint *const q = form.q < 0 ? nullptr : recs[form.q];
        mp_bigint *const r = form.r < 0 ? nullptr : recs[form.r];
        ASSERT_EQ(mpb_div(&ra, &rb, q, r), MPB_OK) << form.name;
        check(form.name, q, r);
        // An input has to keep its value only when neither output was placed on it.
        if (q != &ra && r != &ra) {
            EXPECT_TRUE(equals(&ra, a)) << form.name << ": a changed";
        }
        if (q != &rb && r != &rb) {
            EXPECT_TRUE(equals(&rb, b)) << form.name << ": b changed";
        }
    }
    {
        // One record serves as dividend and divisor, which needs b to be non-zero; the outputs are
        // separate.
        Rec ra(b), q(junk), r(junk);
        ASSERT_EQ(mpb_div(&ra, &ra, &q, &r), MPB_OK);
        EXPECT_TRUE(equals(&q, 1) && equals(&r, 0)) << "b / b";
    }
}

TEST(Div, SignsAndSmallCases) {
    struct Row {
        const char *name;
        mpz_class a, b;
    };
    // The long rows start from 2^300, which takes 19 digits, so one-digit and power-of-two
    // divisors are tried on more than a single step. 2^300 - 1 is a multiple of 3, which makes
    // that remainder 0. The expected results are not listed, as expect_div_forms gets them from
    // GMP.
    const Row rows[] = {
        {"7 / 2", 7, 2},
        {"-7 / 2", -7, 2},
        {"7 / -2", 7, -2},
        {"-7 / -2", -7, -2},
        {"5 / 5", 5, 5},
        {"-5 / 5", -5, 5},
        {"3 / 5", 3, 5},
        {"-3 / 5", -3, 5},
        {"0 / 5", 0, 5},
        {"100 / 16", 100, 16},
        {"-100 / 16", -100, 16},
        {"-100 / -16", -100, -16},
        {"long by one", -(mpz_class(1) << 300) - 12345, 1},
        {"long by minus one", (mpz_class(1) << 300) + 12345, -1},
        {"by 2^16", -(mpz_class(1) << 300) - 12345, B},
        {"by 3", (mpz_class(1) << 300) - 1, 3},
        // An estimate above the digit range in a window one digit longer than the divisor.
        {"estimate above 0xFFFF", from_digits({0x8000, 0x7FFF, 0x0000}),
         from_digits({0x8000, 0xFFFF})},
        // The same with a window as long as the divisor: its digit is 1.
        {"window top equals divisor top", from_digits({0x8000, 0x9000}),
         from_digits({0x8000, 0x0001})},
        // A trial product b * 0xFFFF whose second four-digit word sums to all ones while a carry
        // comes in from the first one.
        {"trial product carries through all ones",
         from_digits({0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8001, 0x0001, 0x0001}) * 0xFFFF + 7,
         from_digits({0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8001, 0x0001, 0x0001})},
        {"zero digit inside the quotient", ((mpz_class(1) << 32) + 2) * 0x8001 + 7, 0x8001},
        {"divisor needs normalising", from_digits({0x0001, 0x0000, 0x0000, 0x0005}),
         from_digits({0x0001, 0x0003})},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        expect_div_forms(row.a, row.b, -424242);
    }
    // The two digit cases quoted with their results.
    Rec a(from_digits({0x8000, 0x7FFF, 0x0000})), b(from_digits({0x8000, 0xFFFF})), q, r;
    // The top two digits 0x80007FFF divided by 0x8000 estimate the digit as 0x10000, one more than
    // a digit can hold. The true digit is 0xFFFF: 0x8000FFFF * 0xFFFF = 0x80007FFE0001, which
    // leaves 0xFFFF.
    ASSERT_EQ(mpb_div(&a, &b, &q, &r), MPB_OK);
    EXPECT_TRUE(equals(&q, 0xFFFF));
    EXPECT_TRUE(equals(&r, 0xFFFF));
    a.set(from_digits({0x8000, 0x9000}));
    b.set(from_digits({0x8000, 0x0001}));
    // Both numbers have two digits and the same top digit, so the divisor fits exactly once:
    // 0x80009000 - 0x80000001 = 0x8FFF.
    ASSERT_EQ(mpb_div(&a, &b, &q, &r), MPB_OK);
    EXPECT_TRUE(equals(&q, 1));
    EXPECT_TRUE(equals(&r, 0x8FFF));
    a.set(((mpz_class(1) << 32) + 2) * 0x8001 + 7);
    b.set(0x8001);
    ASSERT_EQ(mpb_div(&a, &b, &q, &r), MPB_OK);
    EXPECT_TRUE(equals(&q, (mpz_class(1) << 32) + 2));
    // 2^32 + 2 has the digits 1, 0, 2 from the top. The zero in the middle must be stored as a
    // digit of its own, so three are in use.
    EXPECT_EQ(q.used, 3u);
    EXPECT_TRUE(equals(&r, 7));
}

// Division by zero has to be refused before anything is stored. Every output starts with a value
// of its own, and the dividends include 0, since 0 / 0 is refused as well.
TEST(Div, ByZeroWritesNothing) {
    for (const mpz_class &a : {mpz_class(0), mpz_class(5), mpz_class(-(mpz_class(1) << 100))}) {
        SCOPED_TRACE(hex(a));
        Rec ra(a), zero(0), q(11), r(-13), c(17);
        EXPECT_EQ(mpb_div(&ra, &zero, &q, &r), MPB_UNDEF);
        EXPECT_TRUE(equals(&q, 11) && equals(&r, -13));
        EXPECT_EQ(mpb_mod(&ra, &zero, &c), MPB_UNDEF);
        EXPECT_TRUE(equals(&c, 17));
        std::int32_t rem = 99;
        EXPECT_EQ(mpb_div_value(&ra, 0, &q, &rem), MPB_UNDEF);
        EXPECT_EQ(rem, 99);
        // There is no error code here: nothing counts as divisible by 0, not even 0 itself.
        EXPECT_EQ(mpb_divisible_value(&ra, 0), 0);
    }
}

// mpb_mod differs from the remainder of mpb_div in that the result is never negative for these
// positive moduli.
TEST(Div, ModAndNativeDivisors) {
    struct Row {
        mpz_class a, m, want;
    };
    // For -7 mod 5 the truncated remainder is -2, and adding 5 gives 3. For -10 mod 5 the
    // remainder is 0 and must stay 0 rather than become 5. 2^80 is 1 modulo 3, so its negative
    // gives -1 + 3 = 2.
    const Row rows[] = {
        {-7, 5, 3}, {7, 5, 2}, {-10, 5, 0}, {-(mpz_class(1) << 80), 3, 2}, {4, 9, 4}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << hex(row.a) << " mod " << hex(row.m));
        Rec a(row.a), m(row.m), c(-1);
        ASSERT_EQ(mpb_mod(&a, &m, &c), MPB_OK);
        EXPECT_TRUE(equals(&c, row.want));
        ASSERT_EQ(mpb_mod(&a, &m, &a), MPB_OK);
        EXPECT_TRUE(equals(&a, row.want));
        // The call before stored its result in a, so the dividend is put back before the form that
        // writes to m.
        a.set(row.a);
        ASSERT_EQ(mpb_mod(&a, &m, &m), MPB_OK);
        EXPECT_TRUE(equals(&m, row.want));
    }
    Rec a(-7), q;
    std::int32_t rem = 0;
    ASSERT_EQ(mpb_div_value(&a, 2, &q, &rem), MPB_OK);
    EXPECT_TRUE(equals(&q, -3));
    EXPECT_EQ(rem, -1);
    a.set(-(mpz_class(1) << 40));
    // INT32_MIN is the one divisor whose magnitude, 2^31, does not fit in an int32_t, so it cannot
    // simply be negated. The result is -2^40 / -2^31 = 2^9 = 512.
    ASSERT_EQ(mpb_div_value(&a, INT32_MIN, &q, &rem), MPB_OK);
    EXPECT_TRUE(equals(&q, 512));
    EXPECT_EQ(rem, 0);
    EXPECT_EQ(mpb_divisible_value(&a, 1 << 20), 1);
    EXPECT_EQ(mpb_divisible_value(&a, 3), 0);
    // Both outputs may be null here, whereas mpb_div stops on two null outputs because its
    // condition requires q != r.
    ASSERT_EQ(mpb_div_value(&a, 7, nullptr, nullptr), MPB_OK);
}

// Division checked against GMP and by multiplying back, for divisors of one to three digits,
// sizes around the product thresholds, normalised and unnormalised divisors, quotients made of
// 0xFFFF digits and dividends whose top digit equals the divisor's (estimates above the digit
// range, which must not cost more than two corrections per digit).
TEST(DivDifferential, RandomAndAdversarialOperands) {
    // The seed is fixed and printed with each case, so a failure can be repeated exactly.
    constexpr std::uint64_t seed = 0x5eed0201;
    OperandGen gen(seed);
    for (int i = 0; i < 3000; ++i) {
        mpz_class a, b;
        // Kinds 0 to 2 build special shapes; 3 to 5 fall through to plain random operands, about
        // half of the cases.
        const std::uint32_t kind = gen.below(6);
        // Half of the divisors have one to three digits, where the special short paths and the
        // digit estimate matter most; the others take whatever size the generator picks.
        const std::uint32_t bt = gen.coin() ? 1 + gen.below(3) : gen.size();
        b = gen.operand(bt);
        if (kind == 0) {
            // Quotient of all-ones digits.
            const mpz_class q = (mpz_class(1) << (16 * (1 + gen.below(40)))) - 1;
            // The added remainder is below |b|, so the quotient is exactly q. With two digits q is
            // 2^32 - 1, that is 0xFFFF twice.
            a = q * abs(b) + gen.magnitude(bt) % abs(b);
        } else if (kind == 1) {
            // Normalised divisor, dividend starting with the divisor's top digit.
            mpz_class nb = gen.magnitude(bt) | (mpz_class(0x8000) << (16 * (bt - 1)));
            // The OR above set the highest bit of the top digit, so the divisor is already
            // normalised and top is at least 0x8000.
            const mp_dig top = static_cast<mp_dig>(mpz_class(nb >> (16 * (bt - 1))).get_ui());
            const std::uint32_t extra = 1 + gen.below(30);
            // Puts the same top digit above bt + extra - 1 lower digits, so the dividend is extra
            // digits longer than the divisor and the first estimate is at the limit of the digit
            // range.
            a = (mpz_class(top) << (16 * (bt + extra - 1))) + gen.magnitude(bt + extra - 1);
            b = gen.coin() ? nb : mpz_class(-nb);
        } else if (kind == 2) {
            // Dividend and divisor sharing their top digits.
            const mpz_class nb = gen.magnitude(bt);
            const std::uint32_t extra = gen.below(20);
            a = (nb << (16 * extra)) +
                gen.magnitude(extra + 1) % (mpz_class(1) << (16 * extra + 1));
        } else {
            a = gen.operand(bt + gen.below(200));
        }
        // Flipping the sign afterwards leaves the digits built above alone, because truncating
        // division works on magnitudes: only the signs of quotient and remainder change.
        if (gen.coin()) a = -a;
        if (b == 0) b = 1;
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << " case " << i << " a " << hex(a) << " b " << hex(b));
        // The outputs start with random numbers, so the division has to cope with old digits,
        // lengths and signs in them.
        Rec ra(a), rb(b), q(gen.operand()), r(gen.operand());
        ASSERT_EQ(mpb_div(&ra, &rb, &q, &r), MPB_OK);
        const mpz_class qv = q.value(), rv = r.value();
        // Three conditions together allow just one answer: a = q * b + r, |r| < |b|, and r either
        // 0 or of the same sign as a. That settles the remainder without asking GMP, so r is
        // afterwards only checked for a valid representation.
        EXPECT_EQ(qv * b + rv, a) << "multiplying back";
        EXPECT_LT(mpz_cmpabs(rv.get_mpz_t(), b.get_mpz_t()), 0);
        EXPECT_TRUE(rv == 0 || sgn(rv) == sgn(a));
        EXPECT_TRUE(equals(&q, tdiv(a, b).q));
        EXPECT_TRUE(is_valid(&r));
        // Running all aliasing forms costs ten more divisions, so only every fifth case does it.
        if (i % 5 == 0) expect_div_forms(a, b, gen.operand());

        Rec c(gen.operand());
        // The modulus is made positive and loaded into rb; ra still holds a because the division
        // above wrote to separate records. mpz_mod gives a result from 0 to m - 1, the range
        // expected of mpb_mod.
        const mpz_class m = abs(b);
        rb.set(m);
        ASSERT_EQ(mpb_mod(&ra, &rb, &c), MPB_OK);
        mpz_class want_mod;
        mpz_mod(want_mod.get_mpz_t(), a.get_mpz_t(), m.get_mpz_t());
        EXPECT_TRUE(equals(&c, want_mod));

        // Half of the native divisors are arbitrary 32-bit patterns, many of them negative. The
        // others run from 1 to 70000, on both sides of 65536, so they take one digit or just over
        // one.
        const std::int32_t v = gen.coin() ? static_cast<std::int32_t>(gen.rng())
                                          : static_cast<std::int32_t>(gen.below(70000)) + 1;
        if (v != 0) {
            std::int32_t rem = 0;
            ASSERT_EQ(mpb_div_value(&ra, v, &q, &rem), MPB_OK);
            const QR want = tdiv(a, mpz_class(static_cast<long>(v)));
            EXPECT_TRUE(equals(&q, want.q));
            EXPECT_EQ(mpz_class(static_cast<long>(rem)), want.r);
            EXPECT_EQ(mpb_divisible_value(&ra, v), want.r == 0 ? 1 : 0);
        }
        // Most checks here are non-fatal, so that one case reports all its differences; this stops
        // the loop after the first bad case.
        if (HasFailure()) return;
    }
}

TEST(DivMemory, SweepEveryForm) {
    // The dividend is just under 2^640 in magnitude, 40 digits, and the divisor has 13 digits and
    // is no power of two, so the full long division with its temporaries runs. The dividend is
    // negative, so signs are covered too.
    const mpz_class a = -((mpz_class(1) << (16 * 40)) - 12345),
                    b = (mpz_class(1) << (16 * 12)) + 0x1234567;
    const QR want = tdiv(a, b);
    // Makes a checker for the records that hold the quotient and the remainder. The inner lambda
    // has to copy qi and ri: they are parameters of the outer one and are gone once it returns.
    const auto qr = [&](int qi, int ri) {
        return [=](const mp_bigint *r) {
            EXPECT_TRUE(equals(&r[qi], want.q));
            EXPECT_TRUE(equals(&r[ri], want.r));
        };
    };
    // The second list, here {0, 1}, names the input records that the call does not also use as
    // outputs. It is empty below where both inputs are overwritten.
    EXPECT_GE(oom_sweep(
                  {a, b, 0, 0}, {0, 1},
                  [](mp_bigint *r) { return mpb_div(&r[0], &r[1], &r[2], &r[3]); }, qr(2, 3)),
              3);
    EXPECT_GE(
        oom_sweep(
            {a, b}, {}, [](mp_bigint *r) { return mpb_div(&r[0], &r[1], &r[0], &r[1]); }, qr(0, 1)),
        2);
    // The crossed form: the remainder replaces the dividend and the quotient the divisor, so
    // neither may be stored while its input is still being read.
    EXPECT_GE(
        oom_sweep(
            {a, b}, {}, [](mp_bigint *r) { return mpb_div(&r[0], &r[1], &r[1], &r[0]); }, qr(1, 0)),
        2);
    EXPECT_GE(oom_sweep(
                  {a, b, 0}, {0, 1},
                  [](mp_bigint *r) { return mpb_div(&r[0], &r[1], &r[2], nullptr); },
                  [&](const mp_bigint *r) { EXPECT_TRUE(equals(&r[2], want.q)); }),
              3);
    EXPECT_GE(oom_sweep(
                  {a, b, 0}, {0, 1},
                  [](mp_bigint *r) { return mpb_div(&r[0], &r[1], nullptr, &r[2]); },
                  [&](const mp_bigint *r) { EXPECT_TRUE(equals(&r[2], want.r)); }),
              3);
    // Power-of-two divisor: copies, a shift and a mask.
    EXPECT_EQ(oom_sweep({a, mpz_class(1) << 100, 0, 0}, {0, 1},
                        [](mp_bigint *r) { return mpb_div(&r[0], &r[1], &r[2], &r[3]); }),
              2);
    // |a| < |b| copies a into r.
    EXPECT_EQ(oom_sweep({b, a, 0, 0}, {0, 1},
                        [](mp_bigint *r) { return mpb_div(&r[0], &r[1], &r[2], &r[3]); }),
              1);
    mpz_class want_mod;
    const mpz_class m = b;
    mpz_mod(want_mod.get_mpz_t(), a.get_mpz_t(), m.get_mpz_t());
    // The dividend is negative, so a non-zero remainder must still have the modulus added. Here
    // the output is the modulus record itself, whose old value is needed for that addition.
    EXPECT_GE(oom_sweep(
                  {a, m}, {0}, [](mp_bigint *r) { return mpb_mod(&r[0], &r[1], &r[1]); },
                  [&](const mp_bigint *r) { EXPECT_TRUE(equals(&r[1], want_mod)); }),
              3);
    EXPECT_GE(oom_sweep(
                  {a, m}, {1}, [](mp_bigint *r) { return mpb_mod(&r[0], &r[1], &r[0]); },
                  [&](const mp_bigint *r) { EXPECT_TRUE(equals(&r[0], want_mod)); }),
              3);
    EXPECT_GE(oom_sweep({a, 0}, {0},
                        [](mp_bigint *r) {
                            std::int32_t rem = 0;
                            // The remainder is a plain integer outside the record array, so the
                            // lambda checks it itself, and only after success. It captures nothing
                            // and so reads the dividend back from record 0, which the call leaves
                            // alone.
                            const mp_res res = mpb_div_value(&r[0], 12345, &r[1], &rem);
                            if (res == MPB_OK) {
                                EXPECT_EQ(mpz_class(static_cast<long>(rem)),
                                          tdiv(to_mpz(&r[0]), 12345).r);
                            }
                            // The result is passed on so that the sweep can tell a failed attempt
                            // from the one that succeeds.
                            return res;
                        }),
              3);
}

} // namespace
