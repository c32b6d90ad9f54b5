// Build-time settings of the client. The update base URL comes from the build (cache variable
// VELTRO_UPDATE_URL, or the test twin's own value); everything else is fixed.
#pragma once

#include "feed/feed.h"

#include <cstddef>
#include <cstdint>

#ifndef VELTRO_UPDATE_URL
#error "VELTRO_UPDATE_URL must be defined by the build"
#endif

inline constexpr char update_base_url[] = VELTRO_UPDATE_URL;
inline constexpr char update_user_agent[] = "VELTRO-Updater/0.0.1";

// File URLs are the base URL, a product name of at most product_name_max characters and ".gz" in
// a 128-byte buffer. The build refuses a base URL that breaks the URL rule (UpdateUrl.cmake, which
// gives the reason); the guard below covers only what this code relies on, that the longest file
// URL fits.
inline constexpr size_t url_buffer_size = 128;

static_assert(sizeof update_base_url - 1 + product_name_max + sizeof ".gz" <= url_buffer_size,
              "VELTRO_UPDATE_URL is too long for the URL buffer");
