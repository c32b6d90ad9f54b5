#include "tools/feed_build.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "feed/feed.h"
#include "tools/digest.h"
#include "tools/feedsign.h"
#include "tools/files.h"
#include "tools/gzip.h"
#include "tools/hex.h"
#include "tools/manifest.h"
#include "tools/pipeline.h"
#include "tools/progress.h"

namespace {

// Header line 3 is never examined by the updater; a fixed text keeps rebuilds identical.
constexpr std::string_view feed_comment = "veltro-feed build";
constexpr const char *feed_file = "update.txt";
constexpr const char *temp_suffix = ".tmp";

// Removes a half-written output file unless the build got as far as keeping it.
struct TempFile {
    std::string path;
    bool keep = false;
    ~TempFile() {
        if (!keep && !path.empty()) std::remove(path.c_str());
    }
};

struct Published {
    PublishedEntry entry;
    std::string source;
    bool digest_known = false; // entry.digest was taken before compressing
};

int fail(const std::string &message) {
    std::fprintf(stderr, "veltro-feed build: %s\n", message.c_str());
    return 1;
}

std::string errno_text() {
    return std::strerror(errno);
}

std::string join(const char *dir, std::string_view name) {
    std::string path(dir);
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

unsigned default_jobs() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

std::uint64_t file_size(std::FILE *f) {
    struct stat st {};
    return fstat(fileno(f), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::string hex(const unsigned char (&digest)[sha1_bytes]) {
    return hex_of_bytes(digest, sha1_bytes);
}

// fflush and fsync, then close: a renamed-into-place file must be on disk before its name is.
int commit_and_close(File &f) {
    const bool ok = std::fflush(f.get()) == 0 && fsync(fileno(f.get())) == 0;
    return std::fclose(f.release()) == 0 && ok;
}

// Creates dir and any missing parents, like mkdir -p.
int ensure_directory(const char *dir) {
    std::string path(dir);
    for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        struct stat st {};
        if (stat(part.c_str(), &st) != 0) {
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return 0;
        } else if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return 0;
        }
        if (at == std::string::npos) return 1;
    }
}

int write_gz(Published &item, const char *out_dir, unsigned jobs, Progress &progress,
             std::string &error) {
    const std::string target = join(out_dir, item.entry.product.name + ".gz");
    TempFile temp{target + temp_suffix};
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
    progress.start("compressing " + item.entry.product.name, file_size(in.get()));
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
    const std::string gz = join(out_dir, item.entry.product.name + ".gz");
    return stat(gz.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Inflates the .gz that out_dir already holds for item, into the digest of its content:
// whether it can be kept is judged by its content alone (its name and time stamp say nothing).
// False when there is none or it is not one sound gzip member; it is then made again.
bool inflate_existing_gz(const Published &item, const char *out_dir, unsigned jobs,
                         Progress &progress, unsigned char (&inflated)[sha1_bytes]) {
    const std::string gz = join(out_dir, item.entry.product.name + ".gz");
    File f(std::fopen(gz.c_str(), "rb"));
    if (!f) return false;
    std::string why;
    progress.start("checking " + item.entry.product.name + ".gz", file_size(f.get()));
    const int sound = gzip_unpack_digest(
        f.get(), jobs, inflated, [&](std::uint64_t done) { progress.update(done); }, why);
    progress.finish();
    return sound != 0;
}

// A product file that can be read: there, a regular file, and open to us.
int check_source(const std::string &path, std::string &error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = "product file " + path + " is missing: " + errno_text();
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "product file " + path + " is not a regular file";
        return 0;
    }
    if (!File(std::fopen(path.c_str(), "rb"))) {
        error = "cannot read product file " + path + ": " + errno_text();
        return 0;
    }
    return 1;
}

int digest_source(const std::string &path, unsigned char (&digest)[sha1_bytes], std::uint64_t &size,
                  std::string &error) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        error = "cannot read product file " + path + ": " + errno_text();
        return 0;
    }
    std::string why;
    if (!sha1_stream(f.get(), digest, why)) {
        error = "cannot read product file " + path + ": " + why;
        return 0;
    }
    // The length of what was digested, not of what stat saw before.
    const off_t end = ftello(f.get());
    if (end < 0) {
        error = "cannot read product file " + path + ": " + errno_text();
        return 0;
    }
    size = static_cast<std::uint64_t>(end);
    return 1;
}

// The serial of the feed already at path: its first entry's serial= line. 0 when there is no
// such feed or it carries no serial (nothing to stay above).
int previous_serial(const std::string &path, std::uint64_t &serial) {
    std::string bytes;
    std::string error;
    if (!read_file(path, bytes, error)) return 0;
    std::vector<char> block(bytes.begin(), bytes.end());
    block.push_back('\0');
    FeedBuffer feed{block.data(), block.data(), static_cast<uint32_t>(bytes.size())};
    for (int header_line = 0; header_line < 3; ++header_line)
        (void)feed_next_line(&feed);
    return feed_first_serial(&feed, &serial);
}

// The UTC time as the decimal number YYYYMMDDHHMMSS.
std::uint64_t utc_time_serial() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
    return std::strtoull(text, nullptr, 10);
}

// The build's serial: --serial as given, or the default; never lower than the serial of the
// update.txt already in the output directory, so that updaters that saw it take the new feed.
int choose_serial(const FeedBuildOptions &options, std::uint64_t &serial, std::string &error) {
    const std::string feed_path = join(options.out_dir, feed_file);
    std::uint64_t previous = 0;
    const int has_previous = previous_serial(feed_path, previous);
    if (options.serial != nullptr) {
        // The feed's own rule for the number, so that what is written is what updaters read.
        const std::string line = std::string("serial=") + options.serial;
        if (!feed_number_line(line.c_str(), "serial=", &serial)) {
            error = std::string("--serial ") + options.serial +
                    " is not a decimal number of 1 to 20 digits below 2^64";
            return 0;
        }
        if (has_previous && serial < previous) {
            error = "--serial " + std::to_string(serial) + " is lower than the serial " +
                    std::to_string(previous) + " of " + feed_path +
                    ": updaters that took that feed would refuse this one";
            return 0;
        }
        return 1;
    }
    serial = utc_time_serial();
    if (has_previous && serial <= previous) {
        if (previous == UINT64_MAX) {
            error = feed_path + " has the highest serial there is; no later feed can follow it";
            return 0;
        }
        serial = previous + 1;
    }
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
    std::string detail;
    if (feedsign_verify(key, bytes, detail) != FeedCheck::valid) {
        error = feed_path + " does not verify with the public key: " + detail;
        return 0;
    }
    if (bytes.size() > feed_size_max) {
        error = feed_path + " has " + std::to_string(bytes.size()) +
                " bytes, more than the updater takes (" + std::to_string(feed_size_max) + ")";
        return 0;
    }
    std::vector<char> block(bytes.begin(), bytes.end());
    block.push_back('\0');
    FeedBuffer feed{block.data(), block.data(), static_cast<uint32_t>(bytes.size())};
    for (int header_line = 0; header_line < 3; ++header_line) {
        if (feed_next_line(&feed) == nullptr) {
            error = feed_path + " lacks its header";
            return 0;
        }
    }

    std::size_t index = 0;
    while (feed.cursor != nullptr) {
        FeedEntry e{};
        if (!feed_read_entry(&feed, &e) || index >= items.size()) {
            error = feed_path + " does not read back as the manifest's entries";
            return 0;
        }
        const PublishedEntry &item = items[index++];
        unsigned char listed[sha1_bytes];
        if (item.product.name != e.name || item.product.description != e.description ||
            item.product.version != e.version || !bytes_of_hex(e.checksum, listed, sha1_bytes) ||
            std::memcmp(listed, item.digest, sha1_bytes) != 0 || !e.has_size ||
            e.size != item.size || !e.has_serial || e.serial != serial) {
            error = feed_path + ": entry " + std::to_string(index) + " does not match " +
                    item.product.name;
            return 0;
        }
        // A .gz that this run has just inflated to the listed digest is not inflated twice.
        if (item.gz_checked) continue;
        const std::string gz = join(out_dir.c_str(), item.product.name + ".gz");
        File f(std::fopen(gz.c_str(), "rb"));
        unsigned char inflated[sha1_bytes];
        why = errno_text();
        if (f && progress)
            progress->start("inflating " + item.product.name + ".gz", file_size(f.get()));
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
        if (std::memcmp(inflated, listed, sha1_bytes) != 0) {
            error = gz + " does not inflate to the listed digest";
            return 0;
        }
    }
    if (index != items.size()) {
        error = feed_path + " lists fewer entries than the manifest";
        return 0;
    }
    return 1;
}

int feed_build(const FeedBuildOptions &options) {
    // Inputs first: nothing is written until all of them have been found acceptable.
    std::string text;
    std::string error;
    // A manifest named "-" is that file, not standard input.
    const std::string manifest_path =
        std::strcmp(options.manifest_path, "-") == 0 ? "./-" : options.manifest_path;
    if (!read_file(manifest_path, text, error)) {
        return fail(std::string("cannot read manifest ") + options.manifest_path + ": " +
                    errno_text());
    }
    std::vector<ManifestProduct> products;
    if (!parse_manifest(text, products, error) || !check_manifest(products, error)) {
        return fail(error);
    }
    PkeyPtr key = feedsign_load_key(options.key_path, KeyPart::private_key, error);
    if (!key) return fail(error);

    const unsigned jobs = options.jobs != 0 ? options.jobs : default_jobs();
    Progress progress(stderr, progress_style_for(stderr, options.quiet));
    std::uint64_t serial = 0;
    if (!choose_serial(options, serial, error)) return fail(error);

    std::vector<Published> items(products.size());
    for (std::size_t i = 0; i < products.size(); ++i) {
        items[i].entry.product = products[i];
        items[i].source = join(options.products_dir, products[i].name);
        if (!check_source(items[i].source, error)) return fail(error);
    }
    // A .gz already there is kept when it inflates to the product's content. Both digests are
    // taken side by side; a product compressed anew gets its digest from the compression.
    if (!options.force) {
        for (Published &item : items) {
            unsigned char inflated[sha1_bytes];
            if (!gz_file_exists(item, options.out_dir)) continue;
            std::string digest_error;
            int digested = 0;
            bool sound = false;
            pipeline_each(2, 2, [&](std::size_t job) {
                if (job == 0)
                    digested = digest_source(item.source, item.entry.digest, item.entry.size,
                                             digest_error);
                else
                    sound = inflate_existing_gz(item, options.out_dir, jobs, progress, inflated);
            });
            if (!digested) return fail(digest_error);
            item.digest_known = true;
            item.entry.gz_checked =
                sound && std::memcmp(inflated, item.entry.digest, sha1_bytes) == 0;
        }
    }

    if (!ensure_directory(options.out_dir)) {
        return fail(std::string("cannot create output directory ") + options.out_dir + ": " +
                    errno_text());
    }
    for (Published &item : items) {
        if (!item.entry.gz_checked && !write_gz(item, options.out_dir, jobs, progress, error))
            return fail(error);
        std::printf("  %s.gz  %s  %s%s\n", item.entry.product.name.c_str(),
                    hex(item.entry.digest).c_str(), item.entry.product.version.c_str(),
                    item.entry.gz_checked ? "  (reused)" : "");
        std::fflush(stdout);
    }

    std::string body;
    for (const Published &item : items) {
        const ManifestProduct &p = item.entry.product;
        // The size line is an extension line: clients that do not know it skip it.
        body += p.name + '\n' + p.description + '\n' + p.version + '\n' + hex(item.entry.digest) +
                "\nsize=" + std::to_string(item.entry.size) + "\nserial=" + std::to_string(serial) +
                "\n\n";
    }
    std::string r, s;
    if (!feedsign_signature(key.get(), body, r, s, error)) {
        return fail(error);
    }

    const std::string feed_path = join(options.out_dir, feed_file);
    TempFile temp{feed_path + temp_suffix};
    {
        File out(std::fopen(temp.path.c_str(), "wb"));
        const std::string feed = r + '\n' + s + '\n' + std::string(feed_comment) + '\n' + body;
        if (!out || std::fwrite(feed.data(), 1, feed.size(), out.get()) != feed.size() ||
            !commit_and_close(out)) {
            return fail("cannot write " + temp.path + ": " + errno_text());
        }
    }
    std::vector<PublishedEntry> entries;
    for (const Published &item : items)
        entries.push_back(item.entry);
    if (!check_update_directory(temp.path, key.get(), options.out_dir, entries, serial, error, jobs,
                                &progress)) {
        return fail("self-check failed: " + error);
    }
    if (std::rename(temp.path.c_str(), feed_path.c_str()) != 0) {
        return fail("cannot write " + feed_path + ": " + errno_text());
    }
    temp.keep = true;
    std::printf("%s: %zu product%s, serial %s, signed and checked\n", feed_path.c_str(),
                items.size(), items.size() == 1 ? "" : "s", std::to_string(serial).c_str());
    return 0;
}
