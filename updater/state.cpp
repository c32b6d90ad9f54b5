#include "state.h"

#include "platform.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

constexpr char serial_key[] = "serial=";
constexpr char state_temp_name[] = "veltro-updater.state.tmp";

} // namespace

int state_read(uint64_t *serial) {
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
    return feed_number_line(text, serial_key, serial);
}

int state_write(uint64_t serial) {
    const std::string line = serial_key + std::to_string(serial) + "\n";
    FILE *created = platform_create_temp(state_temp_name);
    if (created == nullptr) return 0;
    FileHandle f(created);
    const bool written = std::fwrite(line.data(), 1, line.size(), f.get()) == line.size() &&
                         platform_commit_file(f.get());
    const bool replaced = written && platform_replace_file(f.release(), state_temp_name,
                                                           state_file_name) == Replace::done;
    if (!replaced) {
        f.reset(); // a stream not handed over is closed first: Windows removes no open file
        std::remove(state_temp_name);
    }
    return replaced ? 1 : 0;
}

int state_accept_feed(const FeedBuffer *feed) {
    uint64_t feed_serial = 0;
    if (!feed_first_serial(feed, &feed_serial)) return 1;
    uint64_t stored = 0;
    const int have_stored = state_read(&stored);
    if (have_stored && feed_serial < stored) return 0;
    // Raised before any product is touched; a missing or malformed record is written afresh.
    if (!have_stored || feed_serial > stored) (void)state_write(feed_serial);
    return 1;
}
