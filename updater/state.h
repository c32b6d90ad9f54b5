// The freshness record of the game directory: the highest feed serial a run accepted, kept in
// state_file_name as one line "serial=<N>", so that a replayed older feed is refused.
#pragma once

#include "feed/feed.h"

#include <cstdint>

// Longest state file read: the line "serial=" with 20 digits and its LF fit well inside.
inline constexpr size_t state_file_max = 64;

// 1 with *serial when the state file is a regular file holding exactly "serial=" and 1 to 20
// decimal digits whose value fits 64 bits, with or without a final LF; 0 when it is missing,
// unreadable or anything else.
[[nodiscard]] int state_read(uint64_t *serial);

// Replaces the state file with "serial=<serial>\n" in one atomic step (temporary file, written
// through to disk, one rename), never through a link. 1 on success; on failure the old file stays.
[[nodiscard]] int state_write(uint64_t serial);

// Compares the verified feed's serial (feed_first_serial, from feed->cursor) with the stored one.
// Returns 0 when the feed is older than the stored serial (nothing is written); else 1, after
// raising the stored serial to the feed's when that is higher or none is stored. A feed without
// a serial returns 1 and leaves the state file as it is. A failure to write changes nothing of
// the result.
[[nodiscard]] int state_accept_feed(const FeedBuffer *feed);
