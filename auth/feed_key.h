// The verification keys the program trusts: DSA as unsigned big-endian byte strings, and Ed25519
// when it was built with one. A generated
// library defines them: feed_key (the build's key) or feed_key_fixture (the tests' key).
#pragma once

#include <cstddef>
#include <cstdint>

// The stored lengths of the DSA key's parts: a 1024-bit p and g, a 160-bit q, and y with one
// leading zero byte more. The publisher writes a key in these forms (export-key).
inline constexpr std::size_t feed_key_p_bytes = 128;
inline constexpr std::size_t feed_key_q_bytes = 20;
inline constexpr std::size_t feed_key_g_bytes = feed_key_p_bytes;
inline constexpr std::size_t feed_key_y_bytes = feed_key_p_bytes + 1;

extern const std::uint8_t feed_key_p[feed_key_p_bytes]; // prime modulus, 1024 bits
extern const std::uint8_t feed_key_q[feed_key_q_bytes]; // prime divisor of p - 1, 160 bits
extern const std::uint8_t feed_key_g[feed_key_g_bytes]; // generator of the order-q subgroup
extern const std::uint8_t feed_key_y[feed_key_y_bytes]; // public value g^x mod p, after one leading
                                                        // zero byte

// The Ed25519 public key (RFC 8032's 32-byte encoding), checked by the build with
// ed25519_check_public_key. With feed_key_has_ed25519 1 every feed must carry a valid Ed25519
// signature too; with 0 (a program built without that key) the bytes are zero and unused.
extern const std::uint8_t feed_key_ed25519[32];
extern const int feed_key_has_ed25519;
