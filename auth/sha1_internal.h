// Inside the digest module and its tests only.
#pragma once

#include <cstddef>
#include <cstdint>

// The shared 16-word block workspace (message schedule window) of the block transform.
const uint32_t *sha1_workspace();

// Compresses `blocks` consecutive 64-byte blocks into state.
using Sha1Blocks = void (*)(uint32_t state[5], const unsigned char *data, size_t blocks);

// The portable transform, one block at a time through the shared workspace.
void sha1_blocks_portable(uint32_t state[5], const unsigned char *data, size_t blocks);

// The CPU's SHA instructions when it has them, else nullptr.
Sha1Blocks sha1_blocks_hardware();

// The transform every digest uses; picked on first use (hardware when available). The tests set it
// to run each path in turn.
extern Sha1Blocks sha1_blocks;
