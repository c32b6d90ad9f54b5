#include "state.h"

#include "platform.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

static_assert(sizeof feed_serial_key + feed_number_digits_max + sizeof state_digest_key +
                      feed_digest_digits <=
                  state_file_max,
              "the longest record, its two LFs included, fits the read buffer");

// 1 when line is exactly state_digest_key and feed_digest_digits lower-case digits, the bytes
// then in digest.
int read_digest_line(std::string_view line, uint8_t digest[feed_digest_bytes]) {
    constexpr std::string_view key = state_digest_key;
    return line.starts_with(key) &&
           feed_read_hex(line.substr(key.size()), digest, feed_digest_bytes);
}

} // namespace

int state_read(StateRecord *record) {
    // As for products: only a regular file counts, so a FIFO planted here cannot make us wait.
    FILE *opened = nullptr;
    if (platform_open_product(state_file_name, &opened) != ProductOpen::opened) return 0;
    FileHandle f(opened);
    char text[state_file_max + 1];
    const size_t n = std::fread(text, 1, sizeof text, f.get());
    if (n > state_file_max || std::ferror(f.get())) return 0;
    size_t len = n;
    if (len > 0 && text[len - 1] == '\n') --len;
    text[len] = '\0';
    // A NUL inside would end the text early and let trailing bytes pass.
    if (std::strlen(text) != len) return 0;
    // The serial line, then at most the digest line: the number rule sees each line alone.
    char *const lf = std::strchr(text, '\n');
    if (lf != nullptr) *lf = '\0';
    StateRecord read{};
    if (!feed_number_line(text, feed_serial_key, &read.serial)) return 0;
    if (lf != nullptr) {
        if (!read_digest_line(lf + 1, read.digest)) return 0;
        read.has_digest = 1;
    }
    *record = read;
    return 1;
}

int state_write(uint64_t serial, const uint8_t digest[feed_digest_bytes]) {
    const std::string line = feed_format_number_line(feed_serial_key, serial) + "\n" +
                             state_digest_key + feed_hex_text(digest, feed_digest_bytes) + "\n";
    const char *const temp_name = state_temp_name.data();
    FILE *created = platform_create_temp(temp_name);
    if (created == nullptr) return 0;
    FileHandle f(created);
    const bool written = std::fwrite(line.data(), 1, line.size(), f.get()) == line.size() &&
                         platform_commit_file(f.get());
    const bool replaced = written && platform_replace_record(f.release(), temp_name,
                                                             state_file_name) == Replace::done;
    if (!replaced) {
        f.reset(); // a stream not handed over is closed first: Windows removes no open file
        std::remove(temp_name);
    }
    return replaced ? 1 : 0;
}

int state_accept_feed(const FeedBuffer *feed, const uint8_t body_digest[feed_digest_bytes]) {
    StateRecord stored{};
    const int have_stored = state_read(&stored);
    uint64_t feed_serial = 0;
    // Once a serial is recorded, a feed without one could be any older release.
    if (!feed_first_serial(feed, &feed_serial)) return have_stored ? 0 : 1;
    if (have_stored && feed_serial < stored.serial) return 0;
    if (have_stored && feed_serial == stored.serial) {
        // One serial, one body: another body of the recorded serial is not the feed we took.
        if (stored.has_digest)
            return std::memcmp(stored.digest, body_digest, sizeof stored.digest) == 0;
        // A record of an earlier release: trusted as it is, and completed now.
    }
    // Written before any product is touched; a missing or malformed record is written afresh.
    (void)state_write(feed_serial, body_digest);
    return 1;
}

int state_feed_expired(const FeedBuffer *feed, int64_t now) {
    int64_t expires = 0;
    switch (feed_first_expiry(feed, &expires)) {
    case FeedExpiry::absent:
        return 0;
    case FeedExpiry::malformed:
        return 1;
    case FeedExpiry::valid:
        break;
    }
    // A valid time lies in the years 0000 to 9999, so the sum cannot overflow.
    return now > expires + feed_expiry_slack_seconds ? 1 : 0;
}
