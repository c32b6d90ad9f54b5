// The DSA verification key the program trusts, as unsigned big-endian byte strings. A generated
// library defines them: feed_key (the build's key) or feed_key_fixture (the tests' key).
#pragma once

#include <cstdint>

extern const std::uint8_t feed_key_p[128]; // prime modulus, 1024 bits
extern const std::uint8_t feed_key_q[20];  // prime divisor of p - 1, 160 bits
extern const std::uint8_t feed_key_g[128]; // generator of the order-q subgroup
extern const std::uint8_t feed_key_y[129]; // public value g^x mod p, after one leading zero byte
