// Inside the authentication module and its tests only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "feed/feed.h"

// Longest signature line verify_feed takes: r and s have at most 40 significant digits, and this
// leaves ample room for blanks, a sign, leading zeros and trailing text. Reading a number costs
// time quadratic in its length, and the line arrives before anything is verified.
inline constexpr std::size_t signature_line_max = 1024;

// A DSA public key in its stored forms: p 128, q 20, g 128 and y 129 bytes, big-endian.
struct FeedKeyView {
    const std::uint8_t *p;
    const std::uint8_t *q;
    const std::uint8_t *g;
    const std::uint8_t *y;
};

// verify_feed against the given key instead of the built-in one.
[[nodiscard]] int verify_feed_with_key(FeedBuffer *feed, const FeedKeyView *key);
