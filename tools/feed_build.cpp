#include "tools/feed_build.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "feed/feed.h"
#include "tools/build_files.h"
#include "tools/build_serial.h"
#include "tools/digest.h"
#include "tools/feed_check.h"
#include "tools/files.h"
#include "tools/gzip.h"
#include "tools/keys.h"
#include "tools/manifest.h"
#include "tools/progress.h"
#include "tools/signer.h"

static_assert(sha1_bytes == feed_digest_bytes, "the feed's checksum lines carry the SHA-1");

namespace {

// Header line 3 is never examined by the updater; a fixed text keeps rebuilds identical.
constexpr std::string_view feed_comment = "veltro-feed build";

struct Published {
    PublishedEntry entry;
    std::string source;
    bool digest_known = false; // entry.digest was taken before compressing
};

unsigned default_jobs() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

// What one build works with, from its inputs to the feed it publishes.
struct Build {
    explicit Build(const FeedBuildOptions &o)
        : options(o), jobs(o.jobs != 0 ? o.jobs : default_jobs()),
          feed_path(join_path(o.out_dir, feed_file_name)),
          progress(stderr, progress_style_for(stderr, o.quiet)) {}
    const FeedBuildOptions &options;
    const unsigned jobs;
    const std::string feed_path; // the update.txt in the output directory
    PkeyPtr key;
    PreviousFeed previous;
    std::uint64_t serial = 0;
    std::vector<Published> items;
    Progress progress;
};

int fail(const std::string &message) {
    std::fprintf(stderr, "veltro-feed build: %s\n", message.c_str());
    return 1;
}

std::string gz_path(const char *out_dir, const std::string &name) {
    return join_path(out_dir, name + served_suffix);
}

std::string hex(const unsigned char (&digest)[sha1_bytes]) {
    return feed_hex_text(digest, sha1_bytes);
}

int write_gz(Published &item, const char *out_dir, unsigned jobs, Progress &progress,
             std::string &error) {
    const std::string target = gz_path(out_dir, item.entry.product.name);
    PendingFile temp(target);
    File in(std::fopen(item.source.c_str(), "rb"));
    if (!in) {
        error = "cannot open " + item.source + ": " + errno_text();
        return 0;
    }
    File out(std::fopen(temp.path.c_str(), "wb"));
    if (!out) {
        error = "cannot create " + temp.path + ": " + errno_text();
        return 0;
    }
    unsigned char digest[sha1_bytes];
    std::uint64_t size = 0;
    std::string why;
    progress.start("compressing " + item.entry.product.name, open_file_size(in.get()));
    const int packed = gzip_pack(
        in.get(), out.get(), jobs, digest, size, [&](std::uint64_t done) { progress.update(done); },
        why);
    progress.finish();
    if (!packed) {
        error = "cannot compress " + item.source + ": " + why;
        return 0;
    }
    if (!commit_and_close(out) || std::rename(temp.path.c_str(), target.c_str()) != 0) {
        error = "cannot write " + target + ": " + errno_text();
        return 0;
    }
    temp.keep = true;
    // A digest taken before (to judge the old .gz) must still be the content's: a file that
    // changed since would publish a checksum that does not match its .gz.
    if (item.digest_known &&
        (std::memcmp(digest, item.entry.digest, sha1_bytes) != 0 || size != item.entry.size)) {
        error = item.source + " changed while the feed was being built";
        return 0;
    }
    std::memcpy(item.entry.digest, digest, sha1_bytes);
    item.entry.size = size;
    item.digest_known = true;
    return 1;
}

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
    progress.start("checking " + item.entry.product.name + served_suffix, open_file_size(f.get()));
    const int sound = gzip_unpack_digest(
        f.get(), jobs, inflated, [&](std::uint64_t done) { progress.update(done); }, why);
    progress.finish();
    return sound != 0;
}

// The signed body: each entry as feed_format_entry writes it.
std::string feed_body(const std::vector<Published> &items, std::uint64_t serial) {
    std::string body;
    for (const Published &item : items) {
        const ManifestProduct &p = item.entry.product;
        body += feed_format_entry(FeedEntryText{p.name, p.description, p.version, item.entry.digest,
                                                item.entry.size, serial});
    }
    return body;
}

// The entry as the updater read it back is the one published.
bool entry_matches(const FeedEntry &e, const PublishedEntry &item, std::uint64_t serial) {
    unsigned char listed[sha1_bytes];
    return item.product.name == e.name && item.product.description == e.description &&
           item.product.version == e.version && feed_read_hex(e.checksum, listed, sha1_bytes) &&
           std::memcmp(listed, item.digest, sha1_bytes) == 0 && e.has_size && e.size == item.size &&
           e.has_serial && e.serial == serial;
}

// out_dir/<name>.gz is one gzip member inflating to the item's digest.
int check_gz(const std::string &out_dir, const PublishedEntry &item, unsigned jobs,
             Progress *progress, std::string &error) {
    const std::string gz = gz_path(out_dir.c_str(), item.product.name);
    File f(std::fopen(gz.c_str(), "rb"));
    unsigned char inflated[sha1_bytes];
    std::string why = errno_text();
    if (f && progress)
        progress->start("inflating " + item.product.name + served_suffix, open_file_size(f.get()));
    const int sound = f && gzip_unpack_digest(
                               f.get(), jobs, inflated,
                               [&](std::uint64_t done) {
                                   if (progress) progress->update(done);
                               },
                               why);
    if (progress) progress->finish();
    if (!sound) {
        error = "cannot inflate " + gz + ": " + why;
        return 0;
    }
    if (std::memcmp(inflated, item.digest, sha1_bytes) != 0) {
        error = gz + " does not inflate to the listed digest";
        return 0;
    }
    return 1;
}

// The manifest, the key, the serial and the product files: every input, before anything is
// written.
int read_inputs(Build &build, std::string &error) {
    const FeedBuildOptions &options = build.options;
    std::string text;
    // A manifest named "-" is that file, not standard input.
    const std::string manifest_path =
        std::strcmp(options.manifest_path, "-") == 0 ? "./-" : options.manifest_path;
    if (!read_file(manifest_path, text, error)) {
        error = std::string("cannot read manifest ") + options.manifest_path + ": " + errno_text();
        return 0;
    }
    std::vector<ManifestProduct> products;
    if (!parse_manifest(text, products, error) || !check_manifest(products, error)) return 0;
    build.key = feedsign_load_key(options.key_path, KeyPart::private_key, error);
    if (!build.key) return 0;
    build.previous = previous_feed(build.feed_path);
    if (!choose_serial(options.serial, build.previous, build.feed_path, build.serial, error))
        return 0;
    build.items.resize(products.size());
    for (std::size_t i = 0; i < products.size(); ++i) {
        build.items[i].entry.product = products[i];
        build.items[i].source = join_path(options.products_dir, products[i].name);
        if (!check_source(build.items[i].source, error)) return 0;
    }
    return 1;
}

// A .gz already there is kept when it inflates to the product's content. Both digests are taken
// side by side; a product compressed anew gets its digest from the compression.
int reuse_current_gz(Build &build, std::string &error) {
    for (Published &item : build.items) {
        unsigned char inflated[sha1_bytes];
        if (!gz_file_exists(item, build.options.out_dir)) continue;
        std::string digest_error;
        int digested = 0;
        std::thread digester([&] {
            digested = digest_source(item.source, item.entry.digest, item.entry.size, digest_error);
        });
        const bool sound =
            inflate_existing_gz(item, build.options.out_dir, build.jobs, build.progress, inflated);
        digester.join();
        if (!digested) {
            error = digest_error;
            return 0;
        }
        item.digest_known = true;
        item.entry.gz_checked = sound && std::memcmp(inflated, item.entry.digest, sha1_bytes) == 0;
    }
    return 1;
}

// The serial of the feed in --out again: every digest is needed to tell whether this is that
// very feed, before anything is written.
int hold_to_previous_serial(Build &build, std::string &error) {
    if (!needs_same_body(build.previous, build.serial)) return 1;
    for (Published &item : build.items) {
        if (item.digest_known) continue;
        if (!digest_source(item.source, item.entry.digest, item.entry.size, error)) return 0;
        item.digest_known = true;
    }
    return check_same_body(build.previous, build.serial, feed_body(build.items, build.serial),
                           build.feed_path, error);
}

// Every .gz that is not current, each line of the summary as its product is done.
int write_products(Build &build, std::string &error) {
    const char *const out_dir = build.options.out_dir;
    if (!ensure_directory(out_dir)) {
        error = std::string("cannot create output directory ") + out_dir + ": " + errno_text();
        return 0;
    }
    for (Published &item : build.items) {
        if (!item.entry.gz_checked && !write_gz(item, out_dir, build.jobs, build.progress, error))
            return 0;
        std::printf("  %s%s  %s  %s%s\n", item.entry.product.name.c_str(), served_suffix,
                    hex(item.entry.digest).c_str(), item.entry.product.version.c_str(),
                    item.entry.gz_checked ? "  (reused)" : "");
        std::fflush(stdout);
    }
    return 1;
}

// The signed feed, written beside update.txt and checked before it takes that name.
int publish_feed(Build &build, std::string &error) {
    std::string feed;
    if (!feedsign_sign(build.key.get(), feed_body(build.items, build.serial), feed_comment, feed,
                       error))
        return 0;
    PendingFile temp(build.feed_path);
    {
        File out(std::fopen(temp.path.c_str(), "wb"));
        if (!out || std::fwrite(feed.data(), 1, feed.size(), out.get()) != feed.size() ||
            !commit_and_close(out)) {
            error = "cannot write " + temp.path + ": " + errno_text();
            return 0;
        }
    }
    std::vector<PublishedEntry> entries;
    for (const Published &item : build.items)
        entries.push_back(item.entry);
    if (!check_update_directory(temp.path, build.key.get(), build.options.out_dir, entries,
                                build.serial, error, build.jobs, &build.progress)) {
        error = "self-check failed: " + error;
        return 0;
    }
    if (std::rename(temp.path.c_str(), build.feed_path.c_str()) != 0) {
        error = "cannot write " + build.feed_path + ": " + errno_text();
        return 0;
    }
    temp.keep = true;
    std::printf("%s: %zu product%s, serial %s, signed and checked\n", build.feed_path.c_str(),
                build.items.size(), build.items.size() == 1 ? "" : "s",
                std::to_string(build.serial).c_str());
    return 1;
}

} // namespace

int check_update_directory(const std::string &feed_path, EVP_PKEY *key, const std::string &out_dir,
                           const std::vector<PublishedEntry> &items, std::uint64_t serial,
                           std::string &error, unsigned jobs, Progress *progress) {
    std::string bytes;
    std::string why;
    if (!read_file(feed_path, bytes, why)) {
        error = "cannot read back " + feed_path + ": " + why;
        return 0;
    }
    OwnedFeed held(bytes);
    FeedBuffer *const feed = &held.buffer;
    std::string detail;
    if (feedsign_check(key, feed, detail) != FeedCheck::valid) {
        error = feed_path + " does not verify with the public key: " + detail;
        return 0;
    }
    if (bytes.size() > feed_size_max) {
        error = feed_path + " has " + std::to_string(bytes.size()) +
                " bytes, more than the updater takes (" + std::to_string(feed_size_max) + ")";
        return 0;
    }
    // The entries from where the signature check left the cursor, as the updater reads them.
    std::size_t index = 0;
    while (feed->cursor != nullptr) {
        FeedEntry e{};
        if (!feed_read_entry(feed, &e) || index >= items.size()) {
            error = feed_path + " does not read back as the manifest's entries";
            return 0;
        }
        const PublishedEntry &item = items[index++];
        if (!entry_matches(e, item, serial)) {
            error = feed_path + ": entry " + std::to_string(index) + " does not match " +
                    item.product.name;
            return 0;
        }
        // A .gz that this run has just inflated to the listed digest is not inflated twice.
        if (!item.gz_checked && !check_gz(out_dir, item, jobs, progress, error)) return 0;
    }
    if (index != items.size()) {
        error = feed_path + " lists fewer entries than the manifest";
        return 0;
    }
    return 1;
}

int feed_build(const FeedBuildOptions &options) {
    Build build(options);
    std::string error;
    const bool built = read_inputs(build, error) &&
                       (options.force || reuse_current_gz(build, error)) &&
                       hold_to_previous_serial(build, error) && write_products(build, error) &&
                       publish_feed(build, error);
    return built ? 0 : fail(error);
}
