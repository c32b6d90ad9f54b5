// Greatest common divisor, extended gcd with Bezout cofactors, least common multiple and modular
// inverse; GMP's mpz_gcd, mpz_lcm and mpz_invert as the oracle.
#include "alloc_fail.h"
#include "gmp_oracle.h"
#include "stop_pattern.h"

#include "bigint/bigint_internal.h"

#include <gtest/gtest.h>

namespace {

// The result is never negative, whatever the signs: gcd(0, -5) is 5.
mpz_class gmp_gcd(const mpz_class &a, const mpz_class &b) {
    mpz_class g;
    mpz_gcd(g.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
    return g;
}

// Bezout cofactors are not unique: for 3 and 7 both (5, -2) and (-2, 1) give 1. The table
// therefore fixes which pair mpb_egcd returns, and a change of algorithm that yields another valid
// pair fails here.
TEST(Egcd, Table) {
    struct Row {
        mpz_class a, b, c, x, y;
    };
    // The cofactors belong to |a| and |b|, so -3 and 7 give the same row as 3 and 7: 3 * 5 - 7 * 2
    // = 1. In a longer case, 240 * 14 - 46 * 73 = 3360 - 3358 = 2. Equal operands give (0, 1), and
    // a zero operand leaves the other with cofactor 1.
    const Row rows[] = {
        {3, 7, 1, 5, -2}, {7, 3, 1, 1, -2},      {-3, 7, 1, 5, -2}, {10, 7, 1, -2, 3},
        {6, 4, 2, 1, -1}, {240, 46, 2, 14, -73}, {5, 5, 5, 0, 1},   {0, -5, 5, 0, 1},
        {5, 0, 5, 1, 0},  {-5, 0, 5, 1, 0},      {1, 1, 1, 0, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "egcd(" << row.a << ", " << row.b << ")");
        Rec a(row.a), b(row.b), c(-1), x(-1), y(-1);
        ASSERT_EQ(mpb_egcd(&a, &b, &c, &x, &y), MPB_OK);
        EXPECT_TRUE(equals(&c, row.c));
        EXPECT_TRUE(equals(&x, row.x));
        EXPECT_TRUE(equals(&y, row.y));
        // Either cofactor alone gives the same value.
        Rec c2(0), only(99);
        // Passing null for one cofactor is allowed, and must not change the value of the other.
        ASSERT_EQ(mpb_egcd(&a, &b, &c2, &only, nullptr), MPB_OK);
        EXPECT_TRUE(equals(&only, row.x));
        ASSERT_EQ(mpb_egcd(&a, &b, &c2, nullptr, &only), MPB_OK);
        EXPECT_TRUE(equals(&only, row.y));
        EXPECT_TRUE(equals(&c2, row.c));
    }
}

TEST(Gcd, BothZeroIsUndefinedAndWritesNothing) {
    // One c is shared by all three calls, so the checks at the end show that none of them wrote to
    // it.
    Rec zero(0), other(0), c(-3), x(-4), y(-5);
    EXPECT_EQ(mpb_egcd(&zero, &other, &c, &x, &y), MPB_UNDEF);
    EXPECT_EQ(mpb_gcd(&zero, &other, &c), MPB_UNDEF);
    EXPECT_EQ(mpb_lcm(&zero, &other, &c), MPB_UNDEF);
    EXPECT_TRUE(equals(&c, -3));
    EXPECT_TRUE(equals(&x, -4));
    EXPECT_TRUE(equals(&y, -5));
}

TEST(Gcd, GcdAndLcmTable) {
    struct Row {
        mpz_class a, b, gcd, lcm;
    };
    // The gcd is never negative, but the lcm takes the sign of a * b: -12 and 18 give -36, while
    // -4 and -6 give 12. With one operand 0 the lcm is 0 and the gcd is the magnitude of the
    // other. In the last row the gcd keeps the smaller power of two, 2^70, and the lcm the larger,
    // 3 * 2^80.
    const Row rows[] = {
        {12, 18, 6, 36},
        {-12, 18, 6, -36},
        {0, -5, 5, 0},
        {4, 6, 2, 12},
        {-4, 6, 2, -12},
        {4, -6, 2, -12},
        {-4, -6, 2, 12},
        {0, 5, 5, 0},
        {7, 0, 7, 0},
        {1, 1, 1, 1},
        {mpz_class(1) << 80, mpz_class(3) << 70, mpz_class(1) << 70, mpz_class(3) << 80},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.a << ", " << row.b);
        Rec a(row.a), b(row.b), c(-9);
        ASSERT_EQ(mpb_gcd(&a, &b, &c), MPB_OK);
        EXPECT_TRUE(equals(&c, row.gcd));
        // c still holds the gcd, so the lcm also has to replace an earlier result.
        ASSERT_EQ(mpb_lcm(&a, &b, &c), MPB_OK);
        EXPECT_TRUE(equals(&c, row.lcm));
    }
}

TEST(Invmod, Table) {
    struct Row {
        mpz_class a, m, want;
        mp_res res;
    };
    // A negative a is reduced first: -3 is 4 modulo 7, and 4 * 2 = 8 leaves 1. A common factor, as
    // in 2 and 4, means no inverse and gives MPB_UNDEF. A zero a or a modulus that is not positive
    // gives MPB_RANGE instead, so callers can tell the two apart.
    const Row rows[] = {
        {3, 7, 5, MPB_OK},    {-3, 7, 2, MPB_OK},   {10, 7, 5, MPB_OK},    {1, 7, 1, MPB_OK},
        {6, 7, 6, MPB_OK},    {-1, 7, 6, MPB_OK},   {2, 4, 0, MPB_UNDEF},  {-6, 9, 0, MPB_UNDEF},
        {0, 7, 0, MPB_RANGE}, {3, 0, 0, MPB_RANGE}, {3, -7, 0, MPB_RANGE}, {5, 1, 0, MPB_OK},
        {-5, 1, 0, MPB_OK}, // the residue 0, not 1 = m - 0
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "invmod(" << row.a << ", " << row.m << ")");
        Rec a(row.a), m(row.m), c(-42);
        ASSERT_EQ(mpb_invmod(&a, &m, &c), row.res);
        // After an error c must still hold its starting value of -42; the 0 in the want column of
        // those rows is not used.
        EXPECT_TRUE(equals(&c, row.res == MPB_OK ? row.want : mpz_class(-42)));
    }
}

TEST(Invmod, PrimeOrderProducts) {
    // The signature check's use: a 160-bit prime modulus, random non-zero values below it.
    const mpz_class q("0xE950511EAB424B9A19A2AEB4E159B7844C589C4F");
    // The test relies on q being prime, since only then does every value from 1 to q - 1 have an
    // inverse. mpz_probab_prime_p returns 0 for a number that is certainly composite.
    ASSERT_NE(mpz_probab_prime_p(q.get_mpz_t(), 30), 0);
    constexpr std::uint64_t seed = 0x160;
    OperandGen gen(seed);
    Rec m(q);
    for (int i = 0; i < 1000; ++i) {
        // The remainder lies between 0 and q - 2, so a lies between 1 and q - 1 and is never 0.
        const mpz_class a = 1 + gen.magnitude(10) % (q - 1);
        SCOPED_TRACE(testing::Message() << "seed " << seed << " case " << i);
        Rec ra(a), c(0);
        ASSERT_EQ(mpb_invmod(&ra, &m, &c), MPB_OK);
        // Being in range and having a product of 1 modulo q together determine the inverse, so no
        // second implementation is needed for comparison. The one record m serves all 1000 calls
        // and must come through them unchanged.
        ASSERT_TRUE(c.value() >= 1 && c.value() < q);
        ASSERT_EQ(a * c.value() % q, 1);
    }
}

TEST(Gcd, DifferentialInEveryAliasingForm) {
    constexpr std::uint64_t seed = 0x6CD;
    OperandGen gen(seed);
    for (int i = 0; i < 1500; ++i) {
        // About one operand in twelve is forced to 0, to reach the paths that finish without any
        // reduction steps.
        mpz_class a = gen.below(12) == 0 ? mpz_class(0) : gen.operand();
        mpz_class b = gen.below(12) == 0 ? mpz_class(0) : gen.operand();
        // Independent random numbers mostly have a tiny gcd. Multiplying both by f in a quarter of
        // the cases gives a large one, and the shift adds up to 39 factors of two.
        if (gen.below(4) == 0) {
            // A large common factor, often with a power of two in it.
            const mpz_class f = gen.operand(1 + gen.below(6)) << gen.below(40);
            a *= f;
            b *= f;
        }
        // Two zeros have no gcd and give MPB_UNDEF, which has a test of its own.
        if (a == 0 && b == 0) b = 1;
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << " case " << i << " a " << hex(a) << " b " << hex(b));
        const mpz_class g = gmp_gcd(a, b);
        mpz_class l;
        mpz_lcm(l.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
        // The module's lcm carries the sign of a * b.
        if (sgn(a) * sgn(b) < 0) l = -l;

        const int form = i % 3; // c distinct, c = a, c = b
        {
            // The records are built anew for each function because the output may have replaced a
            // or b.
            Rec ra(a), rb(b), rc(5);
            mp_bigint *out = form == 0 ? &rc : form == 1 ? &ra : &rb;
            ASSERT_EQ(mpb_gcd(&ra, &rb, out), MPB_OK);
            ASSERT_TRUE(equals(out, g));
        }
        {
            Rec ra(a), rb(b), rc(5);
            mp_bigint *out = form == 0 ? &rc : form == 1 ? &ra : &rb;
            ASSERT_EQ(mpb_lcm(&ra, &rb, out), MPB_OK);
            ASSERT_TRUE(equals(out, l));
        }
        {
            // egcd: c, x and y distinct, each of them possibly a or b.
            Rec ra(a), rb(b), r1(7), r2(8), r3(9);
            mp_bigint *c, *x, *y;
            // The five layouts place the outputs on the inputs in different ways: c on a with x on
            // b, c on b with y on a, both cofactors on the inputs, and finally x on b without y.
            // The three outputs are distinct records in each of them.
            switch (i % 5) {
            case 0:
                c = &r1, x = &r2, y = &r3;
                break;
            case 1:
                c = &ra, x = &rb, y = &r3;
                break;
            case 2:
                c = &rb, x = &r2, y = &ra;
                break;
            case 3:
                c = &r1, x = &ra, y = &rb;
                break;
            default:
                c = &r1, x = &rb, y = nullptr;
                break;
            }
            ASSERT_EQ(mpb_egcd(&ra, &rb, c, x, y), MPB_OK);
            ASSERT_TRUE(equals(c, g));
            ASSERT_TRUE(is_valid(x));
            if (y) {
                ASSERT_TRUE(is_valid(y));
                // Any valid pair passes here, as the exact choice of cofactors is left to the
                // table. The identity uses |a| and |b|, so it also holds for negative operands.
                // The plain values a and b are used because the records may have been overwritten.
                ASSERT_EQ(abs(a) * to_mpz(x) + abs(b) * to_mpz(y), g) << "Bezout identity";
            } else {
                // Without y, x must still be the cofactor of |a| in some identity.
                ASSERT_EQ((g - abs(a) * to_mpz(x)) % (abs(b) == 0 ? mpz_class(1) : abs(b)), 0);
            }
        }
    }
}

TEST(Egcd, CofactorsMatchTheFullRun) {
    // The cofactor convention: the same x and y whether asked for together or one at a time,
    // and whatever the signs of the operands.
    constexpr std::uint64_t seed = 0xC0F;
    OperandGen gen(seed);
    for (int i = 0; i < 200; ++i) {
        const mpz_class a = gen.operand(), b = gen.operand();
        SCOPED_TRACE(testing::Message() << "seed " << seed << " case " << i);
        // The negated copies let x be asked for with both signs flipped and y with only the sign
        // of a flipped; both must equal the values from the full run.
        Rec ra(a), rb(b), na(-a), nb(-b), c(0), x(0), y(0), x2(0), y2(0);
        ASSERT_EQ(mpb_egcd(&ra, &rb, &c, &x, &y), MPB_OK);
        ASSERT_EQ(mpb_egcd(&na, &nb, &c, &x2, nullptr), MPB_OK);
        ASSERT_EQ(mpb_egcd(&na, &rb, &c, nullptr, &y2), MPB_OK);
        ASSERT_EQ(x.value(), x2.value());
        ASSERT_EQ(y.value(), y2.value());
    }
}

TEST(Invmod, Differential) {
    constexpr std::uint64_t seed = 0x1471;
    OperandGen gen(seed);
    for (int i = 0; i < 1500; ++i) {
        const mpz_class a = gen.operand();
        mpz_class m = abs(gen.operand());
        if (gen.coin()) m |= 1; // odd moduli have inverses more often
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << " case " << i << " a " << hex(a) << " m " << hex(m));
        mpz_class want;
        // mpz_invert returns 0 when there is no inverse and then leaves want without a defined
        // value, so want is compared only on the successful path.
        const bool exists = mpz_invert(want.get_mpz_t(), a.get_mpz_t(), m.get_mpz_t()) != 0;
        // Modulo 1 the only residue is 0, and the module reports success for it. The expected
        // value is set by hand and m = 1 is kept out of the failure branch, so the outcome does
        // not depend on what GMP answers there.
        if (m == 1) want = 0;
        const int form = i % 3; // c distinct, c = a, c = m
        Rec ra(a), rm(m), rc(-3);
        mp_bigint *out = form == 0 ? &rc : form == 1 ? &ra : &rm;
        const mp_res res = mpb_invmod(&ra, &rm, out);
        if (!exists && m != 1) {
            ASSERT_EQ(res, MPB_UNDEF);
            // On failure the output keeps what it held before, which depends on the form: -3 in a
            // separate record, or the untouched a or m.
            ASSERT_TRUE(equals(out, form == 0 ? mpz_class(-3) : form == 1 ? a : m));
        } else {
            ASSERT_EQ(res, MPB_OK);
            ASSERT_TRUE(equals(out, want));
        }
    }
}

TEST(GcdOom, EveryAllocationFailure) {
    OperandGen gen(0x0F);
    // The shared factor contains 2^37, so both operands have common powers of two as well as a
    // common odd part to go through.
    const mpz_class f = gen.magnitude(3) << 37;
    // Only a is negative, so a * b is negative and the lcm rows below expect -l, the negated
    // result of mpz_lcm.
    const mpz_class a = -gen.magnitude(30) * f, b = gen.magnitude(25) * f;
    const mpz_class g = gmp_gcd(a, b);
    mpz_class l;
    mpz_lcm(l.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
    const mpz_class q("0xE950511EAB424B9A19A2AEB4E159B7844C589C4F");
    // s is below the prime q, so its inverse exists whenever s is not 0.
    const mpz_class s = gen.magnitude(10) % q;
    mpz_class inv;
    mpz_invert(inv.get_mpz_t(), s.get_mpz_t(), q.get_mpz_t());

    // Each row gives a name, the input values, the records that are not outputs, the call and the
    // check for a successful run. The last row uses the fact that the inverse of -s is q - inv:
    // modulo 7 the inverse of 3 is 5, and that of -3 is 7 - 5 = 2. The checks capture the expected
    // values by reference, which works because the table is used up inside this function.
    const OomCase sweeps[] = {
        {"egcd",
         {a, b},
         {0, 1},
         [](mp_bigint *r) { return mpb_egcd(&r[0], &r[1], &r[2], &r[3], &r[4]); },
         [&](const mp_bigint *r) {
             EXPECT_TRUE(equals(&r[2], g));
             EXPECT_EQ(abs(a) * to_mpz(&r[3]) + abs(b) * to_mpz(&r[4]), g);
         }},
        {"egcd c = a, x = b",
         {a, b},
         {},
         [](mp_bigint *r) { return mpb_egcd(&r[0], &r[1], &r[0], &r[1], nullptr); },
         [&](const mp_bigint *r) { EXPECT_TRUE(equals(&r[0], g)); }},
        {"egcd with a zero",
         {0, a},
         {0, 1},
         [](mp_bigint *r) { return mpb_egcd(&r[0], &r[1], &r[2], &r[3], &r[4]); },
         [&](const mp_bigint *r) { EXPECT_TRUE(equals(&r[2], abs(a))); }},
        {"gcd c = b",
         {a, b},
         {0},
         [](mp_bigint *r) { return mpb_gcd(&r[0], &r[1], &r[1]); },
         [&](const mp_bigint *r) { EXPECT_TRUE(equals(&r[1], g)); }},
        {"gcd",
         {a, b},
         {0, 1},
         [](mp_bigint *r) { return mpb_gcd(&r[0], &r[1], &r[2]); },
         [&](const mp_bigint *r) { EXPECT_TRUE(equals(&r[2], g)); }},
        {"lcm c = a",
         {a, b},
         {1},
         [](mp_bigint *r) { return mpb_lcm(&r[0], &r[1], &r[0]); },
         [&](const mp_bigint *r) { EXPECT_TRUE(equals(&r[0], -l)); }},
        {"lcm",
         {a, b},
         {0, 1},
         [](mp_bigint *r) { return mpb_lcm(&r[0], &r[1], &r[2]); },
         [&](const mp_bigint *r) { EXPECT_TRUE(equals(&r[2], -l)); }},
        {"invmod c = m",
         {s, q},
         {0},
         [](mp_bigint *r) { return mpb_invmod(&r[0], &r[1], &r[1]); },
         [&](const mp_bigint *r) { EXPECT_TRUE(equals(&r[1], inv)); }},
        {"invmod of a negative",
         {-s, q},
         {0, 1},
         [](mp_bigint *r) { return mpb_invmod(&r[0], &r[1], &r[2]); },
         [&](const mp_bigint *r) { EXPECT_TRUE(equals(&r[2], q - inv)); }},
    };
    oom_sweep_table(sweeps);
}

TEST(GcdDeathTest, PreconditionsStop) {
    Rec a(3), b(7), c(0), x(0);
    // One null cofactor is fine, but with both null the x or y part of the condition fails. The
    // expected text has to repeat the whole condition in its macro-expanded form, not just the
    // part that was broken.
    EXPECT_DEATH((void)mpb_egcd(&a, &b, &c, nullptr, nullptr),
                 stop_pattern("a != ((void *)0) && b != ((void *)0) && c != ((void *)0) && "
                              "(x != ((void *)0) || y != ((void *)0))"));
    // The modulus is the null argument here; the gcd and lcm calls below break the same kind of
    // condition through the output and the first operand.
    EXPECT_DEATH((void)mpb_invmod(&a, nullptr, &c),
                 stop_pattern("a != ((void *)0) && m != ((void *)0) && c != ((void *)0)"));
    EXPECT_DEATH((void)mpb_gcd(&a, &b, nullptr),
                 stop_pattern("a != ((void *)0) && b != ((void *)0) && c != ((void *)0)"));
    EXPECT_DEATH((void)mpb_lcm(nullptr, &b, &c),
                 stop_pattern("a != ((void *)0) && b != ((void *)0) && c != ((void *)0)"));
}

} // namespace
