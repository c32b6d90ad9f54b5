// The serial policy of `veltro-feed build`: the serial a new feed takes, given the feed the output
// directory already holds, so that every updater that took that feed takes the new one too.
#pragma once

#include <cstdint>
#include <string>

// The feed already in the output directory, as far as the next build must follow it.
struct PreviousFeed {
    int has_serial = 0;       // its first entry carries a well-formed serial line
    std::uint64_t serial = 0; // that serial
    std::string body;         // its signed body: every byte after the third header line
};

// The feed at path, read with the updater's line reader; no serial when there is no such feed or
// it carries none (nothing to stay above).
[[nodiscard]] PreviousFeed previous_feed(const std::string &path);

// The build's serial: `given` (--serial, decimal) when not null, else the UTC time as
// YYYYMMDDHHMMSS; never lower than the previous feed's serial (a default below or equal to it
// becomes one more), and equal to it only when given (see needs_same_body). On failure 0 with
// `error` set; feed_path names the previous feed in messages.
[[nodiscard]] int choose_serial(const char *given, const PreviousFeed &previous,
                                const std::string &feed_path, std::uint64_t &serial,
                                std::string &error);

// Updaters keep the digest of the body they took with a serial and refuse any other body of it,
// so the previous feed's serial is given again only to rebuild that very feed: true when `serial`
// is that serial, and the new body must then be the previous one.
[[nodiscard]] bool needs_same_body(const PreviousFeed &previous, std::uint64_t serial);

// With needs_same_body: 1 when `body` is the previous feed's body, else 0 with `error` set.
[[nodiscard]] int check_same_body(const PreviousFeed &previous, std::uint64_t serial,
                                  const std::string &body, const std::string &feed_path,
                                  std::string &error);

// check_same_body before the index lines are known: 1 when the previous feed's body is as the
// publisher writes it (feed_body_without_index) and, without its index lines, is
// `body_without_index`; else 0 with check_same_body's error. It refuses every body that
// check_same_body would refuse once the index lines are known, and no other whose index lines
// are as the publisher writes them.
[[nodiscard]] int check_same_entries(const PreviousFeed &previous, std::uint64_t serial,
                                     const std::string &body_without_index,
                                     const std::string &feed_path, std::string &error);
