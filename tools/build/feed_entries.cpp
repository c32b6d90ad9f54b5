// The entries of the feed as the build writes them: which products get an index, the signed
// body's text, and the index lines of the feed in place.
#include "tools/build/build_state.h"

#include <cstring>
#include <map>
#include <string>

#include <sys/stat.h>

#include "feed/chunk_index.h"
#include "feed/feed.h"
#include "tools/digest.h"

// The entry names the index whose bytes are `bytes`.
int take_index(PublishedEntry &entry, const std::string &bytes, std::string &error) {
    if (!sha1_of(bytes.data(), bytes.size(), entry.index_digest)) {
        error = "SHA-1 failed";
        return 0;
    }
    entry.has_index = true;
    entry.index_size = bytes.size();
    return 1;
}

// Whether the build gives a product of `size` bytes a chunk index: one of indexed_size_min or
// more, unless --no-index.
bool gets_index(const Build &build, std::uint64_t size) {
    return !build.options.no_index && size >= indexed_size_min;
}

// The size of the file at `path` as it is now; 0 when it cannot be told (the packer reads what
// is there either way).
std::uint64_t file_size_now(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The signed body: each entry as feed_format_entry writes it, with its index lines unless
// `with_index` is false.
std::string feed_body(const Build &build, bool with_index) {
    std::string body;
    for (const Published &item : build.items) {
        const PublishedEntry &e = item.entry;
        const ManifestProduct &p = e.product;
        FeedEntryText text{p.name,
                           p.description,
                           p.version,
                           e.digest,
                           e.size,
                           build.serial,
                           with_index && e.has_index ? e.index_digest : nullptr,
                           e.index_size};
        text.sha256 = e.has_sha256 ? e.sha256 : nullptr;
        text.expires = build.has_expires ? &build.expires : nullptr;
        body += feed_format_entry(text);
    }
    return body;
}

// The index file that each entry of the previous feed names, by product name.
std::map<std::string, std::string> previous_index_names(const PreviousFeed &previous) {
    std::map<std::string, std::string> names;
    OwnedFeed held(previous.body);
    FeedEntry e{};
    while (held.buffer.cursor != nullptr && feed_read_entry(&held.buffer, &e)) {
        if (!e.has_index) continue;
        char name[chunk_index_name_size];
        chunk_index_name(e.index_sha1, name);
        names.emplace(e.name, name);
    }
    return names;
}
