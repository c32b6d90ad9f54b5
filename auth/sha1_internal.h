// Inside the digest module and its tests only.
#pragma once

#include <cstdint>

// The shared 16-word block workspace (message schedule window) of the block transform.
const uint32_t *sha1_workspace();
