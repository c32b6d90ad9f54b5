// Feed buffer (the libcurl write callback) and the in-place line reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "feed/feed.h"

// Set by a test to make the next realloc calls fail (see the --wrap link option).
static int realloc_failures = 0;
extern "C" void *__real_realloc(void *p, size_t n);
extern "C" void *__wrap_realloc(void *p, size_t n) {
    if (realloc_failures > 0) {
        --realloc_failures;
        return nullptr;
    }
    return __real_realloc(p, n);
}

namespace {

struct OwnedFeed {
    FeedBuffer fb{};
    ~OwnedFeed() { std::free(fb.data); }
};

// Feeds the body in pieces of `piece` bytes, as libcurl would, and sets the cursor as the run
// does after the transfer.
void receive(OwnedFeed &feed, const std::string &body, size_t piece) {
    for (size_t at = 0; at < body.size(); at += piece) {
        const size_t n = std::min(piece, body.size() - at);
        std::string chunk = body.substr(at, n);
        ASSERT_EQ(feed_write(chunk.data(), 1, n, &feed.fb), n);
    }
    feed.fb.cursor = feed.fb.data;
}

TEST(FeedWrite, AppendsEveryByteAndKeepsTheBlockTerminated) {
    const std::string body("ab\0cd\r\nef\n", 10);
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{10}}) {
        OwnedFeed feed;
        receive(feed, body, piece);
        ASSERT_NE(feed.fb.data, nullptr);
        EXPECT_EQ(feed.fb.length, body.size());
        EXPECT_EQ(std::string(feed.fb.data, feed.fb.length), body) << "pieces of " << piece;
        EXPECT_EQ(feed.fb.data[feed.fb.length], '\0');
    }

    // size and count multiply; an empty delivery takes nothing and changes nothing.
    OwnedFeed feed;
    char items[] = "abcdef";
    EXPECT_EQ(feed_write(items, 2, 3, &feed.fb), 6u);
    EXPECT_EQ(feed_write(items, 1, 0, &feed.fb), 0u);
    EXPECT_EQ(feed.fb.length, 6u);
    EXPECT_STREQ(feed.fb.data, "abcdef");
}

TEST(FeedWrite, FailureLeavesTheBufferAsItWas) {
    OwnedFeed feed;
    char first[] = "first";
    ASSERT_EQ(feed_write(first, 1, 5, &feed.fb), 5u);
    char *const block = feed.fb.data;

    realloc_failures = 1;
    char more[] = "more";
    EXPECT_EQ(feed_write(more, 1, 4, &feed.fb), 0u);
    EXPECT_EQ(realloc_failures, 0);
    EXPECT_EQ(feed.fb.data, block);
    EXPECT_EQ(feed.fb.length, 5u);
    EXPECT_STREQ(feed.fb.data, "first");

    // A delivery that would take the length past 32 bits is refused before any allocation: the
    // block size would otherwise wrap and the copy overrun a small block.
    feed.fb.length = UINT32_MAX - 3; // pretend; nothing is copied
    EXPECT_EQ(feed_write(more, 1, 4, &feed.fb), 0u);
    EXPECT_EQ(feed.fb.data, block);
    EXPECT_EQ(feed.fb.length, UINT32_MAX - 3);
    feed.fb.length = 5;
    EXPECT_EQ(feed_write(more, SIZE_MAX / 2 + 1, 2, &feed.fb), 0u);
    EXPECT_EQ(feed.fb.length, 5u);
}

TEST(FeedNextLine, CutsLinesInPlace) {
    const struct {
        const char *name;
        std::string body;
        std::vector<std::string> lines;
    } cases[] = {
        {"no LF: one line", "abc", {"abc"}},
        {"trailing LF opens no empty line", "a\n", {"a"}},
        {"two LFs give an empty line", "a\n\n", {"a", ""}},
        {"CR stays in the line", "a\r\n", {"a\r"}},
        {"NUL first: one empty line", std::string("\0a\nb\n", 5), {""}},
        {"NUL inside ends the text", std::string("a\nb\0c\nd\n", 8), {"a", "b"}},
        {"NUL right after an LF", std::string("a\n\0b\n", 5), {"a"}},
        {"empty lines between", "x\n\n\ny", {"x", "", "", "y"}},
    };
    for (const auto &c : cases) {
        OwnedFeed feed;
        receive(feed, c.body, 2);
        std::vector<std::string> got;
        for (const char *line; (line = feed_next_line(&feed.fb)) != nullptr;) {
            ASSERT_GE(line, feed.fb.data) << c.name;
            ASSERT_LT(line, feed.fb.data + feed.fb.length + 1) << c.name;
            got.emplace_back(line);
        }
        EXPECT_EQ(got, c.lines) << c.name;
        EXPECT_EQ(feed.fb.cursor, nullptr) << c.name;
        EXPECT_EQ(feed_next_line(&feed.fb), nullptr) << c.name << ": stays at the end";
        EXPECT_EQ(feed.fb.length, c.body.size()) << c.name;
    }
}

TEST(FeedNextLine, NothingReceived) {
    FeedBuffer feed{};
    EXPECT_EQ(feed_next_line(&feed), nullptr);
}

} // namespace
