// Build-time settings of the client. The update base URL and the two time-outs come from the build
// (cache variables VELTRO_UPDATE_URL, VELTRO_CONNECT_TIMEOUT, VELTRO_STALL_TIMEOUT, or the test
// twin's own values); everything else is fixed.
#pragma once

#include "feed/feed.h"

#include <cstddef>
#include <cstdint>

#ifndef VELTRO_UPDATE_URL
#error "VELTRO_UPDATE_URL must be defined by the build"
#endif
#if !defined(VELTRO_CONNECT_TIMEOUT) || !defined(VELTRO_STALL_TIMEOUT)
#error "VELTRO_CONNECT_TIMEOUT and VELTRO_STALL_TIMEOUT must be defined by the build"
#endif

inline constexpr char update_base_url[] = VELTRO_UPDATE_URL;
inline constexpr char update_user_agent[] = "VELTRO-Updater/0.0.1";

// File URLs are the base URL, a product name of at most 63 characters and ".gz" in a 128-byte
// buffer; the base URL may therefore have at most 61 characters.
inline constexpr size_t url_buffer_size = 128;

constexpr bool update_url_is_valid(const char *url, size_t len) {
    constexpr char scheme[] = "http://";
    constexpr char tail[] = "/update/";
    constexpr size_t scheme_len = sizeof scheme - 1;
    constexpr size_t tail_len = sizeof tail - 1;
    if (len + product_name_max + 3 + 1 > url_buffer_size || len < scheme_len + 1 + tail_len)
        return false;
    for (size_t i = 0; i < scheme_len; ++i)
        if (url[i] != scheme[i]) return false;
    if (url[scheme_len] == '/') // no host
        return false;
    for (size_t i = 0; i < tail_len; ++i)
        if (url[len - tail_len + i] != tail[i]) return false;
    return true;
}

static_assert(update_url_is_valid(update_base_url, sizeof update_base_url - 1),
              "VELTRO_UPDATE_URL must start with \"http://\", name a host, end in \"/update/\" and "
              "have at most 61 characters");

// Time-outs, in seconds. A connection attempt (to the server or the proxy) ends after
// connect_timeout_seconds. A transfer ends when less than stall_speed_min bytes per second arrived
// during stall_timeout_seconds, before the response or in its middle; a slow transfer that keeps
// moving never ends, so there is no limit on a transfer's total time.
inline constexpr long connect_timeout_seconds = VELTRO_CONNECT_TIMEOUT;
inline constexpr long stall_timeout_seconds = VELTRO_STALL_TIMEOUT;
inline constexpr long stall_speed_min = 1;
// Upper end of both time-outs: a day, far beyond any sensible wait.
inline constexpr long timeout_seconds_max = 86400;

static_assert(connect_timeout_seconds >= 1 && connect_timeout_seconds <= timeout_seconds_max &&
                  stall_timeout_seconds >= 1 && stall_timeout_seconds <= timeout_seconds_max,
              "VELTRO_CONNECT_TIMEOUT and VELTRO_STALL_TIMEOUT must be whole seconds from 1 to "
              "86400");
