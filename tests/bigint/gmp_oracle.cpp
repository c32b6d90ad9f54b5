/*
 * Moves values between mp_bigint records and GMP integers through the raw digits, so that GMP can
 * judge the module's results. A test draws operands from the generator, loads them into records
 * that clear themselves, runs the operation and passes the output to equals, which checks the
 * storage rules, then the value rules, and then compares the digits' value. The two expect
 * functions repeat this for each aliasing form with newly built records, since a form that writes
 * over an input spoils it for the next.
 */
#include "gmp_oracle.h"

#include "bigint/bigint_internal.h"

#include <vector>

mpz_class to_mpz(const mp_bigint *z) {
    mpz_class v;
    mpz_import(v.get_mpz_t(), z->used, -1, sizeof(mp_dig), 0, 0, z->digits);
    // mpz_import yields a non-negative number, so the sign is applied afterwards. A zero marked
    // MP_MINUS still reads as 0, which is why is_valid tests for it separately.
    if (z->sign == MP_MINUS) v = -v;
    return v;
}

bool from_mpz(mp_bigint *z, const mpz_class &v) {
    const std::size_t bits = mpz_sizeinbase(v.get_mpz_t(), 2);
    // Rounds bits up to whole 16-bit digits: 17 bits give (17 + 15) / 16 = 2. For 0 mpz_sizeinbase
    // reports 1 bit, so at least one digit is requested.
    const std::uint32_t n = static_cast<std::uint32_t>((bits + 15) / 16);
    if (!mpb_grow(z, n)) return false;
    std::size_t count = 0;
    mpz_export(z->digits, &count, -1, sizeof(mp_dig), 0, 0, v.get_mpz_t());
    // mpz_export writes no word for 0, but a record needs used >= 1, so the single zero digit is
    // stored by hand.
    if (count == 0) {
        z->digits[0] = 0;
        count = 1;
    }
    z->used = static_cast<std::uint32_t>(count);
    z->sign = sgn(v) < 0 ? MP_MINUS : MP_ZPOS;
    return true;
}

testing::AssertionResult is_storage_valid(const mp_bigint *z) {
    if (!z->digits) return testing::AssertionFailure() << "digits is null";
    if (z->used < 1 || z->used > z->alloc)
        return testing::AssertionFailure() << "used " << z->used << " alloc " << z->alloc;
    const bool is_inline = z->digits == &z->inline_digit;
    if (is_inline != (z->alloc == 1))
        return testing::AssertionFailure() << "inline " << is_inline << " with alloc " << z->alloc;
    if (!is_inline && z->alloc % 2 != 0)
        return testing::AssertionFailure() << "odd heap capacity " << z->alloc;
    if (z->sign != MP_ZPOS && z->sign != MP_MINUS)
        return testing::AssertionFailure() << "sign " << int(z->sign);
    return testing::AssertionSuccess();
}

testing::AssertionResult is_valid(const mp_bigint *z) {
    testing::AssertionResult storage = is_storage_valid(z);
    if (!storage) return storage;
    // Indexing used - 1 relies on the storage check having established used >= 1.
    if (z->used > 1 && z->digits[z->used - 1] == 0)
        return testing::AssertionFailure() << "not trimmed, used " << z->used;
    if (z->used == 1 && z->digits[0] == 0 && z->sign != MP_ZPOS)
        return testing::AssertionFailure() << "negative zero";
    return testing::AssertionSuccess();
}

testing::AssertionResult equals(const mp_bigint *z, const mpz_class &v) {
    testing::AssertionResult valid = is_valid(z);
    if (!valid) return valid;
    const mpz_class got = to_mpz(z);
    if (got != v) return testing::AssertionFailure() << "got " << hex(got) << ", want " << hex(v);
    return testing::AssertionSuccess();
}

Rec::Rec(const mpz_class &v) : mp_bigint{} {
    if (mpb_init(this) != MPB_OK || !from_mpz(this, v))
        ADD_FAILURE() << "could not set up a test record";
}

void Rec::set(const mpz_class &v) {
    if (!from_mpz(this, v)) ADD_FAILURE() << "could not set a test record";
}

std::string hex(const mpz_class &v) {
    mpz_class m = abs(v);
    return (sgn(v) < 0 ? "-0x" : "0x") + m.get_str(16);
}

std::uint32_t OperandGen::size() {
    // On average, of ten draws two fall in 1..4, two in 21..23, two in 44..47 and four in 1..200.
    switch (below(10)) {
    case 0:
    case 1:
        return 1 + below(4);
    case 2:
    case 3:
        return 21 + below(3);
    case 4:
    case 5:
        return 44 + below(4);
    default:
        return 1 + below(200);
    }
}

mpz_class OperandGen::magnitude(std::uint32_t digits) {
    std::vector<mp_dig> d(digits);
    const std::uint32_t pattern = below(10);
    for (std::uint32_t i = 0; i < digits; ++i) {
        switch (pattern) {
        case 0:
        case 1:
            d[i] = 0xFFFF;
            break;
        case 2: // sparse: mostly zero or all-ones digits
            d[i] = below(3) == 0 ? static_cast<mp_dig>(rng()) : (coin() ? 0 : 0xFFFF);
            break;
        default:
            d[i] = static_cast<mp_dig>(rng());
        }
    }
    if (pattern == 3)
        d[digits - 1] = 0x8000;
    else if (pattern == 4)
        d[digits - 1] = 0xFFFF;
    // A random or sparse top digit can be 0, which would shorten the number; 1 keeps the digit
    // count exact. The index needs digits >= 1.
    if (d[digits - 1] == 0) d[digits - 1] = 1;
    mpz_class v;
    mpz_import(v.get_mpz_t(), digits, -1, sizeof(mp_dig), 0, 0, d.data());
    return v;
}

mpz_class OperandGen::operand() {
    return operand(size());
}

mpz_class OperandGen::operand(std::uint32_t digits) {
    mpz_class v = magnitude(digits);
    // Negating an mpz_class yields an expression object, so the explicit conversion gives both
    // branches one type.
    return coin() ? mpz_class(-v) : v;
}

void expect_binary_forms(BinaryOp op, const Oracle2 &want, const mpz_class &a, const mpz_class &b,
                         const mpz_class &junk) {
    {
        Rec ra(a), rb(b), rc(junk);
        // A failed ASSERT leaves this helper but not the calling test, which carries on after the
        // call.
        ASSERT_EQ(op(&ra, &rb, &rc), MPB_OK) << "c distinct";
        EXPECT_TRUE(equals(&rc, want(a, b))) << "c distinct";
        EXPECT_TRUE(equals(&ra, a)) << "a changed";
        EXPECT_TRUE(equals(&rb, b)) << "b changed";
    }
    {
        Rec ra(a), rb(b);
        ASSERT_EQ(op(&ra, &rb, &ra), MPB_OK) << "c = a";
        EXPECT_TRUE(equals(&ra, want(a, b))) << "c = a";
        EXPECT_TRUE(equals(&rb, b)) << "b changed";
    }
    {
        Rec ra(a), rb(b);
        ASSERT_EQ(op(&ra, &rb, &rb), MPB_OK) << "c = b";
        EXPECT_TRUE(equals(&rb, want(a, b))) << "c = b";
        EXPECT_TRUE(equals(&ra, a)) << "a changed";
    }
    {
        Rec ra(a);
        ASSERT_EQ(op(&ra, &ra, &ra), MPB_OK) << "c = a = b";
        // b plays no part in this form, so the expected value is want(a, a).
        EXPECT_TRUE(equals(&ra, want(a, a))) << "c = a = b";
    }
}

void expect_unary_forms(UnaryOp op, const Oracle1 &want, const mpz_class &a,
                        const mpz_class &junk) {
    {
        Rec ra(a), rc(junk);
        ASSERT_EQ(op(&ra, &rc), MPB_OK) << "c distinct";
        EXPECT_TRUE(equals(&rc, want(a))) << "c distinct";
        EXPECT_TRUE(equals(&ra, a)) << "a changed";
    }
    {
        Rec ra(a);
        ASSERT_EQ(op(&ra, &ra), MPB_OK) << "c = a";
        EXPECT_TRUE(equals(&ra, want(a))) << "c = a";
    }
}
