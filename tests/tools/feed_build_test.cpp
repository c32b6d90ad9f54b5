// The check that `build` runs on its own output: it must notice every way the update directory
// could disagree with what the updater will verify and inflate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/tools/whole_file.h"
#include "tools/build/feed_build.h"
#include "tools/keys/keys.h"
#include "tools/keys/signer.h"

namespace fs = std::filesystem;

namespace {

const std::string keys = VELTRO_TEST_KEYS;
constexpr std::uint64_t built_serial = 20261222080000;

// `text` without the line that starts at `at`.
std::string without_line(std::string text, std::size_t at) {
    return text.erase(at, text.find('\n', at) + 1 - at);
}

class UpdateDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/publish-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "products");
        std::string data;
        for (std::uint64_t i = 0, x = 1; i < indexed_size_min + 50000;
             ++i, x = x * 1103515245u + 12345u)
            data += static_cast<char>(x >> 24);
        spit(root_ / "products" / "ostra.dat", data);
        spit(root_ / "products" / "empty.bin", "");
        spit(root_ / "manifest", "name=ostra.dat\ndescription=Ostra data\nversion=1.0\n"
                                 "name=empty.bin\n");
        const std::string key = keys + "/dsa1024-a.pem";
        const std::string manifest = (root_ / "manifest").string();
        const std::string products = (root_ / "products").string();
        const std::string out = (root_ / "out").string();
        Progress progress(stderr, ProgressStyle::quiet);
        std::vector<std::string> notes;
        std::string error;
        ASSERT_TRUE(feed_build(
            {key.c_str(), manifest.c_str(), products.c_str(), out.c_str(),
             std::to_string(built_serial).c_str()},
            progress, [&](const std::string &note) { notes.push_back(note); }, error))
            << error;
        EXPECT_TRUE(notes.empty()) << notes.front();
        key_ = publisher_load_key(key, KeyPart::private_key, error);
        ASSERT_TRUE(key_) << error;
        // What was meant to be published, digests taken from the feed the build wrote.
        std::vector<ManifestProduct> listed;
        ASSERT_TRUE(parse_manifest(slurp(root_ / "manifest"), listed, error)) << error;
        const std::string feed = slurp(out_dir() / "update.txt");
        for (const ManifestProduct &p : listed) {
            PublishedEntry e{p, {}, 0};
            const std::size_t at = feed.find(p.name + "\n");
            ASSERT_NE(at, std::string::npos);
            std::size_t line = at;
            for (int i = 0; i < 3; ++i)
                line = feed.find('\n', line) + 1;
            for (std::size_t i = 0; i < sha1_bytes; ++i)
                e.digest[i] = static_cast<unsigned char>(
                    std::stoi(feed.substr(line + 2 * i, 2), nullptr, 16));
            line = feed.find('\n', line) + 1;
            ASSERT_EQ(feed.compare(line, 5, "size="), 0) << p.name;
            e.size = std::stoull(feed.substr(line + 5));
            EXPECT_EQ(e.size, fs::file_size(root_ / "products" / p.name)) << p.name;
            // The index lines after the serial line, in the entry of ostra.dat, which is large
            // enough for one (the empty product gets none).
            line = feed.find('\n', feed.find('\n', line) + 1) + 1;
            e.has_index = feed.compare(line, 6, "index=") == 0;
            EXPECT_EQ(e.has_index, e.size >= indexed_size_min) << p.name;
            if (e.has_index) {
                for (std::size_t i = 0; i < sha1_bytes; ++i)
                    e.index_digest[i] = static_cast<unsigned char>(
                        std::stoi(feed.substr(line + 6 + 2 * i, 2), nullptr, 16));
                index_file_ = feed.substr(line + 6, 40) + ".idx";
                line = feed.find('\n', line) + 1;
                ASSERT_EQ(feed.compare(line, 11, "index-size="), 0) << p.name;
                e.index_size = std::stoull(feed.substr(line + 11));
            }
            entries_.push_back(e);
        }
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path out_dir() const { return root_ / "out"; }

    int check(const std::vector<PublishedEntry> &entries, std::string &error) {
        return check_update_directory((out_dir() / "update.txt").string(), key_.get(),
                                      out_dir().string(), entries, serial, error);
    }

    // A correctly signed feed over `body`, replacing update.txt.
    void resign(const std::string &body, const char *key_file = "dsa1024-a.pem") {
        std::string error;
        PkeyPtr k = publisher_load_key(keys + "/" + key_file, KeyPart::private_key, error);
        ASSERT_TRUE(k) << error;
        std::string r, s;
        ASSERT_TRUE(publisher_signature(k.get(), body, r, s, error)) << error;
        spit(out_dir() / "update.txt", r + "\n" + s + "\nx\n" + body);
    }

    std::string body() {
        const std::string feed = slurp(out_dir() / "update.txt");
        std::size_t at = 0;
        for (int i = 0; i < 3; ++i)
            at = feed.find('\n', at) + 1;
        return feed.substr(at);
    }

    fs::path root_;
    std::string index_file_; // ostra.dat's chunk index
    PkeyPtr key_;
    std::uint64_t serial = built_serial; // the serial check() expects
    std::vector<PublishedEntry> entries_;
};

TEST_F(UpdateDirectory, BuiltOutputPassesItsCheck) {
    std::string error;
    EXPECT_TRUE(fs::exists(out_dir() / index_file_)) << index_file_;
    EXPECT_TRUE(check(entries_, error)) << error;
    EXPECT_FALSE(fs::exists(out_dir() / "update.txt.tmp"));
    EXPECT_FALSE(fs::exists(out_dir() / "ostra.dat.gz.tmp"));
}

TEST_F(UpdateDirectory, CheckNoticesEveryMismatch) {
    const fs::path gz = out_dir() / "ostra.dat.gz";
    const struct {
        const char *what;
        std::function<void(std::vector<PublishedEntry> &)> tamper;
        const char *expected;
    } cases[] = {
        {"a byte of a .gz flipped",
         [&](auto &) {
             std::string b = slurp(gz);
             b[b.size() / 2] ^= 0x20;
             spit(gz, b);
         },
         "is not as its chunk index"},
        {"a byte of the index flipped",
         [&](auto &) {
             std::string b = slurp(out_dir() / index_file_);
             b[b.size() - 3] ^= 1;
             spit(out_dir() / index_file_, b);
         },
         "does not read back under its name"},
        {"the index missing", [&](auto &) { fs::remove(out_dir() / index_file_); },
         "does not read back under its name"},
        {"index lines dropped, properly signed",
         [&](auto &) {
             resign(
                 without_line(without_line(body(), body().find("index=")), body().find("index=")));
         },
         "does not match"},
        {"another index size expected", [](auto &e) { e[0].index_size += 1; }, "does not match"},
        {"an index expected for the empty product",
         [&](auto &e) {
             e[1].has_index = true;
             e[1].index_size = e[0].index_size;
             std::copy(std::begin(e[0].index_digest), std::end(e[0].index_digest),
                       e[1].index_digest);
         },
         "does not match"},
        {"no index expected of a product that has one", [](auto &e) { e[0].has_index = false; },
         "does not match"},
        {"a .gz of other content",
         [&](auto &) {
             fs::copy_file(out_dir() / "empty.bin.gz", gz, fs::copy_options::overwrite_existing);
         },
         "is not as its chunk index"},
        {"the empty product's .gz of other content",
         [&](auto &) {
             fs::copy_file(gz, out_dir() / "empty.bin.gz", fs::copy_options::overwrite_existing);
         },
         "does not inflate to the listed digest"},
        {"a .gz missing", [&](auto &) { fs::remove(gz); }, "is not as its chunk index"},
        {"a description edited after signing",
         [&](auto &) {
             std::string f = slurp(out_dir() / "update.txt");
             f.replace(f.find("Ostra data"), 10, "Ostra DATA");
             spit(out_dir() / "update.txt", f);
         },
         "does not verify"},
        {"signed with another key", [&](auto &) { resign(body(), "dsa1024-b.pem"); },
         "does not verify"},
        {"CR LF line ends, properly signed",
         [&](auto &) {
             std::string b, crlf = body();
             for (char c : crlf)
                 b += c == '\n' ? std::string("\r\n") : std::string(1, c);
             resign(b);
         },
         "does not"},
        {"entry order swapped, properly signed",
         [&](auto &) {
             const std::string b = body();
             const std::size_t second = b.find("\n\n") + 2;
             resign(b.substr(second) + b.substr(0, second));
         },
         "does not match"},
        {"an entry dropped, properly signed",
         [&](auto &) { resign(body().substr(0, body().find("\n\n") + 2)); }, "fewer entries"},
        {"an unlisted entry added, properly signed",
         [&](auto &) { resign(body() + "extra\n\n\n" + std::string(40, '0') + "\n\n"); },
         "does not read back"},
        {"another version expected", [](auto &e) { e[0].product.version = "1.1"; },
         "does not match"},
        {"another digest expected", [](auto &e) { e[1].digest[19] ^= 1; }, "does not match"},
        {"another size expected", [](auto &e) { e[0].size += 1; }, "does not match"},
        {"another serial expected", [&](auto &) { serial = built_serial + 1; }, "does not match"},
        {"serial line of the second entry dropped, properly signed",
         [&](auto &) { resign(without_line(body(), body().rfind("serial="))); }, "does not match"},
        {"size line dropped, properly signed",
         [&](auto &) { resign(without_line(body(), body().find("size="))); }, "does not match"},
    };
    const std::string pristine_feed = slurp(out_dir() / "update.txt");
    const std::string pristine_gz = slurp(gz);
    const std::string pristine_empty_gz = slurp(out_dir() / "empty.bin.gz");
    const std::string pristine_index = slurp(out_dir() / index_file_);
    for (const auto &c : cases) {
        std::vector<PublishedEntry> expected = entries_;
        c.tamper(expected);
        std::string error;
        EXPECT_FALSE(check(expected, error)) << c.what;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.what << ": " << error;
        spit(out_dir() / "update.txt", pristine_feed);
        spit(gz, pristine_gz);
        spit(out_dir() / "empty.bin.gz", pristine_empty_gz);
        spit(out_dir() / index_file_, pristine_index);
        serial = built_serial;
    }
}

} // namespace
