// Inside the digest module and its tests only: the SHA-256 and SHA-512 block transforms.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "auth/sha1_internal.h"

// Compresses `blocks` consecutive 64-byte blocks into state (8 words).
using Sha256Blocks = DigestBlocks;

// The round constants K0..K63, 16-byte aligned for vector loads; constants to the compiler, so
// the portable transform takes them as immediates.
alignas(16) inline constexpr uint32_t sha256_k[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u};

// The portable transform (FIPS 180-4, section 6.2), the schedule window on its own stack.
void sha256_blocks_portable(uint32_t state[8], const unsigned char *data, size_t blocks);

// The CPU's SHA instructions when it has them, else nullptr.
Sha256Blocks sha256_blocks_hardware();

// The transform every SHA-256 digest uses; picked on first use (hardware when available). The tests
// set it to run each path in turn.
extern std::atomic<Sha256Blocks> sha256_blocks;

// Compresses `blocks` consecutive 128-byte blocks into state (FIPS 180-4, section 6.4).
void sha512_blocks(uint64_t state[8], const unsigned char *data, size_t blocks);

// The buffering both digests share: adds len bytes to a message of `count` bytes so far whose
// last count % Block bytes wait in buffer, compressing each block as it fills and every whole
// block of the input straight from the caller's memory, in one call.
template <size_t Block, typename State, typename Compress>
inline void sha2_absorb(State *state, uint64_t &count, unsigned char (&buffer)[Block],
                        const unsigned char *in, size_t len, Compress compress) {
    if (len == 0) return; // in may then be null
    const size_t waiting = static_cast<size_t>(count % Block);
    count += len;
    if (waiting != 0) {
        const size_t take = len < Block - waiting ? len : Block - waiting;
        std::memcpy(buffer + waiting, in, take);
        in += take;
        len -= take;
        if (waiting + take < Block) return;
        compress(state, buffer, 1);
    }
    if (len >= Block) {
        compress(state, in, len / Block);
        in += len / Block * Block;
        len %= Block;
    }
    if (len != 0) std::memcpy(buffer, in, len);
}
