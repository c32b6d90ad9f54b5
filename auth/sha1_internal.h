// Inside the digest module and its tests only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Compresses `blocks` consecutive 64-byte blocks into state; workspace is the context's own
// 16-word message schedule window, for a transform that needs one.
using Sha1Blocks = void (*)(uint32_t state[5], uint32_t workspace[16], const unsigned char *data,
                            size_t blocks);

// The portable transform, one block at a time through the workspace.
void sha1_blocks_portable(uint32_t state[5], uint32_t workspace[16], const unsigned char *data,
                          size_t blocks);

// The CPU's SHA instructions when it has them, else nullptr. They keep the schedule in registers
// and leave the workspace alone.
Sha1Blocks sha1_blocks_hardware();

// The transform every digest uses; picked on first use (hardware when available). The tests set it
// to run each path in turn.
extern std::atomic<Sha1Blocks> sha1_blocks;
