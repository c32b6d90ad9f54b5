// Helpers for the signature tests: the fixture keys; a feed is held in the feed's own OwnedFeed.
#pragma once

#include <string>

#include "feed/feed.h"

inline std::string fixture_path(const std::string &name) {
    return std::string(VELTRO_FIXTURE_KEYS) + "/" + name;
}
