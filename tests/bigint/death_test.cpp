// Broken preconditions stop the program in every build type, naming the unit and the condition.
#include "gmp_oracle.h"

#include "bigint/bigint_internal.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace {

// Turns the condition text into a regular expression for the whole diagnostic. Conditions are full
// of parentheses, stars and pipes, so each regex metacharacter gets a backslash; unescaped, the
// "((void *)0)" in a condition would be read as groups and would not match its own text.
std::string diagnostic(const std::string &condition) {
    std::string escaped;
    for (char ch : condition) {
        if (std::string("()*.&|\\[]{}+?^$").find(ch) != std::string::npos) escaped += '\\';
        escaped += ch;
    }
    return "^bigint: .*: Assertion `" + escaped + "' failed\\.";
}

TEST(BigintDeathTest, BrokenPreconditionsNameTheCondition) {
    // The condition must be spelled as it is after macro expansion, hence "((void *)0)" for a null
    // pointer.
    struct Row {
        const char *name;
        std::function<void()> call;
        const char *condition;
    };
    const Row rows[] = {
        {"division without outputs",
         [] {
             // Two null outputs are equal pointers, so q != r rejects this call just as it rejects
             // one record passed twice.
             Rec a(7), b(2);
             (void)mpb_div(&a, &b, nullptr, nullptr);
         },
         "a != ((void *)0) && b != ((void *)0) && q != r"},
        {"division into one record twice",
         [] {
             Rec a(7), b(2), q;
             (void)mpb_div(&a, &b, &q, &q);
         },
         "a != ((void *)0) && b != ((void *)0) && q != r"},
        {"null divisor",
         [] {
             Rec a(7), q;
             (void)mpb_div(&a, nullptr, &q, nullptr);
         },
         "a != ((void *)0) && b != ((void *)0) && q != r"},
        {"sum without output",
         [] {
             Rec a(7);
             (void)mpb_add(&a, &a, nullptr);
         },
         "a != ((void *)0) && b != ((void *)0) && c != ((void *)0)"},
        {"copy from null",
         [] {
             Rec c;
             (void)mpb_copy(nullptr, &c);
         },
         "a != ((void *)0) && c != ((void *)0)"},
        {"negative power of two",
         [] {
             Rec a(7);
             (void)mpb_mul_pow2(&a, -1, &a);
         },
         "a != ((void *)0) && c != ((void *)0) && k >= 0"},
        {"subtrahend longer than minuend",
         [] {
             const mp_dig a[1] = {5}, b[2] = {1, 1};
             mp_dig c[2];
             vec_sub(a, b, c, 1, 2);
         },
         "size_a >= size_b"},
        {"subtrahend larger than minuend",
         [] {
             // Equal sizes satisfy size_a >= size_b, so this call can only be stopped by the later
             // condition on w.
             const mp_dig a[2] = {5, 1}, b[2] = {6, 1};
             mp_dig c[2];
             vec_sub(a, b, c, 2, 2);
         },
         "w == 0"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The call runs in a child process, so the loop goes on to the next row after each death;
        // a call that returns fails the row.
        EXPECT_DEATH(row.call(), diagnostic(row.condition));
    }
}

} // namespace
