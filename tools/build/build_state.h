// What the files of `veltro-feed build` share inside tools/build: the build's state from its
// inputs to the feed it publishes, and the steps that more than one of them takes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "feed/feed.h"
#include "tools/build/build_files.h"
#include "tools/build/build_serial.h"
#include "tools/build/build_types.h"
#include "tools/build/progress.h"
#include "tools/keys/keys.h"

struct Published {
    PublishedEntry entry;
    std::string source;
    bool digest_known = false;     // entry.digest was taken before compressing
    bool gz_missing = false;       // out_dir held no <name>.gz when the build looked
    std::uint64_t source_size = 0; // the product file's size when its inputs were checked
};

inline unsigned default_jobs() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

// What one build works with, from its inputs to the feed it publishes.
struct Build {
    Build(const FeedBuildOptions &o, Progress &p, const BuildNote &n)
        : options(o), jobs(o.jobs != 0 ? o.jobs : default_jobs()),
          feed_path(join_path(o.out_dir, feed_file_name)), progress(p), note(n) {}
    const FeedBuildOptions &options;
    const unsigned jobs;
    const std::string feed_path; // the update.txt in the output directory
    PkeyPtr key;
    PkeyPtr ed25519_key; // null for a feed of the DSA signature alone
    bool has_expires = false;
    std::int64_t expires = 0; // with has_expires: the feed's expiry, seconds since 1970 (UTC)
    PreviousFeed previous;
    std::uint64_t serial = 0;
    std::vector<Published> items;
    // The index file that the feed in out_dir names for each product name, where it names one.
    std::map<std::string, std::string> previous_index;
    Progress &progress;
    const BuildNote &note;
};

// The entry names the index whose bytes are `bytes`.
[[nodiscard]] int take_index(PublishedEntry &entry, const std::string &bytes, std::string &error);

// Whether the build gives a product of `size` bytes a chunk index: one of indexed_size_min or
// more, unless --no-index.
[[nodiscard]] bool gets_index(const Build &build, std::uint64_t size);

// The size of the file at `path` as it is now; 0 when it cannot be told (the packer reads what
// is there either way).
[[nodiscard]] std::uint64_t file_size_now(const std::string &path);

// The signed body: each entry as feed_format_entry writes it, with its index lines unless
// `with_index` is false.
[[nodiscard]] std::string feed_body(const Build &build, bool with_index = true);

// The index file that each entry of the previous feed names, by product name.
[[nodiscard]] std::map<std::string, std::string> previous_index_names(const PreviousFeed &previous);

// Judges each <name>.gz already in out_dir: a current one is kept (gz_checked), any other is
// packed anew and gets its digest from the compression; gz_missing marks a product with none.
// Returns
// - 1 when every product is judged;
// - 0 with `error` saying why not.
// Current means:
// - for a .gz the update.txt there recorded (it verifies with the key, lists the product in this
//   build's form and was written after the .gz last changed, by ctime; with an index, the .gz has
//   the listed index's size): the product still has the listed digest, one digest pass each, all
//   side by side;
// - for any other with an index: an index in out_dir (the one the feed there names, else any with
//   the product's SHA-1) has the product's digest and chunking, and the .gz passes chunk_check;
// - for any other without one: it inflates, as one gzip member, to the product's content.
// Whether a .gz is there: when more than half of the products are left to judge after the recorded
// ones, from one read of out_dir's names (a name there then looked at with stat), else by a stat
// of each.
[[nodiscard]] int reuse_current_gz(Build &build, std::string &error);
