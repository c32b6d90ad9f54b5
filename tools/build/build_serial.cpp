#include "tools/build/build_serial.h"

#include <cstdlib>
#include <ctime>

#include "feed/feed.h"
#include "tools/files.h"

namespace {

// The UTC time as the decimal number YYYYMMDDHHMMSS.
std::uint64_t utc_time_serial() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
    return std::strtoull(text, nullptr, 10);
}

} // namespace

PreviousFeed previous_feed(const std::string &path) {
    PreviousFeed previous;
    std::string bytes;
    std::string error;
    if (!read_file(path, bytes, error)) return previous;
    OwnedFeed held(bytes);
    FeedBuffer &feed = held.buffer;
    for (int header_line = 0; header_line < 3; ++header_line)
        (void)feed_next_line(&feed);
    if (feed.cursor == nullptr) return previous;
    previous.has_serial = feed_first_serial(&feed, &previous.serial);
    previous.body = bytes.substr(static_cast<std::size_t>(feed.cursor - feed.data));
    return previous;
}

int choose_serial(const char *given, const PreviousFeed &previous, const std::string &feed_path,
                  std::uint64_t &serial, std::string &error) {
    if (given != nullptr) {
        // The feed's own rule for the number, so that what is written is what updaters read.
        const std::string line = feed_serial_key + std::string(given);
        if (!feed_number_line(line, feed_serial_key, &serial)) {
            error = std::string("--serial ") + given + " is not a decimal number of 1 to " +
                    std::to_string(feed_number_digits_max) + " digits below 2^64";
            return 0;
        }
        if (previous.has_serial && serial < previous.serial) {
            error = "--serial " + std::to_string(serial) + " is lower than the serial " +
                    std::to_string(previous.serial) + " of " + feed_path +
                    ": updaters that took that feed would refuse this one";
            return 0;
        }
        return 1;
    }
    serial = utc_time_serial();
    if (previous.has_serial && serial <= previous.serial) {
        if (previous.serial == UINT64_MAX) {
            error = feed_path + " has the highest serial there is; no later feed can follow it";
            return 0;
        }
        serial = previous.serial + 1;
    }
    return 1;
}

bool needs_same_body(const PreviousFeed &previous, std::uint64_t serial) {
    return previous.has_serial && serial == previous.serial;
}

namespace {

int refuse_same_serial(std::uint64_t serial, const std::string &feed_path, std::string &error) {
    error = "--serial " + std::to_string(serial) + " is the serial of " + feed_path +
            ", whose entries differ from this build's: updaters that took that feed would "
            "refuse this one; give a higher serial";
    return 0;
}

} // namespace

int check_same_body(const PreviousFeed &previous, std::uint64_t serial, const std::string &body,
                    const std::string &feed_path, std::string &error) {
    if (body == previous.body) return 1;
    return refuse_same_serial(serial, feed_path, error);
}

int check_same_entries(const PreviousFeed &previous, std::uint64_t serial,
                       const std::string &body_without_index, const std::string &feed_path,
                       std::string &error) {
    std::string previous_without_index;
    if (feed_body_without_index(previous.body, &previous_without_index) &&
        previous_without_index == body_without_index)
        return 1;
    return refuse_same_serial(serial, feed_path, error);
}
