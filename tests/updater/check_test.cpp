#include "updater/check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Checksum, DecodesHexInEitherCase) {
    const uint8_t want[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                              0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    for (const char *text :
         {"a9993e364706816aba3e25717850c26c9cd0d89d", "A9993E364706816ABA3E25717850C26C9CD0D89D",
          "A9993e364706816aba3E25717850C26C9CD0D89D", "a9993e364706816aba3e25717850c26c9cd0d89d0",
          "a9993e364706816aba3e25717850c26c9cd0d89dzz trailing"}) {
        uint8_t out[20];
        std::memset(out, 0x5a, sizeof out);
        decode_checksum(out, text);
        EXPECT_EQ(std::memcmp(out, want, sizeof out), 0) << text;
    }
}

TEST(Checksum, ShortAndOddLines) {
    struct Case {
        const char *what;
        const char *text;
        int written; // bytes decode_checksum may write; the rest keep the fill byte
        uint8_t first[3];
    };
    const Case cases[] = {
        {"empty", "", 0, {}},
        {"one digit: low half from the NUL", "f", 1, {0xf0}},
        {"three digits", "abc", 2, {0xab, 0xc0}},
        {"non-hex counts as 0", "g1x2", 2, {0x01, 0x02}},
        {"CR counts as 0", "12\r", 2, {0x12, 0x00}},
    };
    for (const Case &c : cases) {
        uint8_t out[20];
        std::memset(out, 0x5a, sizeof out);
        decode_checksum(out, c.text);
        for (int i = 0; i < 20; ++i) {
            const uint8_t want = i < c.written ? c.first[i] : 0x5a;
            EXPECT_EQ(out[i], want) << c.what << ", byte " << i;
        }
    }
}

TEST(Checksum, ThirtyNineDigitsFillTwentyBytes) {
    uint8_t out[20];
    std::memset(out, 0x5a, sizeof out);
    decode_checksum(out, "0123456789abcdef0123456789ABCDEF0123456");
    const uint8_t want[20] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23,
                              0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x60};
    EXPECT_EQ(std::memcmp(out, want, sizeof out), 0);
}

} // namespace
