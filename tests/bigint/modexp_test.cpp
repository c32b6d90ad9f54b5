// Barrett reduction, modular and plain powers, integer roots; GMP's mpz_powm, mpz_pow_ui and
// mpz_root as the oracle.
#include "alloc_fail.h"
#include "gmp_oracle.h"
#include "stop_pattern.h"

#include "bigint/bigint_internal.h"

#include <climits>

#include <gtest/gtest.h>

namespace {

// a^e mod m as the module defines it: a zero exponent gives 1 for every modulus (1 included), a
// negative modulus acts as its magnitude.
mpz_class want_powmod(const mpz_class &a, const mpz_class &e, const mpz_class &m) {
    // Answered before GMP is asked, because 1 mod 1 would be 0 while the module's rule gives 1.
    // Past this point e must be positive and m nonzero: mpz_powm divides by the modulus, and a
    // negative exponent would need an inverse.
    if (e == 0) return 1;
    mpz_class r;
    const mpz_class mag = abs(m);
    // The result lies in 0..mag-1 for a negative base too: (-2)^3 mod 7 is -8 mod 7 = 6.
    mpz_powm(r.get_mpz_t(), a.get_mpz_t(), e.get_mpz_t(), mag.get_mpz_t());
    return r;
}

// Exponents of the shapes that stress the loop: one digit, exactly 16 and 17 bits, several digits
// with zero digits inside, 0 and 1.
mpz_class exponent(OperandGen &gen) {
    switch (gen.below(8)) {
    case 0:
        return 0;
    case 1:
        return 1;
    case 2:
        return 1 + gen.below(0xFFFF);
    case 3:
        // Gives 0x8000..0xFFFF, so bit 15 is set and the exponent fills its digit; the next case
        // gives 0x10000..0x1FFFF, where a second digit holds just one bit.
        return 0x8000 + gen.below(0x8000);
    case 4:
        return 0x10000 + gen.below(0x10000);
    case 5: {
        mpz_class e = gen.magnitude(1);
        e <<= 16 * (1 + gen.below(2));
        return e + gen.magnitude(1); // a zero digit or two between
    }
    default:
        return gen.magnitude(1 + gen.below(4));
    }
}

mpz_class nonzero(OperandGen &gen, std::uint32_t max_digits = 0) {
    // A max_digits of 0 selects the generator's full size distribution; otherwise the length is
    // 1..max_digits. The value may be negative but is never 0, since magnitude forces a nonzero
    // top digit.
    return max_digits == 0 ? gen.operand() : gen.operand(1 + gen.below(max_digits));
}

TEST(Powmod, Table) {
    struct Row {
        const char *name;
        mpz_class a, e, m, want;
    };
    // Expected values are fixed numbers, so this table also stands apart from the GMP oracle. The
    // last modulus, 2^64 + 13, has 65 bits and so takes five 16-bit digits; 65536 is the smallest
    // two-digit modulus.
    const Row rows[] = {
        {"small", 4, 13, 497, 445},
        {"negative base is reduced first", -2, 3, 7, 6},
        {"zero exponent", 12345, 0, 7, 1},
        {"zero exponent, modulus 1", 5, 0, 1, 1},
        {"modulus 1", 5, 3, 1, 0},
        {"exponent 1", 100, 1, 7, 2},
        {"zero base", 0, 5, 7, 0},
        {"base above the modulus", 100, 3, 7, 1},
        {"base a multiple of the modulus", 21, 2, 7, 0},
        {"modulus b, even", 3, 40, 65536, 59425},
        {"negative modulus works as its magnitude", 4, 13, -497, 445},
        {"two-digit modulus", 123456789, 65537, mpz_class("4294967291"), mpz_class("3923696565")},
        {"five-digit modulus", 2, 100, (mpz_class(1) << 64) + 13,
         mpz_class("18446743180356354061")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const mpz_class &want = row.want;
        // The output starts at -99, so a call that left the old sign or value in place would be
        // noticed.
        Rec a(row.a), e(row.e), m(row.m), c(-99);
        ASSERT_EQ(mpb_powmod(&a, &e, &m, &c), MPB_OK);
        EXPECT_TRUE(equals(&c, want));
        EXPECT_TRUE(equals(&a, row.a));
        EXPECT_TRUE(equals(&e, row.e));
        EXPECT_TRUE(equals(&m, row.m));
    }
}

TEST(Powmod, ZeroModulusAndNegativeExponentWriteNothing) {
    // c is given to each of the calls below and compared once at the end: a write by any of them
    // would have replaced -42, unless it happened to store that same value.
    Rec a(3), e(5), neg(-5), zero(0), m(7), c(-42);
    EXPECT_EQ(mpb_powmod(&a, &e, &zero, &c), MPB_UNDEF);
    EXPECT_EQ(mpb_powmod(&a, &neg, &zero, &c), MPB_UNDEF) << "zero modulus is tested first";
    EXPECT_EQ(mpb_powmod(&a, &neg, &m, &c), MPB_RANGE);
    EXPECT_EQ(mpb_powmod_known(&a, &e, &zero, &m, &c), MPB_UNDEF);
    // The modulus also stands in the constant's place here; the expected result depends on the
    // negative exponent, not on a usable constant.
    EXPECT_EQ(mpb_powmod_known(&a, &neg, &m, &m, &c), MPB_RANGE);
    EXPECT_EQ(mpb_powmod_exp_value(&a, -1, &m, &c), MPB_RANGE);
    EXPECT_EQ(mpb_powmod_base_value(3, &e, &zero, &c), MPB_UNDEF);
    EXPECT_TRUE(equals(&c, -42));
}

TEST(Barrett, ConstantTable) {
    struct Row {
        mpz_class m, want;
    };
    // The constant is b^(2k) / m with b = 2^16 and k the digit count of m. For 497, k = 1 and 2^32
    // / 497 gives 8641785; for 65536, k = 2 and 2^64 / 2^16 gives 2^48. The quotient truncates
    // towards zero, so -497 gives -8641785 and not -8641786.
    const Row rows[] = {
        {497, 8641785},          {65535, 65537},   {65536, mpz_class(1) << 48},
        {1, mpz_class(1) << 32}, {-497, -8641785},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(hex(row.m));
        // The old output is negative and 13 digits long, longer than each expected constant, so
        // leftover high digits or a leftover sign would show.
        Rec m(row.m), c(-(mpz_class(1) << 200));
        ASSERT_EQ(mpb_barrett_const(&m, &c), MPB_OK);
        EXPECT_TRUE(equals(&c, row.want));
    }
    Rec zero(0), c(5);
    EXPECT_EQ(mpb_barrett_const(&zero, &c), MPB_UNDEF);
}

TEST(Barrett, RarePaths) {
    struct Row {
        const char *name;
        mpz_class x, m, want;
    };
    // Both moduli have k = 2, so b^(k+1) is 2^48. The first x is a multiple of 2^48, which makes
    // its low part r1 zero; the second is just below b^(2k) = 2^64, the bound for a reducible x.
    const Row rows[] = {
        // r1 is 0, so r1 - r2 is negative and b^(k+1) is added back.
        {"negative difference", mpz_class(1236) << 48, 1390916664, 294787560},
        // The quotient estimate is two below the true quotient.
        {"two corrections", mpz_class("17520158467121062983"), 66194, 23737},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Rec m(row.m), mu(0), xr(row.x), t1(0), t2(0);
        ASSERT_EQ(mpb_barrett_const(&m, &mu), MPB_OK);
        // The reduction works in place: xr goes in as x and comes out as the residue, with t1 and
        // t2 as scratch records. It reports success as a truth value, not as an mp_res.
        ASSERT_TRUE(mpb_barrett_reduce(&xr, &m, &mu, &t1, &t2));
        EXPECT_TRUE(equals(&xr, row.want));
    }
}

TEST(Barrett, ReduceDifferential) {
    constexpr std::uint64_t seed = 0xBA77E77;
    OperandGen gen(seed);
    for (int i = 0; i < 3000; ++i) {
        const mpz_class m = abs(gen.operand());
        // Digit count of m, the k of the reduction: 497 has 9 bits, and (9 + 15) / 16 = 1.
        const std::uint32_t k =
            static_cast<std::uint32_t>(mpz_sizeinbase(m.get_mpz_t(), 2) + 15) / 16;
        // Mostly products of two residues, sometimes anything below b^(2k).
        mpz_class x;
        if (gen.coin()) {
            // A k-digit draw can exceed m, so each factor is reduced first. The product is then
            // below m^2, and so below b^(2k).
            x = (abs(gen.operand(k)) % m) * (abs(gen.operand(k)) % m);
        } else {
            x = abs(gen.operand(1 + gen.below(2 * k)));
            // Takes x from the very top of the range: b^(2k) - 1, or that less m or 2m. With k = 1
            // the first of these is 2^32 - 1.
            if (gen.below(4) == 0) x = (mpz_class(1) << (32 * k)) - 1 - gen.below(3) * m;
            if (x < 0) x = 0;
        }
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << " case " << i << " m " << hex(m) << " x " << hex(x));
        Rec mr(m), mu(0), xr(x), t1(0), t2(0);
        ASSERT_EQ(mpb_barrett_const(&mr, &mu), MPB_OK);
        // Checks the constant against GMP before it is used, so that a wrong constant is not
        // mistaken for a wrong reduction.
        mpz_class want_mu = (mpz_class(1) << (32 * k)) / m;
        ASSERT_TRUE(equals(&mu, want_mu));
        ASSERT_TRUE(mpb_barrett_reduce(&xr, &mr, &mu, &t1, &t2));
        ASSERT_TRUE(equals(&xr, x % m));
    }
}

TEST(Powmod, DifferentialInEveryAliasingForm) {
    constexpr std::uint64_t seed = 0x90E3D;
    OperandGen gen(seed);
    for (int i = 0; i < 3000; ++i) {
        // Forms 0 to 3 use separate records and write to a spare record, the base, the exponent or
        // the modulus. Forms 4 and 5 pass one record for all three inputs and write to a spare
        // record or to that record itself.
        const int form = i % 6;
        mpz_class a, e, m;
        if (form < 4) {
            a = gen.below(10) == 0 ? mpz_class(0) : gen.operand();
            e = exponent(gen);
            m = gen.below(20) == 0 ? mpz_class(1) : nonzero(gen);
        } else {
            // One record as base, exponent and modulus: keep it small, it is the exponent too.
            a = e = m = abs(nonzero(gen, 3));
        }
        SCOPED_TRACE(testing::Message() << "seed " << seed << " case " << i << " form " << form
                                        << " a " << hex(a) << " e " << hex(e) << " m " << hex(m));
        // Computed from the GMP values, which stay unchanged when the call writes over one of the
        // records.
        const mpz_class want = want_powmod(a, e, m);
        Rec ra(a), re(e), rm(m), rc(-7);
        mp_res res;
        mp_bigint *out;
        switch (form) {
        case 0:
            // The assignment inside the argument passes the output pointer and also keeps it for
            // the checks after the switch.
            res = mpb_powmod(&ra, &re, &rm, out = &rc);
            break;
        case 1:
            res = mpb_powmod(&ra, &re, &rm, out = &ra);
            break;
        case 2:
            res = mpb_powmod(&ra, &re, &rm, out = &re);
            break;
        case 3:
            res = mpb_powmod(&ra, &re, &rm, out = &rm);
            break;
        case 4:
            res = mpb_powmod(&ra, &ra, &ra, out = &rc);
            break;
        default:
            res = mpb_powmod(&ra, &ra, &ra, out = &ra);
            break;
        }
        ASSERT_EQ(res, MPB_OK);
        ASSERT_TRUE(equals(out, want));
        // The inputs that are not the output are intact.
        if (form <= 3) {
            // The first half of each condition skips the record that received the result; the
            // other two must still hold their inputs.
            ASSERT_TRUE(out == &ra || equals(&ra, a));
            ASSERT_TRUE(out == &re || equals(&re, e));
            ASSERT_TRUE(out == &rm || equals(&rm, m));
        }
    }
}

TEST(Powmod, SignatureSizes) {
    // 1024-bit moduli with 160- and 320-bit exponents, through every entry point.
    constexpr std::uint64_t seed = 0xD5A;
    OperandGen gen(seed);
    for (int i = 0; i < 30; ++i) {
        // Setting the lowest bit makes the modulus odd and leaves its top digit alone, so it still
        // has 64 digits.
        const mpz_class m = gen.magnitude(64) | 1;
        const mpz_class a = gen.magnitude(64) % m;
        const mpz_class e = gen.magnitude(i % 2 == 0 ? 10 : 20);
        SCOPED_TRACE(testing::Message() << "seed " << seed << " case " << i);
        const mpz_class want = want_powmod(a, e, m);
        Rec ra(a), re(e), rm(m), rc(0), mu(0);
        ASSERT_EQ(mpb_powmod(&ra, &re, &rm, &rc), MPB_OK);
        ASSERT_TRUE(equals(&rc, want));
        ASSERT_EQ(mpb_barrett_const(&rm, &mu), MPB_OK);
        // Writing to re destroys the exponent, so this call comes after the plain mpb_powmod that
        // reads it.
        ASSERT_EQ(mpb_powmod_known(&ra, &re, &rm, &mu, &re), MPB_OK) << "c = e";
        ASSERT_TRUE(equals(&re, want));
    }
}

TEST(Powmod, KnownConstantAndValueVariants) {
    constexpr std::uint64_t seed = 0x6A0;
    OperandGen gen(seed);
    for (int i = 0; i < 600; ++i) {
        const mpz_class m = nonzero(gen);
        const mpz_class a = gen.operand();
        const mpz_class e = exponent(gen);
        // The cast keeps the low 32 bits of the draw, so negative bases occur as well. The
        // exponent value below is held to 0..99999, because a negative one is refused.
        const std::int32_t v = static_cast<std::int32_t>(gen.rng());
        const std::int32_t ev = static_cast<std::int32_t>(gen.below(100000));
        SCOPED_TRACE(testing::Message() << "seed " << seed << " case " << i);
        Rec ra(a), re(e), rm(m), mu(0), c(0);
        ASSERT_EQ(mpb_barrett_const(&rm, &mu), MPB_OK);
        mp_bigint *outs[] = {&c, &ra, &re, &rm};
        // Rotates the output through a spare record, the base, the exponent and the modulus, one
        // per case.
        mp_bigint *out = outs[i % 4];
        ASSERT_EQ(mpb_powmod_known(&ra, &re, &rm, &mu, out), MPB_OK);
        ASSERT_TRUE(equals(out, want_powmod(a, e, m)));
        // The call above may have written over any one of these three, so all are reloaded before
        // the value variants read them. mu needs no reload, as it is never an output and is not
        // used again.
        ra.set(a);
        re.set(e);
        rm.set(m);
        ASSERT_EQ(mpb_powmod_base_value(v, &re, &rm, &c), MPB_OK);
        ASSERT_TRUE(equals(&c, want_powmod(v, e, m)));
        ASSERT_EQ(mpb_powmod_exp_value(&ra, ev, &rm, &c), MPB_OK);
        ASSERT_TRUE(equals(&c, want_powmod(a, ev, m)));
    }
}

TEST(Powmod, LoopDoesNotAllocate) {
    // Below the split size the scratch records are sized once: the allocations of a call do not
    // depend on the exponent's length.
    OperandGen gen(0xA110C);
    const mpz_class m = gen.magnitude(12);
    // With 11 digits against the modulus's 12 the base is already below the modulus, and it is the
    // same for both exponents, so only the exponent's length differs between the two runs.
    const mpz_class a = gen.magnitude(11);
    long counts[2];
    // One exponent has a single bit, the other 20 digits and thus at least 305 bits. An allocation
    // made for each exponent bit would drive the two counts far apart.
    const mpz_class exps[2] = {1, gen.magnitude(20)};
    for (int i = 0; i < 2; ++i) {
        Rec ra(a), re(exps[i]), rm(m), rc(0);
        alloc_fail_off();
        ASSERT_EQ(mpb_powmod(&ra, &re, &rm, &rc), MPB_OK);
        // Read straight after the call, before equals and the oracle do any work of their own.
        counts[i] = alloc_count();
        ASSERT_TRUE(equals(&rc, want_powmod(a, exps[i], m)));
    }
    EXPECT_EQ(counts[0], counts[1]);
}

TEST(Pow, TableAndDifferential) {
    struct Row {
        mpz_class a;
        std::int32_t e;
        mpz_class want;
    };
    // 0^0 is defined as 1. (-1)^1000001 runs a long exponent while the result stays one digit, and
    // its odd exponent must keep the minus sign.
    const Row rows[] = {
        {-3, 3, -27}, {12345, 0, 1},     {0, 0, 1},
        {0, 7, 0},    {-1, 1000001, -1}, {0xFFFF, 2, mpz_class(0xFFFF) * 0xFFFF},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(hex(row.a));
        Rec a(row.a), c(99);
        ASSERT_EQ(mpb_pow(&a, row.e, &c), MPB_OK);
        EXPECT_TRUE(equals(&c, row.want));
        // The in-place form comes last because it replaces the base that the first call needs.
        ASSERT_EQ(mpb_pow(&a, row.e, &a), MPB_OK) << "c = a";
        EXPECT_TRUE(equals(&a, row.want));
    }
    struct ValueRow {
        std::int32_t a, e;
        mpz_class want;
    };
    // These rows sit at the edge of 32 bits: 2^31 no longer fits std::int32_t, and INT32_MIN has a
    // magnitude of 2^31 that cannot be formed by negating it in that type. Its square is 2^62.
    const ValueRow value_rows[] = {
        {2, 31, mpz_class(1) << 31},
        {INT32_MIN, 2, mpz_class(1) << 62},
        {-2, 63, -(mpz_class(1) << 63)},
        {7, 0, 1},
    };
    for (const ValueRow &row : value_rows) {
        Rec c(5);
        ASSERT_EQ(mpb_pow_value(row.a, row.e, &c), MPB_OK);
        EXPECT_TRUE(equals(&c, row.want)) << row.a << "^" << row.e;
    }

    constexpr std::uint64_t seed = 0x90;
    OperandGen gen(seed);
    for (int i = 0; i < 2000; ++i) {
        const mpz_class a = gen.operand(1 + gen.below(24));
        const std::int32_t e = static_cast<std::int32_t>(gen.below(12));
        SCOPED_TRACE(testing::Message() << "seed " << seed << " case " << i);
        mpz_class want;
        mpz_pow_ui(want.get_mpz_t(), a.get_mpz_t(), static_cast<unsigned long>(e));
        Rec ra(a), rc(0);
        // Odd cases write over the base and even cases use a separate output. Exponents are 0..11,
        // so with bases of up to 24 digits a result has at most 264 digits.
        ASSERT_EQ(mpb_pow(&ra, e, i % 2 ? &ra : &rc), MPB_OK);
        ASSERT_TRUE(equals(i % 2 ? &ra : &rc, want));
    }
}

TEST(Root, Table) {
    struct Row {
        mpz_class a;
        std::int32_t n;
        mpz_class want;
        mp_res res;
    };
    const mpz_class big = (mpz_class(1) << 1000) + 12345;
    // Roots truncate towards zero: the cube root of -26 is -2, although (-3)^3 = -27 is nearer.
    // big has 1001 bits, so its 1000th root is 2 while its 1001st is already 1. Its square root is
    // exactly 2^500 after truncation, because (2^500 + 1)^2 exceeds 2^1000 by more than 12345.
    const Row rows[] = {
        {27, 3, 3, MPB_OK},
        {26, 3, 2, MPB_OK},
        {-27, 3, -3, MPB_OK},
        {-26, 3, -2, MPB_OK},
        {-4, 2, 0, MPB_UNDEF},
        {0, 5, 0, MPB_OK},
        {1, 2, 1, MPB_OK},
        {big, 1, big, MPB_OK},
        {-big, 1, -big, MPB_OK},
        {big, 2, mpz_class(1) << 500, MPB_OK},
        {big, 1000, 2, MPB_OK},
        {big, 1001, 1, MPB_OK},
        {big, INT_MAX, 1, MPB_OK},
        {-big, INT_MAX, -1, MPB_OK},
        {(mpz_class(1) << 64) - 1, 64, 1, MPB_OK},
        {mpz_class(1) << 64, 64, 2, MPB_OK},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << hex(row.a) << " root " << row.n);
        Rec a(row.a), c(-5);
        ASSERT_EQ(mpb_root(&a, row.n, &c), row.res);
        // When the root is undefined the output must keep its starting -5, so that row's want
        // field is not consulted.
        EXPECT_TRUE(equals(&c, row.res == MPB_OK ? row.want : mpz_class(-5)));
        EXPECT_TRUE(equals(&a, row.a));
    }
}

TEST(Root, Differential) {
    constexpr std::uint64_t seed = 0x2007;
    OperandGen gen(seed);
    for (int i = 0; i < 2000; ++i) {
        mpz_class a = gen.below(10) == 0 ? mpz_class(0) : gen.operand();
        // One case in eight takes a high root, 10..309, which often exceeds the bit length of a
        // short operand and then gives 1 or -1; the others use 1..7.
        const std::int32_t n = gen.below(8) == 0 ? static_cast<std::int32_t>(10 + gen.below(300))
                                                 : static_cast<std::int32_t>(1 + gen.below(7));
        // An even root of a negative number is undefined, both here and in GMP, so the sign is
        // dropped. Odd roots keep it.
        if (n % 2 == 0) a = abs(a);
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << " case " << i << " a " << hex(a) << " n " << n);
        mpz_class want;
        mpz_root(want.get_mpz_t(), a.get_mpz_t(), static_cast<unsigned long>(n));
        Rec ra(a), rc(0);
        mp_bigint *out = i % 2 ? &ra : &rc;
        ASSERT_EQ(mpb_root(&ra, n, out), MPB_OK);
        ASSERT_TRUE(equals(out, want));
    }
}

TEST(ModexpOom, EveryAllocationFailure) {
    OperandGen gen(0x00A);
    const mpz_class m = gen.magnitude(9) | 1, a = -gen.magnitude(12), e = gen.magnitude(3);
    const mpz_class want = want_powmod(a, e, m);
    // A modulus past the split size, with a short exponent, reaches the split's scratch blocks.
    const mpz_class big_m = gen.magnitude(24), big_e = 5;
    const mpz_class big_want = want_powmod(a, big_e, big_m);
    Rec mr(m), mu(0);
    ASSERT_EQ(mpb_barrett_const(&mr, &mu), MPB_OK);
    // Taken from the module itself, so the barrett_const sweep below compares against the module's
    // own earlier result; the Barrett tests are what compare the constant with GMP.
    const mpz_class mu_value = mu.value();
    // Both factors are residues of m, so the product is in range. Modulo m it equals (-1) * (-2) =
    // 2, a short result from an 18-digit input or one close to that length.
    const mpz_class reduce_x = (m - 1) * (m - 2);
    mpz_class pow7, pow_value_want, root3, root5;
    mpz_pow_ui(pow7.get_mpz_t(), a.get_mpz_t(), 7);
    mpz_pow_ui(pow_value_want.get_mpz_t(), mpz_class(-3).get_mpz_t(), 45);
    mpz_root(root3.get_mpz_t(), a.get_mpz_t(), 3);
    mpz_root(root5.get_mpz_t(), a.get_mpz_t(), 5);

    // In each entry the number list names the inputs that the call does not write, so an input
    // that doubles as the output is left out: c = a lists 1 and 2, and the in-place reduction
    // lists the modulus and the constant but not x. The indices in the calls can run past the
    // given values, as with r[3] after three inputs, where the result goes.
    const OomCase sweeps[] = {
        {"powmod",
         {a, e, m},
         {0, 1, 2},
         [](mp_bigint *r) { return mpb_powmod(&r[0], &r[1], &r[2], &r[3]); },
         result_is(3, want)},
        {"powmod c = a",
         {a, e, m},
         {1, 2},
         [](mp_bigint *r) { return mpb_powmod(&r[0], &r[1], &r[2], &r[0]); },
         result_is(0, want)},
        {"powmod c = e",
         {a, e, m},
         {0, 2},
         [](mp_bigint *r) { return mpb_powmod(&r[0], &r[1], &r[2], &r[1]); },
         result_is(1, want)},
        {"powmod c = m",
         {a, e, m},
         {0, 1},
         [](mp_bigint *r) { return mpb_powmod(&r[0], &r[1], &r[2], &r[2]); },
         result_is(2, want)},
        {"powmod, split products",
         {a, big_e, big_m},
         {0, 1, 2},
         [](mp_bigint *r) { return mpb_powmod(&r[0], &r[1], &r[2], &r[3]); },
         result_is(3, big_want)},
        {"powmod_known c = m",
         {a, e, m, mu_value},
         {0, 1, 3},
         [](mp_bigint *r) { return mpb_powmod_known(&r[0], &r[1], &r[2], &r[3], &r[2]); },
         result_is(2, want)},
        {"powmod_known",
         {a, e, m, mu_value},
         {0, 1, 2, 3},
         [](mp_bigint *r) { return mpb_powmod_known(&r[0], &r[1], &r[2], &r[3], &r[4]); },
         result_is(4, want)},
        {"powmod_base_value c = e",
         {e, m},
         {1},
         [](mp_bigint *r) { return mpb_powmod_base_value(-77777, &r[0], &r[1], &r[0]); },
         result_is(0, want_powmod(-77777, e, m))},
        {"powmod_exp_value",
         {a, m},
         {0, 1},
         [](mp_bigint *r) { return mpb_powmod_exp_value(&r[0], 100001, &r[1], &r[2]); },
         result_is(2, want_powmod(a, 100001, m))},
        {"barrett_reduce",
         {reduce_x, m, mu_value},
         {1, 2},
         [](mp_bigint *r) {
             // Turns the truth value into an mp_res so that this call fits the same table; false
             // counts as a failed allocation.
             return mpb_barrett_reduce(&r[0], &r[1], &r[2], &r[3], &r[4]) ? MPB_OK : MPB_MEMORY;
         },
         result_is(0, reduce_x % m)},
        {"barrett_const",
         {m},
         {0},
         [](mp_bigint *r) { return mpb_barrett_const(&r[0], &r[1]); },
         result_is(1, mu_value)},
        {"pow c = a",
         {a},
         {},
         [](mp_bigint *r) { return mpb_pow(&r[0], 7, &r[0]); },
         result_is(0, pow7)},
        {"pow_value",
         {},
         {},
         [](mp_bigint *r) { return mpb_pow_value(-3, 45, &r[0]); },
         result_is(0, pow_value_want)},
        {"root",
         {a},
         {0},
         [](mp_bigint *r) { return mpb_root(&r[0], 3, &r[1]); },
         result_is(1, root3)},
        {"root c = a",
         {a},
         {},
         [](mp_bigint *r) { return mpb_root(&r[0], 5, &r[0]); },
         result_is(0, root5)},
    };
    oom_sweep_table(sweeps);
}

TEST(ModexpDeathTest, PreconditionsStop) {
    // EXPECT_DEATH runs its statement in a child process, so these records remain usable from one
    // check to the next.
    Rec a(3), e(5), m(7), c(0);
    EXPECT_DEATH((void)mpb_powmod(&a, nullptr, &m, &c),
                 stop_pattern("a != ((void *)0) && b != ((void *)0) && c != ((void *)0) && "
                              "m != ((void *)0)"));
    EXPECT_DEATH((void)mpb_powmod_known(&a, &e, &m, &m, nullptr), stop_pattern("a && b && m && c"));
    EXPECT_DEATH((void)mpb_barrett_const(&m, &m),
                 stop_pattern("m != ((void *)0) && c != ((void *)0) && m != c"));
    // A negative exponent stops the program here, whereas mpb_powmod reports it as MPB_RANGE.
    // mpb_root likewise stops on a root of 0, and does not return MPB_UNDEF for it.
    EXPECT_DEATH((void)mpb_pow(&a, -1, &c), stop_pattern("b >= 0 && c != ((void *)0)"));
    EXPECT_DEATH((void)mpb_pow_value(2, 3, nullptr), stop_pattern("b >= 0 && c != ((void *)0)"));
    EXPECT_DEATH((void)mpb_root(&a, 0, &c),
                 stop_pattern("a != ((void *)0) && c != ((void *)0) && b > 0"));
}

} // namespace
