// Helpers for the signature tests: feeds received into a FeedBuffer as the run does it.
#pragma once

#include <cstdlib>
#include <string>

#include "feed/feed.h"

struct OwnedFeed {
    FeedBuffer fb{};
    OwnedFeed() = default;
    explicit OwnedFeed(const std::string &bytes) {
        std::string copy = bytes;
        if (!copy.empty() && feed_write(copy.data(), 1, copy.size(), &fb) != copy.size())
            std::abort();
        fb.cursor = fb.data;
    }
    ~OwnedFeed() { std::free(fb.data); }
    OwnedFeed(const OwnedFeed &) = delete;
    OwnedFeed &operator=(const OwnedFeed &) = delete;
};

inline std::string fixture_path(const std::string &name) {
    return std::string(VELTRO_FIXTURE_KEYS) + "/" + name;
}
