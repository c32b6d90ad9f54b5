#include "updater/digest_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "digest_util.h"

namespace {

std::string finish(DigestWorker &w) {
    unsigned char digest[20];
    w.finish(digest);
    return digest_string(digest);
}

// Bytes that differ from piece to piece and within one, so a byte out of place shows.
std::string pattern(size_t offset, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(((offset + i) * 131 + (offset + i) / 251) & 0xFF);
    return s;
}

// Adds the pieces to w in turn; returns the message they make.
std::string add_pieces(DigestWorker &w, const std::vector<size_t> &pieces) {
    std::string sent;
    for (size_t n : pieces) {
        const std::string piece = pattern(sent.size(), n);
        w.add(piece.data(), piece.size());
        sent += piece;
    }
    return sent;
}

// What the hooks of one test saw. The hooks are plain functions, so they report here; each test
// starts it afresh.
struct Probe {
    std::mutex mutex;
    std::condition_variable changed;
    std::string seen;                  // every byte the update hook was given, in order
    std::atomic<size_t> digested{0};   // bytes whose update call returned
    std::atomic<size_t> added{0};      // bytes whose add call returned (the test counts them)
    std::atomic<size_t> most_ahead{0}; // the most of added - digested an update call saw
    std::atomic<int> calls{0};         // update calls so far
    size_t hold_until_added = 0;       // the first update waits until this many bytes were added
    bool slow = false;                 // every update takes a millisecond more
    bool gate_open = true;             // update calls wait while false
    bool entered = false;              // the first update call has begun
};
Probe *probe = nullptr;

void record_update(Sha1Context *ctx, const void *data, uint32_t len) {
    {
        std::unique_lock<std::mutex> lock(probe->mutex);
        probe->entered = true;
        probe->changed.notify_all();
        probe->changed.wait(lock, [] { return probe->gate_open; });
        probe->seen.append(static_cast<const char *>(data), len);
    }
    // Held, at its first call, until the writer ran ahead; bounded, so a writer that cannot gets
    // through and fails the checks instead of hanging the test.
    if (probe->calls.load() == 0 && probe->hold_until_added != 0) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (probe->added.load() < probe->hold_until_added &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (probe->slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const size_t ahead = probe->added.load() - probe->digested.load();
    size_t most = probe->most_ahead.load();
    while (ahead > most && !probe->most_ahead.compare_exchange_weak(most, ahead)) {
    }
    sha1_update(ctx, data, len);
    probe->digested += len;
    ++probe->calls;
}

std::unique_ptr<unsigned char[]> no_memory(size_t) {
    return nullptr;
}

bool no_thread(std::thread *, void (*)(DigestWorker *), DigestWorker *) {
    return false;
}

const DigestWorkerHooks recording = {digest_worker_defaults.allocate, digest_worker_defaults.spawn,
                                     record_update};

class DigestWorkerTest : public testing::Test {
  protected:
    void SetUp() override { probe = &probe_; }
    void TearDown() override { probe = nullptr; }
    Probe probe_;
};

constexpr size_t S = digest_slot_bytes;

TEST_F(DigestWorkerTest, EveryByteOnceInOrderOnEitherPath) {
    struct Case {
        const char *what;
        std::vector<size_t> pieces;
    };
    const Case cases[] = {
        {"no bytes", {}},
        {"one byte", {1}},
        {"a slot less a byte", {S - 1}},
        {"one slot", {S}},
        {"a slot and a byte", {S + 1}},
        {"a slot more than the ring, slot by slot", std::vector<size_t>(digest_slot_count + 1, S)},
        {"libcurl's pieces past the ring twice",
         std::vector<size_t>(2 * digest_in_flight_max / 16384 + 3, 16384)},
        {"one piece of three rings and a bit", {3 * digest_in_flight_max + 7}},
        {"empty pieces between", {0, 5, 0, S - 5, 0, 1}},
        {"odd pieces across slot ends", {999, S, 7, S - 1006, 2 * S + 3, 64}},
    };
    struct Path {
        const char *what;
        DigestWorkerHooks hooks;
        bool threaded;
    };
    const Path paths[] = {
        {"worker thread", recording, true},
        {"no memory: on the writer",
         {no_memory, digest_worker_defaults.spawn, record_update},
         false},
        {"no thread: on the writer",
         {digest_worker_defaults.allocate, no_thread, record_update},
         false},
    };
    DigestWorker w;
    for (const Path &p : paths) {
        for (const Case &c : cases) {
            probe_.seen.clear();
            w.begin(p.hooks);
            EXPECT_EQ(w.threaded(), p.threaded) << p.what << ", " << c.what;
            const std::string sent = add_pieces(w, c.pieces);
            EXPECT_EQ(finish(w), sha1_of(sent)) << p.what << ", " << c.what;
            EXPECT_FALSE(w.threaded()) << p.what << ", " << c.what;
            // The digest alone would hide a byte lost beside another counted twice less clearly.
            EXPECT_TRUE(probe_.seen == sent)
                << p.what << ", " << c.what << ": " << probe_.seen.size() << " bytes digested of "
                << sent.size();
        }
    }
}

TEST_F(DigestWorkerTest, WriterRunsAheadByAtMostTheBound) {
    // A worker far slower than the writer, whose first slot also waits until the writer has
    // filled every other slot: the writer meets the bound and has to wait there, again and again.
    probe_.hold_until_added = (digest_slot_count - 1) * S;
    probe_.slow = true;
    const std::string message = pattern(0, 6 * digest_in_flight_max);
    DigestWorker w;
    w.begin(recording);
    ASSERT_TRUE(w.threaded());
    size_t most_after_add = 0;
    const size_t piece = 16384;
    for (size_t at = 0; at < message.size(); at += piece) {
        w.add(message.data() + at, piece);
        probe_.added = at + piece;
        most_after_add = std::max(most_after_add, at + piece - probe_.digested.load());
    }
    EXPECT_EQ(finish(w), sha1_of(message));
    EXPECT_LT(most_after_add, digest_in_flight_max);
    EXPECT_LE(probe_.most_ahead.load(), digest_in_flight_max);
    // It did run ahead: a writer that waited for each slot's digest would show at most two slots.
    EXPECT_GE(probe_.most_ahead.load(), (digest_slot_count - 1) * S);
}

TEST_F(DigestWorkerTest, StopInTheMiddleDropsTheRestAndEndsTheThread) {
    DigestWorker w;
    {
        std::lock_guard<std::mutex> lock(probe_.mutex);
        probe_.gate_open = false;
    }
    w.begin(recording);
    ASSERT_TRUE(w.threaded());
    // The worker holds the first slot at the gate; two more wait behind it, and the writer is in
    // the middle of a fourth.
    add_pieces(w, {S, S, S, S / 2});
    {
        std::unique_lock<std::mutex> lock(probe_.mutex);
        probe_.changed.wait(lock, [this] { return probe_.entered; });
    }
    // The gate opens only from another thread, since stop waits for the slot in hand. The delay
    // lets stop mark the end first, so the slots behind are seen dropped.
    std::thread opener([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard<std::mutex> lock(probe_.mutex);
        probe_.gate_open = true;
        probe_.changed.notify_all();
    });
    w.stop();
    opener.join();
    EXPECT_FALSE(w.threaded());
    EXPECT_EQ(probe_.calls.load(), 1);
    EXPECT_EQ(probe_.digested.load(), S);
    // Calls after the stop change nothing, and the next message starts clean.
    w.add("x", 1);
    w.begin(recording);
    EXPECT_TRUE(w.threaded());
    const std::string sent = add_pieces(w, {S + 3});
    EXPECT_EQ(finish(w), sha1_of(sent));
}

TEST_F(DigestWorkerTest, MessagesOneAfterAnother) {
    DigestWorker w;
    // Without a message: add is nothing, finish is the digest of nothing, stop is nothing.
    w.add("abc", 3);
    EXPECT_EQ(finish(w), sha1_of(""));
    w.stop();
    // A begin in the middle of a message ends it: the digest is of the second message only.
    w.begin();
    add_pieces(w, {S + 1});
    w.begin();
    const std::string second = add_pieces(w, {10});
    EXPECT_EQ(finish(w), sha1_of(second));
    // A worker without memory for one message is threaded again for the next.
    w.begin({no_memory, digest_worker_defaults.spawn, sha1_update});
    EXPECT_FALSE(w.threaded());
    w.begin();
    EXPECT_TRUE(w.threaded());
    const std::string third = add_pieces(w, {2 * S});
    EXPECT_EQ(finish(w), sha1_of(third));
}

TEST_F(DigestWorkerTest, BeginForSizeTakesAThreadOnlyForLargeMessages) {
    // One worker for all of them, one message after another, so a message that started from the
    // last one's state shows in its digest.
    const uint64_t none = 0;
    const uint64_t below = digest_thread_min_bytes - 1;
    const uint64_t at = digest_thread_min_bytes;
    struct Case {
        const char *what;
        const uint64_t *size; // the size begin_for_size is given
        size_t bytes;         // the bytes then added
        bool threaded;
    };
    const Case cases[] = {
        {"size not known", nullptr, 3 * S + 5, true},
        {"empty", &none, 0, false},
        {"just below the threshold", &below, static_cast<size_t>(below), false},
        {"at the threshold", &at, static_cast<size_t>(at), true},
        {"small after a large one", &none, 0, false},
        {"more bytes than the size said", &none, 2 * S + 1, false},
        {"size not known again", nullptr, 7, true},
    };
    DigestWorker w;
    for (const Case &c : cases) {
        probe_.seen.clear();
        w.begin_for_size(c.size, recording);
        EXPECT_EQ(w.threaded(), c.threaded) << c.what;
        const std::string sent = add_pieces(w, {c.bytes / 3, c.bytes - c.bytes / 3});
        EXPECT_EQ(finish(w), sha1_of(sent)) << c.what;
        EXPECT_FALSE(w.threaded()) << c.what;
        EXPECT_TRUE(probe_.seen == sent) << c.what;
    }
}

TEST_F(DigestWorkerTest, DestroyedInTheMiddleEndsTheThread) {
    // A joinable thread left in a destroyed worker would end the process.
    for (size_t bytes : {size_t{0}, S / 2, 3 * S}) {
        DigestWorker w;
        w.begin();
        ASSERT_TRUE(w.threaded());
        add_pieces(w, {bytes});
    }
}

} // namespace

namespace {

std::string sha256_of(const std::string &data) {
    Sha256Context ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data.data(), data.size());
    unsigned char digest[sha256_bytes];
    sha256_final(digest, &ctx);
    return std::string(reinterpret_cast<const char *>(digest), sizeof digest);
}

// The expected SHA-256 of `sent`, or the same with one bit flipped at byte `flip` (-1: none).
std::string expected_sha256(const std::string &sent, int flip) {
    std::string want = sha256_of(sent);
    if (flip >= 0) want[static_cast<size_t>(flip)] ^= 0x01;
    return want;
}

} // namespace

// The SHA-256 beside the SHA-1, from the same pieces, on the worker and on the writer, and from a
// file read back; the SHA-1 stays what it was.
TEST_F(DigestWorkerTest, SecondDigestBesideTheFirst) {
    const std::vector<size_t> pieces[] = {{}, {1}, {S - 1, 2}, {16384, 3 * S + 5, 64}};
    const struct {
        const char *what;
        int flip; // the byte of the expected SHA-256 flipped; -1 for the right one
        bool matches;
    } expectations[] = {
        {"the right SHA-256", -1, true},
        {"its first byte wrong", 0, false},
        {"its last byte wrong", 31, false},
    };
    const struct {
        const char *what;
        DigestWorkerHooks hooks;
    } paths[] = {
        {"worker thread", recording},
        {"on the writer", {no_memory, digest_worker_defaults.spawn, record_update}},
    };
    DigestWorker w;
    for (const auto &p : paths) {
        for (const auto &e : expectations) {
            for (const std::vector<size_t> &c : pieces) {
                const std::string sent = pattern(0, [&c] {
                    size_t n = 0;
                    for (size_t k : c)
                        n += k;
                    return n;
                }());
                const std::string want = expected_sha256(sent, e.flip);
                w.expect_sha256(reinterpret_cast<const unsigned char *>(want.data()));
                w.begin(p.hooks);
                EXPECT_EQ(add_pieces(w, c), sent);
                EXPECT_EQ(finish(w), sha1_of(sent)) << p.what << ", " << e.what;
                EXPECT_EQ(w.sha256_matches(), e.matches)
                    << p.what << ", " << e.what << ", " << sent.size() << " bytes";
            }
        }
    }
    // Read back from a file: the same verdicts, and the SHA-1 as sha1_file gives it.
    for (const auto &e : expectations) {
        const std::string sent = pattern(3, 3 * S + 11);
        FILE *f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(sent.data(), 1, sent.size(), f), sent.size());
        std::rewind(f);
        const std::string want = expected_sha256(sent, e.flip);
        w.expect_sha256(reinterpret_cast<const unsigned char *>(want.data()));
        unsigned char digest[20];
        w.file_digest(f, digest);
        std::fclose(f);
        EXPECT_EQ(digest_string(digest), sha1_of(sent)) << e.what;
        EXPECT_EQ(w.sha256_matches(), e.matches) << "file, " << e.what;
    }
    // The expectation holds for every message until it is taken away; none always matches.
    const std::string wrong(sha256_bytes, '\0');
    w.expect_sha256(reinterpret_cast<const unsigned char *>(wrong.data()));
    for (int message = 0; message < 2; ++message) {
        w.begin();
        add_pieces(w, {100});
        (void)finish(w);
        EXPECT_FALSE(w.sha256_matches()) << "message " << message;
    }
    w.expect_sha256(nullptr);
    w.begin();
    add_pieces(w, {100});
    (void)finish(w);
    EXPECT_TRUE(w.sha256_matches());
}
