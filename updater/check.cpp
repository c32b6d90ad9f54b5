#include "check.h"

#include "platform.h"
#include "settings.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

constexpr char nothing_found_hint[] =
    "Could not find any installed products.\n"
    "Make sure you are running this updater from your Ostra directory.\n"
    "Alternatively, you can run it with --install option to force the\n"
    "installation of all available products into the current directory.";

// The entry's product, continuing the line the caller began: from the server whose feed the run
// took and then, while a server fails it, from each other one in the built order (any copy of the
// product will do, the feed's digest decides). A program that requires the second digest refuses
// an entry without it before any request, as a wrong checksum.
void fetch_product(CURL *curl, DownloadSink *sink, const FeedEntry &entry,
                   const uint8_t expected[feed_digest_bytes], const uint64_t *signed_size,
                   const IndexRef *index) {
    if (!entry.has_sha256 && feed_requires_ed25519()) {
        std::puts("...\nInvalid checksum.");
        std::printf("Failed to download %s.\n", entry.name);
        return;
    }
    size_t order[update_servers_max];
    size_t count = 0;
    order[count++] = sink->feed_server;
    for (size_t s = 0; s < update_server_count; ++s)
        if (s != sink->feed_server) order[count++] = s;
    for (size_t k = 0; k < count; ++k) {
        sink->server = update_base_urls[order[k]];
        sink->next_server = k + 1 < count ? update_base_urls[order[k + 1]] : nullptr;
        if (download_product(curl, sink, entry.name, expected, signed_size, index) ==
            DownloadEnd::done)
            return;
    }
}

// Entries judged ahead while a commit runs: enough that their checks (some tens of microseconds
// each for small products) cover a commit's wait for the disk, few enough to stay on the stack.
constexpr size_t judged_ahead_max = 32;

// An entry read from the feed and, unless its turn is still to come, judged: what is at its name.
// Judging prints nothing, so it may run ahead of the output while a commit runs.
struct Judged {
    FeedEntry entry;
    bool complete;     // the entry was read whole
    bool valid_name;   // its name passes the name rule
    bool judged;       // what follows is known
    ProductOpen found; // the product's file: opened (and closed again), absent or unreadable
    bool current;      // opened: the file has the entry's size (when given) and SHA-1
};

// Reads the next entry from feed->cursor.
Judged read_next(FeedBuffer *feed) {
    Judged j{};
    j.complete = feed_read_entry(feed, &j.entry) != 0;
    j.valid_name = j.complete && is_valid_product_name(j.entry.name);
    return j;
}

// Only a regular file is a product: a directory, a FIFO or a device of that name is taken as
// missing. A file that is there but cannot be read is found, and left alone.
void judge(Judged *j) {
    j->judged = true;
    FILE *opened = nullptr;
    j->found = platform_open_product(j->entry.name, &opened);
    FileHandle file(opened);
    if (!file) return;
    // Zeroed so that a short checksum line compares fixed bytes, not leftovers.
    uint8_t expected[feed_digest_bytes] = {};
    decode_checksum(expected, j->entry.checksum);
    const uint64_t *signed_size = j->entry.has_size ? &j->entry.size : nullptr;
    // A file of another size than the signed one is updated without a byte read: a huge or
    // sparse file would otherwise be hashed for hours while the directory stays locked.
    if (!differs_in_size(file.get(), signed_size)) {
        uint8_t local[feed_digest_bytes];
        sha1_file(local, file.get());
        j->current = std::memcmp(local, expected, sizeof local) == 0;
    }
}

// One judged entry with an acceptable name; returns 1 when it counts as found (present or
// installing).
int act_on_entry(CURL *curl, const Judged &j, DownloadSink *sink, int install) {
    const FeedEntry &entry = j.entry;
    if (j.found == ProductOpen::unreadable) {
        std::printf("%s (%s) cannot be read; close the game and run the updater again.\n",
                    entry.name, entry.description);
        return 1;
    }
    uint8_t expected[feed_digest_bytes] = {};
    // Where the feed signs a SHA-256 the product must have it as well as the SHA-1.
    sink->digest.expect_sha256(entry.has_sha256 ? entry.sha256 : nullptr);
    const uint64_t *signed_size = entry.has_size ? &entry.size : nullptr;
    const IndexRef index_ref{entry.index_sha1, entry.index_size};
    const IndexRef *index = entry.has_index ? &index_ref : nullptr;
    if (j.found == ProductOpen::opened) {
        decode_checksum(expected, entry.checksum);
        if (j.current) {
            std::printf("%s (%s) is up to date (%s).\n", entry.name, entry.description,
                        entry.version);
        } else {
            std::printf("Updating %s (%s) to %s", entry.name, entry.description, entry.version);
            fetch_product(curl, sink, entry, expected, signed_size, index);
        }
        return 1;
    }
    if (install) {
        decode_checksum(expected, entry.checksum);
        std::printf("Installing %s of %s (%s)", entry.version, entry.name, entry.description);
        fetch_product(curl, sink, entry, expected, signed_size, index);
        return 1;
    }
    std::printf("%s (%s) is not installed.\n", entry.name, entry.description);
    return 0;
}

// The entries read ahead, in feed order.
class Ahead {
  public:
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == judged_ahead_max; }
    Judged &back() { return items_[(first_ + count_ - 1) % judged_ahead_max]; }
    void push(const Judged &j) {
        items_[(first_ + count_) % judged_ahead_max] = j;
        ++count_;
    }
    Judged pop() {
        const Judged j = items_[first_];
        first_ = (first_ + 1) % judged_ahead_max;
        --count_;
        return j;
    }

  private:
    Judged items_[judged_ahead_max];
    size_t first_ = 0;
    size_t count_ = 0;
};

// While a commit runs, reads and judges the entries after it until it ends, the read-ahead is
// full or the feed has no more: a file of the committed product's name is judged only once its
// commit has been reported, and an incomplete entry ends the reading.
void judge_ahead(FeedBuffer *feed, Ahead *ahead, Committer *commit) {
    while (commit->pending() && !commit->ended() && !ahead->full() && feed->cursor != nullptr &&
           (ahead->empty() || ahead->back().complete)) {
        ahead->push(read_next(feed));
        Judged &j = ahead->back();
        if (j.valid_name && commit->product() != j.entry.name) judge(&j);
    }
}

} // namespace

void check_products(CURL *curl, FeedBuffer *feed, DownloadSink *sink, int install) {
    int nothing_found = 1;
    Ahead ahead;
    for (;;) {
        judge_ahead(feed, &ahead, &sink->commit);
        if (ahead.empty()) {
            if (feed->cursor == nullptr) break;
            ahead.push(read_next(feed));
        }
        // Every line of the entry comes after the last commit's outcome.
        sink->commit.report();
        Judged j = ahead.pop();
        if (!j.complete) {
            std::puts("WARNING: incomplete entry");
            break;
        }
        if (!j.valid_name) {
            std::printf("WARNING: invalid name: %s\n", j.entry.name);
        } else {
            if (!j.judged) judge(&j);
            if (act_on_entry(curl, j, sink, install)) nothing_found = 0;
        }
        std::fflush(stdout);
    }
    sink->commit.report();
    if (nothing_found) std::puts(nothing_found_hint);
}
