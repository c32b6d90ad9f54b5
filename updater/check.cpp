#include "check.h"

#include "platform.h"
#include "report.h"
#include "settings.h"

#include <cstdio>
#include <cstring>

namespace {

// The entry's product, continuing the line the caller began: from the server whose feed the run
// took and then, while a server fails it, from each other one in the built order (any copy of the
// product will do, the feed's digest decides). A program that requires the second digest refuses
// an entry without it before any request, as a wrong checksum.
void fetch_product(CURL *curl, DownloadSink *sink, const FeedEntry &entry,
                   const uint8_t expected[feed_digest_bytes], const uint64_t *signed_size,
                   const IndexRef *index) {
    if (!entry.has_sha256 && feed_requires_ed25519()) {
        report_unsigned_checksum();
        report_failed(entry.name);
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

// One entry with an acceptable name; returns 1 when it counts as found (present or installing).
int check_entry(CURL *curl, const FeedEntry &entry, DownloadSink *sink, int install) {
    // Zeroed so that a short checksum line compares fixed bytes, not leftovers.
    uint8_t expected[feed_digest_bytes] = {};
    // Only a regular file is a product: a directory, a FIFO or a device of that name is taken as
    // missing. A file that is there but cannot be read is found, and left alone.
    FILE *opened = nullptr;
    const ProductOpen found = platform_open_product(entry.name, &opened);
    if (found == ProductOpen::unreadable) {
        report_unreadable(entry.name, entry.description);
        return 1;
    }
    FileHandle file(opened);
    // Where the feed signs a SHA-256 the product must have it as well as the SHA-1.
    sink->digest.expect_sha256(entry.has_sha256 ? entry.sha256 : nullptr);
    const uint64_t *signed_size = entry.has_size ? &entry.size : nullptr;
    const IndexRef index_ref{entry.index_sha1, entry.index_size};
    const IndexRef *index = entry.has_index ? &index_ref : nullptr;
    if (file) {
        decode_checksum(expected, entry.checksum);
        // A file of another size than the signed one is updated without a byte read: a huge or
        // sparse file would otherwise be hashed for hours while the directory stays locked.
        bool current = false;
        if (!differs_in_size(file.get(), signed_size)) {
            uint8_t local[feed_digest_bytes];
            sha1_file(local, file.get());
            current = std::memcmp(local, expected, sizeof local) == 0;
        }
        file.reset();
        if (current) {
            report_up_to_date(entry.name, entry.description, entry.version);
        } else {
            report_updating(entry.name, entry.description, entry.version);
            fetch_product(curl, sink, entry, expected, signed_size, index);
        }
        return 1;
    }
    if (install) {
        decode_checksum(expected, entry.checksum);
        report_installing(entry.name, entry.description, entry.version);
        fetch_product(curl, sink, entry, expected, signed_size, index);
        return 1;
    }
    report_not_installed(entry.name, entry.description);
    return 0;
}

} // namespace

void check_products(CURL *curl, FeedBuffer *feed, DownloadSink *sink, int install) {
    int nothing_found = 1;
    while (feed->cursor != nullptr) {
        FeedEntry entry;
        if (!feed_read_entry(feed, &entry)) {
            report_incomplete_entry();
            break;
        }
        if (!is_valid_product_name(entry.name)) {
            report_invalid_name(entry.name);
        } else {
            // A product named again, or its temporary file, is judged as its commit left it.
            sink->commit.wait_for_name(entry.name);
            if (check_entry(curl, entry, sink, install)) nothing_found = 0;
        }
        report_flush();
    }
    sink->commit.wait_all();
    if (nothing_found) report_nothing_found();
}
