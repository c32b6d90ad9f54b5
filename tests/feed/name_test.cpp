// The product name rule: which feed names the client takes as file names of its directory.
#include "feed/feed.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ProductName, Rule) {
    struct Case {
        const char *what;
        std::string name;
        int accepted;
    };
    const Case cases[] = {
        {"plain", "ostra.dat", 1},
        {"empty", "", 1},
        {"spaces and dots", "my product v2..dat", 1},
        {"63 characters", std::string(63, 'x'), 1},
        {"64 characters", std::string(64, 'x'), 0},
        {"printable edges", " ~", 1},
        {"slash", "dir/a.dat", 0},
        {"backslash", "dir\\a.dat", 0},
        {"colon", "c:a.dat", 0},
        {"tab", "a\tb", 0},
        {"CR at the end", "a.dat\r", 0},
        {"DEL", "a\x7f", 0},
        {"byte 0x80", "a\x80", 0},
        {"byte 0xff", "\xff", 0},
        {"63 characters then a bad one", std::string(63, 'x') + "/", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_valid_product_name(c.name.c_str()), c.accepted) << c.what;
}

} // namespace
