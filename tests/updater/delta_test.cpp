#include "updater/chunked/internal.h"

#include "chunk/chunk.h"
#include "feed/gzip_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

std::vector<unsigned char> random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> out(n);
    for (auto &b : out)
        b = static_cast<unsigned char>(rng() % 7); // compressible: real deflate blocks
    return out;
}

// data deflated raw on its own (or with the last 32 KiB of `history` as its dictionary), ended as
// the publisher ends a chunk: a sync flush for every chunk but the last, the final block for the
// last.
std::vector<unsigned char> deflate_chunk(const std::vector<unsigned char> &data, bool last,
                                         const std::vector<unsigned char> &history = {}) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, gzip_raw_window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    const size_t kept = std::min(history.size(), chunk_index_history_bytes);
    if (kept > 0) {
        EXPECT_EQ(deflateSetDictionary(&z, history.data() + history.size() - kept,
                                       static_cast<uInt>(kept)),
                  Z_OK);
    }
    std::vector<unsigned char> out(deflateBound(&z, data.size()) + 16);
    z.next_in = const_cast<unsigned char *>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_NE(deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH), Z_STREAM_ERROR);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

void hash_of(const std::vector<unsigned char> &data, unsigned char out[8]) {
    Sha1Context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, data.data(), static_cast<uint32_t>(data.size()));
    unsigned char digest[20];
    sha1_final(digest, &ctx);
    std::memcpy(out, digest, 8);
}

// Feeds packed to the inflater in pieces of `piece` bytes; the finish result, or 0 at a refused
// piece.
int inflate_in_pieces(ChunkInflater &inf, const std::vector<unsigned char> &packed, size_t piece,
                      const unsigned char hash[8]) {
    for (size_t at = 0; at < packed.size(); at += piece)
        if (!inf.feed(packed.data() + at, std::min(piece, packed.size() - at))) return 0;
    return inf.finish(hash);
}

// One chunk judged by its length, its hash, its place in the stream and its bytes, however the
// bytes arrive; one inflater serves the rows in turn, so a row's state never leaks into the next.
TEST(ChunkInflater, JudgesEachChunk) {
    const std::vector<unsigned char> data = random_bytes(70000, 1);
    unsigned char hash[8];
    hash_of(data, hash);
    unsigned char other_hash[8];
    std::memcpy(other_hash, hash, 8);
    other_hash[7] ^= 1;
    const std::vector<unsigned char> middle = deflate_chunk(data, false);
    const std::vector<unsigned char> last = deflate_chunk(data, true);
    std::vector<unsigned char> flipped = middle;
    flipped[flipped.size() / 2] ^= 0x10;
    std::vector<unsigned char> beyond_end = last;
    beyond_end.push_back(0);
    const auto n = static_cast<uint32_t>(data.size());
    const struct {
        const char *what;
        const std::vector<unsigned char> *packed;
        uint32_t length;
        bool is_last;
        const unsigned char *hash;
        int want;
    } rows[] = {
        {"a middle chunk", &middle, n, false, hash, 1},
        {"the last chunk", &last, n, true, hash, 1},
        {"a middle chunk that ends the stream", &last, n, false, hash, 0},
        {"a last chunk that does not end it", &middle, n, true, hash, 0},
        {"another hash", &middle, n, false, other_hash, 0},
        {"a shorter length than it inflates to", &middle, n - 1, false, hash, 0},
        {"a longer length", &middle, n + 1, false, hash, 0},
        {"a damaged byte", &flipped, n, false, hash, 0},
        {"a byte after the stream's end", &beyond_end, n, true, hash, 0},
    };
    ChunkInflater inf;
    for (const auto &row : rows) {
        for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}, row.packed->size()}) {
            inf.begin(row.length, row.is_last);
            const int got = inflate_in_pieces(inf, *row.packed, piece, row.hash);
            EXPECT_EQ(got, row.want) << row.what << ", pieces of " << piece;
            if (got == 1) {
                EXPECT_EQ(std::memcmp(inf.plain(), data.data(), data.size()), 0) << row.what;
            }
        }
    }
}

// Chunks that refer to the bytes before them: the first of a part inflated with those bytes set
// as its dictionary, the next going on in the same stream; each judged as before.
TEST(ChunkInflater, ChunksWithHistory) {
    const std::vector<unsigned char> before = random_bytes(40000, 2);
    // Both chunks are mostly copies of what precedes them: without it they cannot inflate.
    std::vector<unsigned char> first(before.begin() + 9000, before.begin() + 29000);
    first.insert(first.end(), before.begin() + 100, before.begin() + 5100);
    std::vector<unsigned char> with_first = before;
    with_first.insert(with_first.end(), first.begin(), first.end());
    std::vector<unsigned char> second(with_first.end() - 30000, with_first.end());
    const std::vector<unsigned char> first_packed = deflate_chunk(first, false, before);
    const std::vector<unsigned char> second_packed = deflate_chunk(second, true, with_first);
    unsigned char first_hash[8], second_hash[8];
    hash_of(first, first_hash);
    hash_of(second, second_hash);
    const std::vector<unsigned char> shifted(before.begin(), before.end() - 1); // ends a byte early
    const auto n1 = static_cast<uint32_t>(first.size());
    const auto n2 = static_cast<uint32_t>(second.size());
    enum class Start { fresh, go_on };
    const struct {
        const char *what;
        const std::vector<unsigned char> *history; // for the first chunk; null for none
        Start second_start;
        int want_first;
        int want_second;
    } rows[] = {
        {"its history, then the next chunk on the same stream", &before, Start::go_on, 1, 1},
        {"its history, then the next chunk afresh with its own", &before, Start::fresh, 1, 1},
        {"no history", nullptr, Start::go_on, 0, 0},
        {"the history one byte off", &shifted, Start::go_on, 0, 0},
    };
    ChunkInflater inf;
    for (const auto &row : rows) {
        for (const size_t piece : {size_t{1}, size_t{4096}, first_packed.size()}) {
            if (row.history != nullptr)
                inf.begin(n1, false, row.history->data(), row.history->size());
            else
                inf.begin(n1, false);
            const int got = inflate_in_pieces(inf, first_packed, piece, first_hash);
            EXPECT_EQ(got, row.want_first) << row.what << ", pieces of " << piece;
            if (got == 1) {
                EXPECT_EQ(std::memcmp(inf.plain(), first.data(), first.size()), 0) << row.what;
            }
            if (row.second_start == Start::go_on)
                inf.go_on(n2, true);
            else
                inf.begin(n2, true, with_first.data(), with_first.size());
            const int got_second = inflate_in_pieces(inf, second_packed, piece, second_hash);
            EXPECT_EQ(got_second, row.want_second) << row.what << ", second, pieces of " << piece;
            if (got_second == 1) {
                EXPECT_EQ(std::memcmp(inf.plain(), second.data(), second.size()), 0) << row.what;
            }
        }
    }
}

std::vector<ChunkRun> runs_at(std::initializer_list<std::pair<uint64_t, uint64_t>> spans) {
    std::vector<ChunkRun> runs;
    for (const auto &[first, last] : spans)
        runs.push_back(ChunkRun{0, 0, first, last});
    return runs;
}

// The list of a request: every run while the count and the header bound allow, the longest
// numbers included.
TEST(RangeList, CountAndHeaderBound) {
    char list[range_header_max];
    auto runs = runs_at({{10, 19}, {40, 99}});
    ASSERT_EQ(range_list(runs.data(), runs.size(), list), 2u);
    EXPECT_STREQ(list, "10-19,40-99");

    std::vector<ChunkRun> many(ranges_per_request_max + 5, ChunkRun{0, 0, 1, 2});
    EXPECT_EQ(range_list(many.data(), many.size(), list), ranges_per_request_max);

    const uint64_t big = UINT64_MAX - 1;
    std::vector<ChunkRun> longest(ranges_per_request_max, ChunkRun{0, 0, big, big});
    const size_t taken = range_list(longest.data(), longest.size(), list);
    EXPECT_EQ(taken, ranges_per_request_max);
    EXPECT_LE(std::strlen("Range: bytes=") + std::strlen(list), range_header_max);

    EXPECT_EQ(range_list(runs.data(), 1, list), 1u);
    EXPECT_STREQ(list, "10-19");
}

// Runs of one chunk each with one chunk between each two, the gaps of the given plain sizes: the
// runs and every chunk's first plain byte.
struct SpacedRuns {
    std::vector<ChunkRun> runs;
    std::vector<uint64_t> plain_at;
};

SpacedRuns spaced_runs(const std::vector<uint64_t> &gaps) {
    constexpr uint64_t run_bytes = uint64_t{64} << 10;
    SpacedRuns out;
    uint64_t at = 0;
    for (size_t i = 0; i <= gaps.size(); ++i) {
        out.runs.push_back(ChunkRun{out.plain_at.size(), out.plain_at.size(), 0, 0});
        out.plain_at.push_back(at);
        at += run_bytes;
        if (i == gaps.size()) break;
        out.plain_at.push_back(at);
        at += gaps[i];
    }
    return out;
}

// The runs of one request: the first always, then as many as `most` allows while the bytes
// between them stay within enclosed_bytes_max.
TEST(RunsToAsk, CountAndEnclosedBytes) {
    constexpr uint64_t mib = uint64_t{1} << 20;
    constexpr uint64_t bound = enclosed_bytes_max;
    struct Row {
        const char *name;
        std::vector<uint64_t> gaps;
        size_t most;
        size_t want;
    };
    const Row rows[] = {
        {"one run", {}, ranges_per_request_max, 1},
        {"gaps far inside the bound", {mib, 2 * mib, 3 * mib}, ranges_per_request_max, 4},
        {"gaps that add up to the bound", {bound - mib, mib}, ranges_per_request_max, 3},
        {"a byte past it", {bound - mib, mib, 1}, ranges_per_request_max, 3},
        {"a first gap past it", {bound + 1, 1}, ranges_per_request_max, 1},
        {"the count bound first", {1, 1, 1, 1}, 2, 2},
        {"one run a request", {1, 1}, 1, 1},
    };
    for (const Row &row : rows) {
        const SpacedRuns s = spaced_runs(row.gaps);
        EXPECT_EQ(runs_to_ask(s.runs.data(), s.runs.size(), row.most, s.plain_at.data()), row.want)
            << row.name;
    }
    EXPECT_EQ(runs_to_ask(nullptr, 0, ranges_per_request_max, nullptr), 0u);
}

TEST(InstalledScanBytes, TwiceTheProductAndTheSlackSaturating) {
    // Sizes near 2^64 must not wrap to a small bound, which would hide the installed file's
    // chunks, or to none at all.
    constexpr uint64_t most = ~uint64_t{0};
    constexpr uint64_t slack = installed_scan_slack;
    struct Row {
        const char *name;
        uint64_t size;
        uint64_t want;
    };
    const Row rows[] = {
        {"an empty product", 0, slack},
        {"one byte", 1, slack + 2},
        {"a GiB", uint64_t{1} << 30, (uint64_t{2} << 30) + slack},
        {"the largest that fits", (most - slack) / 2, (most - slack) / 2 * 2 + slack},
        {"one more saturates", (most - slack) / 2 + 1, most},
        {"the largest size", most, most},
    };
    for (const Row &row : rows)
        EXPECT_EQ(installed_scan_bytes(row.size), row.want) << row.name;
}

} // namespace

namespace {

using chunked::ChunkState;
using chunked::Plan;
using chunked::RangeReply;
using chunked::ReplyMode;
using chunked::ReplyTarget;

// A product of three chunks, each deflated on its own (index version 1), as its index and `.gz`
// give it: the plan, each chunk's compressed bytes and their offsets in the `.gz`.
struct Product {
    Plan plan;
    std::vector<unsigned char> plain;
    std::vector<std::vector<unsigned char>> packed;
    std::vector<uint64_t> packed_at;
};

Product three_chunks() {
    Product p;
    p.plan.index.version = chunk_index_version_alone;
    uint64_t at = gzip_header_bytes;
    for (size_t k = 0; k < 3; ++k) {
        const std::vector<unsigned char> data = random_bytes(3000 + 500 * k, 10 + unsigned(k));
        ChunkIndexChunk c{static_cast<uint32_t>(data.size()), 0, {}};
        hash_of(data, c.hash);
        p.packed.push_back(deflate_chunk(data, k == 2));
        c.packed_length = static_cast<uint32_t>(p.packed.back().size());
        p.plan.plain_at.push_back(p.plain.size());
        p.plain.insert(p.plain.end(), data.begin(), data.end());
        p.plan.chunks.push_back(c);
        p.packed_at.push_back(at);
        at += c.packed_length;
    }
    p.plan.index.gz_size = at + 8;
    p.plan.index.plain_size = p.plain.size();
    p.plan.index.chunk_count = 3;
    p.plan.state.assign(3, ChunkState::missing);
    p.plan.local_at.assign(3, 0);
    return p;
}

// What a reply handed to its target.
struct Taken {
    long status = 206;
    size_t refuse_chunk = SIZE_MAX;  // the chunk whose write fails
    bool refuse_whole_begin = false; // the new file cannot go back to its start (a seek fails)
    bool refuse_whole_data = false;  // a 200's bytes cannot be written
    std::vector<size_t> before_runs;
    std::vector<size_t> chunks;
    std::vector<unsigned char> whole;
    bool whole_begun = false;
};

ReplyTarget recorder(Taken *taken) {
    ReplyTarget r{};
    r.context = taken;
    r.transfer = taken;
    r.status = [](void *c) { return static_cast<Taken *>(c)->status; };
    r.before_run = [](void *c, size_t first) {
        static_cast<Taken *>(c)->before_runs.push_back(first);
        return 1;
    };
    r.history = [](void *, size_t, const unsigned char **, size_t *len) {
        *len = 0;
        return 1;
    };
    r.chunk = [](void *c, size_t k, const unsigned char *) {
        auto *t = static_cast<Taken *>(c);
        if (k == t->refuse_chunk) return 0;
        t->chunks.push_back(k);
        return 1;
    };
    r.whole_begin = [](void *c) {
        auto *t = static_cast<Taken *>(c);
        t->whole_begun = true;
        return t->refuse_whole_begin ? 0 : 1;
    };
    r.whole_data = [](void *c, const unsigned char *plain, size_t len) {
        auto *t = static_cast<Taken *>(c);
        if (t->refuse_whole_data) return 0;
        t->whole.insert(t->whole.end(), plain, plain + len);
        return 1;
    };
    return r;
}

std::string range_of(const Product &p, size_t first, size_t last, uint64_t total) {
    const uint64_t end = p.packed_at[last] + p.plan.chunks[last].packed_length - 1;
    return "bytes " + std::to_string(p.packed_at[first]) + "-" + std::to_string(end) + "/" +
           std::to_string(total);
}

std::string packed_of(const Product &p, size_t first, size_t last) {
    std::string out;
    for (size_t k = first; k <= last; ++k)
        out.append(p.packed[k].begin(), p.packed[k].end());
    return out;
}

// Feeds a reply's header lines and its body, in pieces of `piece` bytes, as libcurl would; the
// body's pieces stop at the first one refused.
bool feed_reply(RangeReply *r, const std::vector<std::string> &headers, const std::string &body,
                size_t piece) {
    for (std::string line : headers) {
        line += "\r\n";
        if (chunked::range_header(line.data(), 1, line.size(), r) != line.size()) return false;
    }
    for (size_t at = 0; at < body.size(); at += piece) {
        std::string part = body.substr(at, piece);
        if (chunked::range_body(part.data(), 1, part.size(), r) != part.size()) return false;
    }
    return true;
}

std::string gzip_of(const std::vector<unsigned char> &plain) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, gzip_window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, plain.size()) + 32, '\0');
    z.next_in = const_cast<unsigned char *>(plain.data());
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<unsigned char *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// A reply's request: the response, the runs asked, the header lines and the body; the chunk whose
// write the target refuses (SIZE_MAX: none).
struct ReplyCase {
    const char *name;
    long status;
    std::vector<ChunkRun> asked;
    std::vector<std::string> headers;
    std::string body;
    size_t refuse_chunk;
};

// What the reply should come to: the body taken to its end, the outcome and the mode it names,
// the chunks it handed over and the runs it marked complete.
struct ReplyWant {
    bool taken;
    ChunkedOutcome outcome;
    ReplyMode mode;
    std::vector<size_t> chunks;
    std::vector<uint8_t> got;
};

// A reply as range_request sets it up, into the recorder *t.
std::unique_ptr<RangeReply> reply_for(Taken *t, const Plan &plan,
                                      const std::vector<ChunkRun> &asked, ChunkInflater *inflater) {
    auto r = std::make_unique<RangeReply>();
    r->target = recorder(t);
    r->plan = &plan;
    r->asked = asked.data();
    r->asked_count = asked.size();
    r->got.assign(asked.size(), 0);
    r->inflater = inflater;
    return r;
}

// The case fed whole and in pieces of 7 bytes: the same outcome either way.
void expect_reply(const Product &p, const ReplyCase &c, const ReplyWant &w) {
    for (const size_t piece : {size_t{1} << 20, size_t{7}}) {
        Taken t;
        t.status = c.status;
        t.refuse_chunk = c.refuse_chunk;
        ChunkInflater inflater;
        const auto r = reply_for(&t, p.plan, c.asked, &inflater);
        EXPECT_EQ(feed_reply(r.get(), c.headers, c.body, piece), w.taken)
            << c.name << ", pieces of " << piece;
        EXPECT_EQ(r->outcome, w.outcome) << c.name;
        EXPECT_EQ(r->mode, w.mode) << c.name;
        EXPECT_EQ(t.chunks, w.chunks) << c.name;
        EXPECT_EQ(r->got, w.got) << c.name;
        EXPECT_FALSE(t.whole_begun) << c.name;
    }
}

// The runs of the three chunks that the cases ask: 0-1 in one run, or 0 and 2.
std::vector<ChunkRun> one_run(const Product &p) {
    return {{0, 1, p.packed_at[0], p.packed_at[2] - 1}};
}

std::vector<ChunkRun> two_runs(const Product &p) {
    return {{0, 0, p.packed_at[0], p.packed_at[1] - 1},
            {2, 2, p.packed_at[2], p.plan.index.gz_size - 9}};
}

constexpr char status206[] = "HTTP/1.1 206 Partial Content";

} // namespace

// A range reply judged apart from the network and the disk: its parts (one, or
// multipart/byteranges) and their chunks go to the target in order; each fault ends the body at
// once, named as the request then weighs it.
TEST(RangeReply, TakesPartsAndNamesEachFault) {
    const Product p = three_chunks();
    const uint64_t gz = p.plan.index.gz_size;
    const std::string part0 = "Content-Range: " + range_of(p, 0, 1, gz);
    const std::string multi = "Content-Type: multipart/byteranges; boundary=SEP";
    const std::string two_parts = "--SEP\r\nContent-Range: " + range_of(p, 0, 0, gz) + "\r\n\r\n" +
                                  packed_of(p, 0, 0) +
                                  "\r\n--SEP\r\nContent-Range: " + range_of(p, 2, 2, gz) +
                                  "\r\n\r\n" + packed_of(p, 2, 2) + "\r\n--SEP--\r\n";
    std::string broken = packed_of(p, 0, 1);
    broken[p.packed[0].size() + p.packed[1].size() / 2] ^= 0x55;
    const std::vector<std::string> one_part{status206, part0, ""};

    expect_reply(
        p, {"one part of two chunks", 206, one_run(p), one_part, packed_of(p, 0, 1), SIZE_MAX},
        {true, ChunkedOutcome::more, ReplyMode::parts, {0, 1}, {1}});
    expect_reply(p, {"two parts", 206, two_runs(p), {status206, multi, ""}, two_parts, SIZE_MAX},
                 {true, ChunkedOutcome::more, ReplyMode::multipart, {0, 2}, {1, 1}});
    expect_reply(p,
                 {"a part of another `.gz`",
                  206,
                  one_run(p),
                  {status206, "Content-Range: " + range_of(p, 0, 1, gz + 1), ""},
                  packed_of(p, 0, 1),
                  SIZE_MAX},
                 {false, ChunkedOutcome::whole, ReplyMode::parts, {}, {0}});
    expect_reply(p,
                 {"a range not asked",
                  206,
                  one_run(p),
                  {status206, "Content-Range: " + range_of(p, 0, 2, gz), ""},
                  packed_of(p, 0, 2),
                  SIZE_MAX},
                 {false, ChunkedOutcome::whole, ReplyMode::parts, {}, {0}});
    expect_reply(p,
                 {"the second chunk of other bytes", 206, one_run(p), one_part, broken, SIZE_MAX},
                 {false, ChunkedOutcome::whole, ReplyMode::parts, {0}, {0}});
    expect_reply(p, {"a write that fails", 206, one_run(p), one_part, packed_of(p, 0, 1), 1},
                 {false, ChunkedOutcome::local, ReplyMode::parts, {0}, {0}});
}

// The response code decides before any body byte is taken: a 416 to several ranges is a refusal
// whose page is read (the ranges are asked one at a time next); any other, and a 416 to one range,
// is a status fault.
TEST(RangeReply, JudgesTheStatus) {
    const Product p = three_chunks();
    const std::vector<std::string> status416{"HTTP/1.1 416 No", ""};
    expect_reply(p,
                 {"another status", 500, one_run(p), {"HTTP/1.1 500 Oops", ""}, "page", SIZE_MAX},
                 {false, ChunkedOutcome::whole, ReplyMode::unknown, {}, {0}});
    expect_reply(p, {"a 416 to two ranges", 416, two_runs(p), status416, "not so", SIZE_MAX},
                 {true, ChunkedOutcome::more, ReplyMode::refused, {}, {0, 0}});
    expect_reply(p, {"a 416 to one range", 416, one_run(p), status416, "not so", SIZE_MAX},
                 {false, ChunkedOutcome::whole, ReplyMode::unknown, {}, {0}});
}

// A 200 to a range request is the whole `.gz`: inflated as gzip into the target from its start;
// one that would bring more than the product's size never counts as its whole stream. A target
// that cannot take it (its start, or its bytes) is a local fault, not the server's.
TEST(RangeReply, TakesAWhole200) {
    const Product p = three_chunks();
    const std::vector<ChunkRun> asked = one_run(p);
    std::vector<unsigned char> longer = p.plain;
    longer.push_back(0);
    struct Row {
        const char *name;
        std::vector<unsigned char> plain;
        bool refuse_begin;
        bool refuse_data;
        bool taken;
        ChunkedOutcome outcome;
        ReplyMode mode;
    };
    const Row rows[] = {
        {"the product", p.plain, false, false, true, ChunkedOutcome::more, ReplyMode::whole},
        // The byte beyond is held back, the stream never ends: the request judges it whole.
        {"a byte more", longer, false, false, false, ChunkedOutcome::more, ReplyMode::whole},
        {"no seek to the start", p.plain, true, false, false, ChunkedOutcome::local,
         ReplyMode::unknown},
        {"a write that fails", p.plain, false, true, false, ChunkedOutcome::local,
         ReplyMode::whole},
    };
    for (const Row &row : rows) {
        Taken t;
        t.status = 200;
        t.refuse_whole_begin = row.refuse_begin;
        t.refuse_whole_data = row.refuse_data;
        ChunkInflater inflater;
        const auto r = reply_for(&t, p.plan, asked, &inflater);
        const bool fed = feed_reply(r.get(), {"HTTP/1.1 200 OK", ""}, gzip_of(row.plain), 1000);
        EXPECT_TRUE(t.whole_begun) << row.name;
        EXPECT_EQ(r->mode, row.mode) << row.name;
        EXPECT_EQ(r->outcome, row.outcome) << row.name;
        EXPECT_EQ(fed && r->outcome == ChunkedOutcome::more && r->gz_ended, row.taken) << row.name;
        EXPECT_LE(t.whole.size(), p.plain.size()) << row.name;
        if (row.taken || row.refuse_data) {
            EXPECT_EQ(t.whole, row.taken ? p.plain : std::vector<unsigned char>{});
        }
        EXPECT_TRUE(t.chunks.empty()) << row.name;
    }
}
