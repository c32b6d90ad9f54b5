// Inside the digest module and its tests only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Compresses `blocks` consecutive 64-byte blocks into state: a SHA-1 or SHA-256 transform.
using DigestBlocks = void (*)(uint32_t *state, const unsigned char *data, size_t blocks);
using Sha1Blocks = DigestBlocks; // state: 5 words

// The transform `chosen` holds, resolved on first use so that nothing runs before main: `chosen`
// starts as blocks_pick, which stores the CPU's transform (`hardware`) when it has one, else
// `portable`, and runs it. Threads whose first digests meet all pick, and store the same pointer.
// Relaxed loads suffice: the pointer is all that digests share, and each value it takes is a
// whole transform with nothing else to publish.
template <std::atomic<DigestBlocks> &chosen, DigestBlocks (*hardware)(), DigestBlocks portable>
void blocks_pick(uint32_t *state, const unsigned char *data, size_t blocks) {
    const DigestBlocks hw = hardware();
    const DigestBlocks use = hw != nullptr ? hw : portable;
    chosen.store(use, std::memory_order_relaxed);
    use(state, data, blocks);
}
template <std::atomic<DigestBlocks> &chosen>
void blocks_run(uint32_t *state, const unsigned char *data, size_t blocks) {
    chosen.load(std::memory_order_relaxed)(state, data, blocks);
}

// The portable transform, one block at a time through a 16-word workspace (the message schedule
// window) on its own stack, which it wipes before it returns.
void sha1_blocks_portable(uint32_t state[5], const unsigned char *data, size_t blocks);
// The same through the caller's workspace, wiped as well before it returns (what the tests see).
void sha1_blocks_portable_in(uint32_t state[5], uint32_t workspace[16], const unsigned char *data,
                             size_t blocks);

// The CPU's SHA instructions when it has them, else nullptr.
Sha1Blocks sha1_blocks_hardware();

// Whether the CPU has the x86 SHA extensions and the SSSE3 and SSE4.1 the transforms use with them
// (false on other CPUs).
bool cpu_has_sha_extensions();

// The transform every digest uses; picked on first use (hardware when available). The tests set it
// to run each path in turn.
extern std::atomic<Sha1Blocks> sha1_blocks;
