// Storage rules that callers rely on: inline digit, even capacities, capacity never shrinks,
// swap of inline and heap records, clearing twice, views over native values.
#include "alloc_fail.h"
#include "gmp_oracle.h"

#include "bigint/bigint_internal.h"

#include <gtest/gtest.h>

namespace {

// Checks where a record keeps its digits and how much room it has, from initialisation through
// copy, growth and swap to release. An owning record of capacity 1 points digits at its own
// inline_digit, and a larger one holds a heap vector; a view borrows the caller's array instead.
// Several tests take alloc_live() first and compare it after release, so a leaked or doubly
// released vector shows up as a changed count. The StorageMemory tests make allocations fail and
// rely on a failed init leaving digits null, which mpb_clear accepts.
TEST(Storage, InitIsInlineZeroAndClearTwiceIsHarmless) {
    mp_bigint z;
    const long live = alloc_live();
    ASSERT_EQ(mpb_init(&z), MPB_OK);
    EXPECT_TRUE(equals(&z, 0));
    EXPECT_EQ(z.alloc, 1u);
    EXPECT_EQ(z.digits, &z.inline_digit);
    EXPECT_EQ(alloc_live(), live);
    mpb_clear(&z);
    EXPECT_EQ(z.digits, nullptr);
    mpb_clear(&z);
    mpb_clear(nullptr);
    EXPECT_EQ(alloc_live(), live);
    EXPECT_EQ(mpb_init(nullptr), MPB_BADARG);
}

TEST(Storage, InitSizeRoundsToEvenCapacity) {
    struct Row {
        std::uint32_t prec, alloc;
    };
    // A request for 0 gets the default of 8 digits, while 1 stays inline. Other requests round up
    // to even, so 3 gives 4 and 9 gives 10.
    constexpr Row rows[] = {{0, 8}, {1, 1}, {2, 2}, {3, 4}, {8, 8}, {9, 10}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "prec " << row.prec);
        mp_bigint z;
        ASSERT_EQ(mpb_init_size(&z, row.prec), MPB_OK);
        EXPECT_TRUE(equals(&z, 0));
        EXPECT_EQ(z.alloc, row.alloc);
        mpb_clear(&z);
    }
}

TEST(Storage, InitCopyAndInitValueCapacities) {
    struct Row {
        const char *name;
        mpz_class value;
        std::uint32_t alloc;
    };
    const mpz_class two16 = mpz_class(1) << 16;
    // A copy is sized from the digits in use: one digit stays inline, two digits get the minimum
    // heap capacity of 8, and nine digits (2^128) round up to 10.
    const Row rows[] = {
        {"zero", 0, 1},
        {"one digit", 0xFFFF, 1},
        {"negative one digit", -7, 1},
        {"two digits", two16, 8},
        {"negative nine digits", -(mpz_class(1) << (16 * 8)), 10},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Rec old(row.value);
        mp_bigint z;
        ASSERT_EQ(mpb_init_copy(&z, &old), MPB_OK);
        EXPECT_TRUE(equals(&z, row.value));
        EXPECT_EQ(z.alloc, row.alloc);
        EXPECT_EQ(z.digits == &z.inline_digit, row.alloc == 1);
        mpb_clear(&z);
    }
    struct ValueRow {
        std::int32_t v;
        std::uint32_t alloc;
    };
    // The magnitude decides the capacity, not the sign: -65535 fits one 16-bit digit, while 65536
    // and INT32_MIN need two and so get 8.
    constexpr ValueRow values[] = {{INT32_MIN, 8}, {0, 1}, {65535, 1}, {65536, 8}, {-65535, 1}};
    for (const ValueRow &row : values) {
        SCOPED_TRACE(testing::Message() << "value " << row.v);
        mp_bigint z;
        ASSERT_EQ(mpb_init_value(&z, row.v), MPB_OK);
        EXPECT_TRUE(equals(&z, mpz_class(static_cast<long>(row.v))));
        EXPECT_EQ(z.alloc, row.alloc);
        mpb_clear(&z);
    }
}

TEST(Storage, AssignmentsKeepCapacity) {
    // 2^200 takes 13 digits, so the later values, of at most 7 digits, fit the vector z already
    // has.
    Rec z(mpz_class(1) << 200);
    const std::uint32_t alloc = z.alloc;
    ASSERT_EQ(mpb_set_value(&z, -5), MPB_OK);
    EXPECT_TRUE(equals(&z, -5));
    EXPECT_EQ(z.alloc, alloc);

    Rec small(3);
    ASSERT_EQ(mpb_copy(&small, &z), MPB_OK);
    EXPECT_TRUE(equals(&z, 3));
    EXPECT_EQ(z.alloc, alloc);

    ASSERT_EQ(mpb_copy(&z, &z), MPB_OK);
    EXPECT_TRUE(equals(&z, 3));

    z.set(-(mpz_class(1) << 100));
    mpb_zero(&z);
    EXPECT_TRUE(equals(&z, 0));
    EXPECT_EQ(z.alloc, alloc);
}

// The first growth moves from inline to heap and must carry the inline digit over; the second goes
// from heap to heap. Unlike the init calls, mpb_grow applies no minimum of 8: 3 gives 4 and 5
// gives 6.
TEST(Storage, GrowFromInlineKeepsDigit) {
    Rec z(0x1234);
    ASSERT_EQ(z.alloc, 1u);
    ASSERT_TRUE(mpb_grow(&z, 3));
    EXPECT_EQ(z.alloc, 4u);
    EXPECT_NE(z.digits, &z.inline_digit);
    EXPECT_TRUE(equals(&z, 0x1234));
    ASSERT_TRUE(mpb_grow(&z, 5));
    EXPECT_EQ(z.alloc, 6u);
    ASSERT_TRUE(mpb_grow(&z, 2)); // never shrinks
    EXPECT_EQ(z.alloc, 6u);
    EXPECT_TRUE(equals(&z, 0x1234));
}

TEST(Storage, SwapInlineWithHeapRecord) {
    const mpz_class big = -(mpz_class(1) << 90) + 12345;
    const long live = alloc_live();
    {
        Rec a(7), b(big);
        ASSERT_EQ(a.digits, &a.inline_digit);
        mpb_swap(&a, &b);
        EXPECT_TRUE(equals(&a, big));
        EXPECT_TRUE(equals(&b, 7));
        // Exchanging the fields alone would leave b.digits pointing at a's inline_digit, so a swap
        // must re-point an inline record at its own digit.
        EXPECT_EQ(b.digits, &b.inline_digit);
        EXPECT_NE(a.digits, &a.inline_digit);
        // Swapping back covers the opposite case, with the heap record as the first argument.
        mpb_swap(&a, &b);
        EXPECT_TRUE(equals(&a, 7));
        EXPECT_EQ(a.digits, &a.inline_digit);
        EXPECT_TRUE(equals(&b, big));
        mpb_swap(&a, &a);
        EXPECT_TRUE(equals(&a, 7));
        EXPECT_EQ(alloc_live(), live + 1);

        Rec c(1), d(2);
        mpb_swap(&c, &d);
        EXPECT_TRUE(equals(&c, 2));
        EXPECT_TRUE(equals(&d, 1));
        EXPECT_EQ(c.digits, &c.inline_digit);
        EXPECT_EQ(d.digits, &d.inline_digit);
    }
    EXPECT_EQ(alloc_live(), live); // exactly one vector existed and was released once
}

TEST(Storage, NewAndFree) {
    const long live = alloc_live();
    mp_bigint *z = mpb_new();
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(equals(z, 0));
    EXPECT_EQ(z->digits, &z->inline_digit);
    // 1 << 20 needs two digits, so mpb_free has a digit vector to release as well as the record.
    ASSERT_EQ(mpb_set_value(z, 1 << 20), MPB_OK);
    mpb_free(z);
    EXPECT_EQ(alloc_live(), live);

    alloc_fail_after(0);
    // EXPECT rather than ASSERT lets the test run on to alloc_fail_off() when this check fails, so
    // later tests do not inherit the failing allocator.
    EXPECT_EQ(mpb_new(), nullptr);
    alloc_fail_off();
}

TEST(Storage, ViewsOfNativeValues) {
    struct Row {
        std::int32_t v;
        int count;
        mp_dig d0, d1;
    };
    // Digits are stored low first and hold the magnitude: INT32_MIN is 0x80000000, giving 0 and
    // 0x8000. Zero still counts as one digit.
    constexpr Row rows[] = {
        {0, 1, 0, 0},  {0xFFFF, 1, 0xFFFF, 0},    {0x10000, 2, 0, 1},
        {-1, 1, 1, 0}, {INT32_MIN, 2, 0, 0x8000}, {INT32_MAX, 2, 0xFFFF, 0x7FFF},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "value " << row.v);
        mp_dig d[2] = {0xAAAA, 0xAAAA};
        mp_bigint z;
        // The marker shows that a view leaves inline_digit alone. The digits stay in the caller's
        // d, so d must outlive the view, and z is not cleared here.
        z.inline_digit = 0x5555;
        ASSERT_EQ(mpb_view_value(&z, row.v, d), row.count);
        EXPECT_EQ(z.digits, d);
        EXPECT_EQ(z.alloc, 2u);
        EXPECT_EQ(z.used, static_cast<std::uint32_t>(row.count));
        EXPECT_EQ(z.inline_digit, 0x5555);
        EXPECT_EQ(d[0], row.d0);
        if (row.count == 2) {
            EXPECT_EQ(d[1], row.d1);
        }
        EXPECT_EQ(to_mpz(&z), mpz_class(static_cast<long>(row.v)));
    }
}

TEST(StorageMemory, InitSizeFailureLeavesClearableRecord) {
    mp_bigint z;
    alloc_fail_after(0);
    EXPECT_EQ(mpb_init_size(&z, 10), MPB_MEMORY);
    alloc_fail_off();
    EXPECT_EQ(z.digits, nullptr);
    mpb_clear(&z);
    ASSERT_EQ(mpb_init_size(&z, 10), MPB_OK);
    mpb_clear(&z);
}

TEST(StorageMemory, SweepLifeCycleOperations) {
    const mpz_class big = -(mpz_class(1) << 170) + 99;
    const auto keep_value = [&](const mpz_class &want, int index) {
        // Capturing by value gives the returned check its own copy of want, which may be bound to
        // a temporary, as with INT32_MIN below.
        return [=](const mp_bigint *r) { EXPECT_TRUE(equals(&r[index], want)); };
    };
    EXPECT_EQ(oom_sweep(
                  {big, 0}, {0, 1}, [](mp_bigint *r) { return mpb_copy(&r[0], &r[1]); },
                  keep_value(big, 1)),
              1);
    EXPECT_EQ(oom_sweep(
                  {big, 5}, {0}, // a heap record grows by reallocation
                  [](mp_bigint *r) {
                      // Two allocations are expected: 1 << 20 moves r[1] off its inline digit,
                      // then the 11 digits of big outgrow that vector. Only r[0] is listed as
                      // unchanged, because r[1] already holds 1 << 20 when the copy fails.
                      mp_res res = mpb_set_value(&r[1], 1 << 20);
                      return res == MPB_OK ? mpb_copy(&r[0], &r[1]) : res;
                  },
                  keep_value(big, 1)),
              2);
    EXPECT_EQ(oom_sweep({big}, {0},
                        [](mp_bigint *r) {
                            mp_bigint z;
                            const mp_res res = mpb_init_copy(&z, &r[0]);
                            if (res == MPB_OK) {
                                // z is local to the operation, so its value has to be checked
                                // here, before it is cleared.
                                EXPECT_TRUE(equals(&z, to_mpz(&r[0])));
                                mpb_clear(&z);
                            } else {
                                EXPECT_EQ(z.digits, nullptr);
                            }
                            return res;
                        }),
              1);
    EXPECT_EQ(oom_sweep({}, {},
                        [](mp_bigint *) {
                            mp_bigint z;
                            const mp_res res = mpb_init_value(&z, -70000);
                            if (res == MPB_OK) {
                                EXPECT_TRUE(equals(&z, -70000));
                            }
                            // The clear runs on both paths, so it also covers a record whose
                            // initialisation failed.
                            mpb_clear(&z);
                            return res;
                        }),
              1);
    EXPECT_EQ(oom_sweep(
                  {0}, {}, [](mp_bigint *r) { return mpb_set_value(&r[0], INT32_MIN); },
                  keep_value(INT32_MIN, 0)),
              1);
}

} // namespace
