// Whether a <name>.gz that out_dir already holds can be kept: judged by its content against the
// product, the chunk index the previous feed names and the record of the last build.
#include "tools/build/build_state.h"

#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "feed/feed.h"
#include "tools/files.h"
#include "tools/gzip/chunk_files.h"
#include "tools/gzip/chunk_pack.h"
#include "tools/gzip/gzip.h"
#include "tools/keys/feed_check.h"
#include "tools/pipeline.h"

namespace {

bool gz_file_exists(const Published &item, const char *out_dir) {
    struct stat st {};
    const std::string gz = gz_path(out_dir, item.entry.product.name);
    return stat(gz.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Inflates the .gz that out_dir already holds for item, into the digest of its content:
// whether it can be kept is judged by its content alone (its name and time stamp say nothing).
// False when there is none or it is not one sound gzip member; it is then made again.
bool inflate_existing_gz(const Published &item, const char *out_dir, unsigned jobs,
                         Progress &progress, unsigned char (&inflated)[sha1_bytes]) {
    const std::string gz = gz_path(out_dir, item.entry.product.name);
    File f(std::fopen(gz.c_str(), "rb"));
    if (!f) return false;
    std::string why;
    ProgressTask task(&progress, "checking " + item.entry.product.name + served_suffix,
                      open_file_size(f.get()));
    return gzip_unpack_digest(f.get(), jobs, inflated, task.counter(), why) != 0;
}

// The chunked .gz in out_dir is current when it passes chunk_check against an index there that
// fits the product: the one the previous feed names for it, else (looked for once the product's
// digest is known) any with its digest. The product's digest and chunking are taken side by side
// with the check against the named one.
int reuse_chunked_gz(Build &build, Published &item, std::string &error) {
    const char *const out_dir = build.options.out_dir;
    const std::string gz = gz_path(out_dir, item.entry.product.name);
    ChunkedProduct candidate;
    std::string bytes;
    const auto named = build.previous_index.find(item.entry.product.name);
    bool found = named != build.previous_index.end() &&
                 read_chunk_index(out_dir, named->second, candidate, &bytes);
    int checked = 0;
    const auto check = [&] {
        File f(std::fopen(gz.c_str(), "rb"));
        File plain(std::fopen(item.source.c_str(), "rb"));
        std::string why;
        ProgressTask task(&build.progress, "checking " + item.entry.product.name + served_suffix,
                          candidate.index.gz_size);
        checked = f && chunk_check(f.get(), candidate, build.jobs, true, task.counter(), why,
                                   plain.get());
    };
    std::vector<std::uint32_t> lengths;
    std::string digest_error;
    int digested = 0;
    const auto digest = [&] {
        digested =
            chunk_source(item.source, item.entry.digest, item.entry.size, lengths, digest_error);
    };
    if (found) {
        pipeline_each(2, 2, [&](std::size_t job) { job == 0 ? digest() : check(); });
    } else {
        digest();
        found = digested && item.entry.size != 0 &&
                find_chunk_index(out_dir, item.entry.digest, item.entry.size, candidate, bytes);
        if (found) check();
    }
    if (!digested) {
        error = digest_error;
        return 0;
    }
    item.digest_known = true;
    if (item.entry.size == 0) {
        // No index describes an empty product: its .gz is judged as one without an index.
        unsigned char inflated[sha1_bytes];
        item.entry.gz_checked =
            inflate_existing_gz(item, out_dir, build.jobs, build.progress, inflated) &&
            std::memcmp(inflated, item.entry.digest, sha1_bytes) == 0;
        return 1;
    }
    item.entry.gz_checked =
        found && checked &&
        chunking_matches(candidate, item.entry.digest, item.entry.size, lengths);
    return !item.entry.gz_checked || take_index(item.entry, bytes, error);
}

// What the feed in out_dir recorded of a product, when this build's key signed it.
struct Recorded {
    unsigned char digest[sha1_bytes] = {};
    std::uint64_t size = 0;
    std::string index; // the index file its entry names; empty for none
};

// The products the feed in out_dir lists, when it verifies with the build's key, and the time of
// its last change (ctime): the .gz files and indexes that the build which wrote it left there.
struct Record {
    bool held = false;
    std::unordered_map<std::string, Recorded> products;
    struct timespec changed {};
};

bool not_after(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

Record read_record(const Build &build) {
    Record record;
    struct stat st {};
    std::string bytes;
    std::string why;
    if (stat(build.feed_path.c_str(), &st) != 0 || !read_file(build.feed_path, bytes, why))
        return record;
    OwnedFeed held(bytes);
    std::string detail;
    if (publisher_check(build.key.get(), &held.buffer, detail) != FeedCheck::valid) return record;
    FeedEntry e{};
    while (held.buffer.cursor != nullptr && feed_read_entry(&held.buffer, &e)) {
        Recorded r;
        if (!e.has_size || !feed_read_hex(e.checksum, r.digest, sha1_bytes)) continue;
        r.size = e.size;
        if (e.has_index) r.index = index_file_name(e.index_sha1);
        record.products.emplace(e.name, std::move(r));
    }
    record.held = true;
    record.changed = st.st_ctim;
    return record;
}

// A .gz (and index) that the feed in out_dir recorded for the product, which has not changed
// since that feed was written (its ctime is not later, its size is the index's), and whose form
// is the one this build gives: it is current when the product's content is still the recorded
// one, which one digest pass tells. `index` is filled for a product with an index.
bool trusted_candidate(const Build &build, const Record &record, const Published &item,
                       ChunkedProduct &index, std::string &index_bytes) {
    const auto found = record.products.find(item.entry.product.name);
    if (found == record.products.end()) return false;
    const Recorded &r = found->second;
    struct stat st {};
    const std::string gz = gz_path(build.options.out_dir, item.entry.product.name);
    if (stat(gz.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !not_after(st.st_ctim, record.changed))
        return false;
    const bool indexed = gets_index(build, r.size);
    if (indexed != !r.index.empty()) return false;
    if (!indexed) return true;
    return read_chunk_index(build.options.out_dir, r.index, index, &index_bytes) &&
           index.index.gz_size == static_cast<std::uint64_t>(st.st_size) &&
           index.index.plain_size == r.size &&
           std::memcmp(index.index.sha1, r.digest, sha1_bytes) == 0;
}

// The products whose .gz the feed in out_dir recorded, judged by one digest pass over each, all
// of them side by side (the look at each .gz too): kept when the content is the recorded one;
// compressed anew (with the digest taken here) when it is not. Marks every product it judged in
// `judged`.
int reuse_recorded_gz(Build &build, std::vector<char> &judged, std::string &error) {
    const Record record = read_record(build);
    if (!record.held) return 1;
    struct Candidate {
        ChunkedProduct index;
        std::string index_bytes;
        std::string error;
        int digested = 0;
    };
    std::vector<Candidate> candidates(build.items.size());
    pipeline_each(build.items.size(), build.jobs, [&](std::size_t i) {
        Candidate &c = candidates[i];
        Published &item = build.items[i];
        if (!trusted_candidate(build, record, item, c.index, c.index_bytes)) return;
        judged[i] = 1;
        c.digested = digest_source(item.source, item.entry.digest, item.entry.size, c.error);
    });
    for (std::size_t i = 0; i < build.items.size(); ++i) {
        if (!judged[i]) continue;
        Candidate &c = candidates[i];
        if (!c.digested) {
            error = c.error;
            return 0;
        }
        PublishedEntry &e = build.items[i].entry;
        build.items[i].digest_known = true;
        const Recorded &r = record.products.at(e.product.name);
        e.gz_checked = e.size == r.size && std::memcmp(e.digest, r.digest, sha1_bytes) == 0;
        if (e.gz_checked && !c.index_bytes.empty() && !take_index(e, c.index_bytes, error))
            return 0;
    }
    return 1;
}

// A .gz without an index, kept when it inflates to the product's content; both digests are taken
// side by side.
int reuse_whole_gz(Build &build, Published &item, std::string &error) {
    unsigned char inflated[sha1_bytes];
    std::string digest_error;
    int digested = 0;
    bool sound = false;
    pipeline_each(2, 2, [&](std::size_t job) {
        if (job == 0)
            digested = digest_source(item.source, item.entry.digest, item.entry.size, digest_error);
        else
            sound = inflate_existing_gz(item, build.options.out_dir, build.jobs, build.progress,
                                        inflated);
    });
    if (!digested) {
        error = digest_error;
        return 0;
    }
    item.digest_known = true;
    item.entry.gz_checked = sound && std::memcmp(inflated, item.entry.digest, sha1_bytes) == 0;
    return 1;
}

} // namespace

// A .gz already there is kept when it is current (see build_state.h): first those the feed in
// out_dir recorded, by their digests alone; then every other one checked in full, one by one:
// without an index when it inflates to the product's content, with one by reuse_chunked_gz. A
// product compressed anew gets its digest from the compression.
int reuse_current_gz(Build &build, std::string &error) {
    std::vector<char> judged(build.items.size(), 0);
    if (!reuse_recorded_gz(build, judged, error)) return 0;
    for (std::size_t i = 0; i < build.items.size(); ++i) {
        Published &item = build.items[i];
        if (judged[i]) continue;
        item.gz_missing = !gz_file_exists(item, build.options.out_dir);
        if (item.gz_missing) continue;
        const int judged_now = gets_index(build, file_size_now(item.source))
                                   ? reuse_chunked_gz(build, item, error)
                                   : reuse_whole_gz(build, item, error);
        if (!judged_now) return 0;
    }
    return 1;
}
