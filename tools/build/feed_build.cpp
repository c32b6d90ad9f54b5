#include "tools/build/feed_build.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "chunk/chunk.h"
#include "feed/feed.h"
#include "tools/build/build_changes.h"
#include "tools/build/build_files.h"
#include "tools/build/build_serial.h"
#include "tools/build/build_state.h"
#include "tools/build/manifest.h"
#include "tools/build/progress.h"
#include "tools/digest.h"
#include "tools/files.h"
#include "tools/gzip/chunk_files.h"
#include "tools/gzip/chunk_pack.h"
#include "tools/gzip/gzip.h"
#include "tools/keys/feed_check.h"
#include "tools/keys/keys.h"
#include "tools/keys/signer.h"
#include "tools/pipeline.h"

static_assert(sha1_bytes == feed_digest_bytes, "the feed's checksum lines carry the SHA-1");

namespace {

// Of errors found side by side, the first in the manifest's order is the one reported: 1 when there
// is none, else 0 with `error` set to it.
int first_error(const std::vector<std::string> &errors, std::string &error) {
    for (const std::string &why : errors) {
        if (!why.empty()) {
            error = why;
            return 0;
        }
    }
    return 1;
}

// Header line 3 is never examined by the updater; a fixed text keeps rebuilds identical.
constexpr std::string_view feed_comment = "veltro-feed build";

std::string hex(const unsigned char (&digest)[sha1_bytes]) {
    return feed_hex_text(digest, sha1_bytes);
}

// The index of a product just compressed in chunks, written into out_dir under its temporary
// name (committed with the .gz files); none for an empty one.
int write_index(Published &item, const std::vector<ChunkIndexChunk> &chunks, std::uint64_t gz_size,
                const char *out_dir, PendingFiles &pending, std::string &error) {
    if (item.entry.size == 0) return 1;
    ChunkedProduct product;
    product.index.version = chunk_index_version;
    product.index.chunker = chunker_current;
    product.index.plain_size = item.entry.size;
    product.index.gz_size = gz_size;
    std::memcpy(product.index.sha1, item.entry.digest, sha1_bytes);
    product.index.chunk_count = static_cast<std::uint32_t>(chunks.size());
    product.chunks = chunks;
    const std::string bytes = chunk_index_bytes(product);
    std::string name;
    return write_chunk_index(out_dir, bytes, name, error, &pending) &&
           take_index(item.entry, bytes, error);
}

// A product just packed: its digest and length taken from what was compressed, its index written.
int take_packed(Build &build, Published &item, const PackOutput &out, PendingFiles &pending,
                std::string &error) {
    // A digest taken before (to judge the old .gz) must still be the content's: a file that
    // changed since would publish a checksum that does not match its .gz.
    if (item.digest_known && (std::memcmp(out.digest, item.entry.digest, sha1_bytes) != 0 ||
                              out.size != item.entry.size)) {
        error = item.source + " changed while the feed was being built";
        return 0;
    }
    std::memcpy(item.entry.digest, out.digest, sha1_bytes);
    item.entry.size = out.size;
    item.digest_known = true;
    // Every piece was inflated again and compared as it was made: the .gz needs no second pass.
    item.entry.gz_checked = true;
    return out.chunks.empty() ||
           write_index(item, out.chunks, out.gz_size, build.options.out_dir, pending, error);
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
    build.key = publisher_load_key(options.key_path, KeyPart::private_key, error);
    if (!build.key) return 0;
    // A refused key is named by the refusal alone, which gives both fingerprints.
    if (options.expect_key_path != nullptr &&
        !check_expected_key(build.key.get(), options.key_path, options.expect_key_path, error))
        return 0;
    std::printf("signing key %s\n", publisher_fingerprint(build.key.get()).c_str());
    if (options.ed25519_key_path != nullptr) {
        build.ed25519_key = publisher_load_key(options.ed25519_key_path, KeyPart::private_key,
                                               error, KeyKind::ed25519);
        if (!build.ed25519_key) return 0;
        std::printf("Ed25519 signing key %s\n",
                    publisher_fingerprint(build.ed25519_key.get()).c_str());
    }
    if (options.expires_in_days >= 0) {
        build.has_expires = true;
        build.expires = static_cast<std::int64_t>(std::time(nullptr)) +
                        std::int64_t{options.expires_in_days} * 86400;
    }
    build.previous = previous_feed(build.feed_path);
    if (!options.no_index) build.previous_index = previous_index_names(build.previous);
    if (!choose_serial(options.serial, build.previous, build.feed_path, build.serial, error))
        return 0;
    build.items.resize(products.size());
    for (std::size_t i = 0; i < products.size(); ++i) {
        build.items[i].entry.product = products[i];
        build.items[i].source = join_path(options.products_dir, products[i].name);
    }
    // Looked at side by side (first_error reports the first refusal in the manifest's order).
    std::vector<std::string> errors(products.size());
    pipeline_each(products.size(), build.jobs, [&](std::size_t i) {
        Published &item = build.items[i];
        (void)check_source(item.source, item.source_size, errors[i]);
    });
    return first_error(errors, error);
}

// Each product's SHA-256 for its sha256= line, read beside its SHA-1 once more: a product that
// changed since its .gz was made is refused, so the two digests always describe the same bytes.
int take_sha256(Build &build, std::string &error) {
    if (!build.ed25519_key) return 1;
    std::vector<std::string> errors(build.items.size());
    pipeline_each(build.items.size(), build.jobs, [&](std::size_t i) {
        PublishedEntry &e = build.items[i].entry;
        if (e.has_sha256) return;
        const std::string &source = build.items[i].source;
        File in(std::fopen(source.c_str(), "rb"));
        unsigned char sha1[sha1_bytes];
        std::string why;
        if (!in || !sha1_sha256_stream(in.get(), sha1, e.sha256, why))
            errors[i] = "cannot read " + source + ": " + (in ? why : errno_text());
        else if (std::memcmp(sha1, e.digest, sha1_bytes) != 0)
            errors[i] = source + " changed while the build ran";
        else
            e.has_sha256 = true;
    });
    return first_error(errors, error);
}

// The serial of the feed in --out again: every digest is needed to tell whether this is that
// very feed, before anything is written. The index lines of a product compressed anew are known
// only once it is; they are held to the previous feed's before update.txt is written
// (publish_feed).
int hold_to_previous_serial(Build &build, std::string &error) {
    if (!needs_same_body(build.previous, build.serial)) return 1;
    for (Published &item : build.items) {
        if (item.digest_known) continue;
        if (!digest_source(item.source, item.entry.digest, item.entry.size, error)) return 0;
        item.digest_known = true;
    }
    if (!take_sha256(build, error)) return 0;
    return check_same_entries(build.previous, build.serial, feed_body(build, false),
                              build.feed_path, error);
}

// Every .gz that is not current, packed in one pipeline over the whole build and committed to
// disk together; each line of the summary as its product is done.
int write_products(Build &build, std::string &error) {
    const char *const out_dir = build.options.out_dir;
    if (!ensure_directory(out_dir)) {
        error = std::string("cannot create output directory ") + out_dir + ": " + errno_text();
        return 0;
    }
    std::vector<PackInput> inputs;
    std::vector<std::size_t> packed; // the item of each input
    std::vector<bool> reused;
    PendingFiles pending;
    // A .gz that no file and no served entry names yet is written under its own name (created,
    // never truncated): no reader takes it for a complete file before the new feed names it.
    std::unordered_set<std::string> served;
    for (ListedProduct &p : listed_products(build.previous.body))
        served.insert(std::move(p.name));
    for (std::size_t i = 0; i < build.items.size(); ++i) {
        Published &item = build.items[i];
        reused.push_back(item.entry.gz_checked);
        if (item.entry.gz_checked) continue;
        const std::uint64_t size = item.source_size;
        const bool in_place = item.gz_missing && served.count(item.entry.product.name) == 0;
        const PendingFile &temp = pending.add(gz_path(out_dir, item.entry.product.name), in_place);
        inputs.push_back(PackInput{item.source, temp.path, size,
                                   gets_index(build, size) ? GzipCut::chunks : GzipCut::blocks,
                                   in_place});
        packed.push_back(i);
    }
    std::size_t printed = 0; // summary lines so far
    const auto print_up_to = [&](std::size_t end) {
        for (; printed < end; ++printed) {
            const PublishedEntry &e = build.items[printed].entry;
            std::printf("  %s%s  %s  %s%s\n", e.product.name.c_str(), served_suffix,
                        hex(e.digest).c_str(), e.product.version.c_str(),
                        reused[printed] ? "  (reused)" : "");
        }
    };
    const PackEvents events{
        [&](std::size_t k) {
            build.progress.start("compressing " + build.items[packed[k]].entry.product.name,
                                 inputs[k].size);
        },
        [&](std::uint64_t done) { build.progress.update(done); },
        [&](std::size_t k, const PackOutput &out, std::string &why) {
            return take_packed(build, build.items[packed[k]], out, pending, why);
        },
        [&](std::size_t k, const PackOutput &, std::string &) {
            build.progress.finish();
            print_up_to(packed[k] + 1);
            return true;
        },
    };
    const bool packed_all = gzip_pack_products(inputs, build.jobs, events, error);
    // The summary is flushed once: a line per product of a game of many files is written in
    // buffers, not one call each.
    if (packed_all) print_up_to(build.items.size());
    std::fflush(stdout);
    if (!packed_all) return 0;
    return pending.commit(out_dir, error);
}

// Every digest, for a dry run that writes no .gz to take them from.
int digest_remaining(Build &build, std::string &error) {
    for (Published &item : build.items) {
        if (item.digest_known) continue;
        if (!digest_source(item.source, item.entry.digest, item.entry.size, error)) return 0;
        item.digest_known = true;
    }
    return 1;
}

// Against the feed in --out: the warnings, and for a dry run what would change.
int report_changes(const Build &build) {
    std::vector<ListedProduct> now;
    for (const Published &item : build.items) {
        const ManifestProduct &p = item.entry.product;
        now.push_back({p.name, p.description, p.version, hex(item.entry.digest), item.entry.size});
    }
    const std::vector<ProductChange> changes =
        compare_products(listed_products(build.previous.body), now);
    for (const std::string &warning : version_warnings(changes))
        build.note("warning: " + warning);
    if (build.options.dry_run)
        std::printf(
            "%s: dry run, nothing written\n%s", build.feed_path.c_str(),
            change_report(changes, build.serial, build.previous.has_serial, build.previous.serial)
                .c_str());
    return 1;
}

// The <name>.gz files of products the feed in place no longer lists. The release is published
// by now, so what cannot be removed is a warning.
void remove_unlisted_gz(const Build &build) {
    std::vector<std::string> names;
    for (const Published &item : build.items)
        names.push_back(item.entry.product.name);
    std::string error;
    for (const std::string &file :
         remove_unnamed_files(build.options.out_dir, served_suffix, names, error))
        std::printf("  removed %s\n", file.c_str());
    if (!error.empty()) build.note("warning: " + error);
}

// The signed feed, written beside update.txt and checked before it takes that name.
int publish_feed(Build &build, std::string &error) {
    const std::string body = feed_body(build);
    if (needs_same_body(build.previous, build.serial) &&
        !check_same_body(build.previous, build.serial, body, build.feed_path, error))
        return 0;
    std::string feed;
    if (!publisher_sign(build.key.get(), body, feed_comment, feed, error, build.ed25519_key.get()))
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
    for (const Published &item : build.items) {
        entries.push_back(item.entry);
        entries.back().source = item.source;
    }
    if (!check_update_directory(temp.path, build.key.get(), build.options.out_dir, entries,
                                build.serial, error, build.jobs, &build.progress,
                                build.ed25519_key.get(),
                                build.has_expires ? &build.expires : nullptr)) {
        error = "self-check failed: " + error;
        return 0;
    }
    if (std::rename(temp.path.c_str(), build.feed_path.c_str()) != 0) {
        error = "cannot write " + build.feed_path + ": " + errno_text();
        return 0;
    }
    temp.keep = true;
    remove_unlisted_gz(build);
    std::printf("%s: %zu product%s, serial %s, signed and checked\n", build.feed_path.c_str(),
                build.items.size(), build.items.size() == 1 ? "" : "s",
                std::to_string(build.serial).c_str());
    std::fflush(stdout);
    return 1;
}

// The index files that no entry of the feed now in place names. The feed is published by now, so
// a file that cannot be removed is reported and the build still succeeds: no entry names it.
void remove_stale_indexes(const Build &build) {
    std::vector<std::string> keep;
    for (const Published &item : build.items)
        if (item.entry.has_index) keep.push_back(index_file_name(item.entry.index_digest));
    std::vector<std::string> removed;
    std::string error;
    const int all = remove_stale_chunk_indexes(build.options.out_dir, keep, removed, error);
    for (const std::string &name : removed)
        std::printf("  removed %s, which no entry names\n", name.c_str());
    std::fflush(stdout);
    if (!all) build.note(error);
}

} // namespace

int feed_build(const FeedBuildOptions &options, Progress &progress, const BuildNote &note,
               std::string &error) {
    Build build(options, progress, note);
    const bool built =
        read_inputs(build, error) && (options.force || reuse_current_gz(build, error)) &&
        hold_to_previous_serial(build, error) &&
        (options.dry_run ? digest_remaining(build, error) && report_changes(build)
                         : write_products(build, error) && take_sha256(build, error) &&
                               report_changes(build) && publish_feed(build, error));
    if (!built) return 0;
    if (!options.dry_run) remove_stale_indexes(build);
    return 1;
}
