// The SHA-1 of a file as it is written (and its SHA-256 too, where the feed signs one), made on a
// second thread: the writer hands each piece over
// in file order and takes the digest at the end, so the digest runs beside the transfer and the
// disk instead of on the write path. Any writer can use it, whatever its pieces come from (a
// download, or a file assembled from copied and downloaded pieces). The SHA-1 module is reentrant
// (auth/auth.h), so the writer may digest other bytes meanwhile (the chunked update checks each
// chunk's hash while the worker digests the whole file).
#pragma once

#include "auth/auth.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// Bytes of one slot: the writer fills a slot, the worker digests it whole. Large enough that a
// hand-over (a lock and perhaps a wake-up, a few microseconds) is rare next to the digest of its
// bytes (about 20 microseconds), small enough that the ring stays a small part of the program's
// memory.
inline constexpr size_t digest_slot_bytes = size_t{32} << 10;

// Slots between the writer and the worker: the writer runs ahead by at most this many, then waits
// for the worker.
inline constexpr size_t digest_slot_count = 4;

// The bound on the bytes in flight between the writer and the worker, which is all the memory a
// worker holds, whatever the file's size.
inline constexpr size_t digest_in_flight_max = digest_slot_bytes * digest_slot_count;

static_assert(digest_slot_count >= 2, "one slot for the writer to fill while the worker digests");
static_assert(digest_slot_bytes % 64 == 0 && digest_slot_bytes <= (size_t{16} << 20),
              "whole SHA-1 blocks per slot, and a slot's length fits sha1_update's 32 bits");
static_assert(digest_in_flight_max <= (size_t{8} << 20), "the worker's memory stays small");

class DigestWorker;

// Where a worker gets its memory and its thread, and what it does with the bytes. The program
// uses digest_worker_defaults (the heap, std::thread, sha1_update); the tests put in ones that
// fail or hold the worker.
struct DigestWorkerHooks {
    // `bytes` bytes (begin asks for digest_in_flight_max), or null when there is no memory.
    std::unique_ptr<unsigned char[]> (*allocate)(size_t bytes);
    // Starts `run(worker)` on a new thread held in *thread; false, with no thread, when it cannot.
    bool (*spawn)(std::thread *thread, void (*run)(DigestWorker *), DigestWorker *worker);
    // Adds bytes to the digest; called in file order, on one thread at a time.
    void (*update)(Sha1Context *ctx, const void *data, uint32_t len);
};

extern const DigestWorkerHooks digest_worker_defaults;

// One message at a time: begin, add its bytes in order, then finish (the digest) or stop (none).
// One writer thread calls all of these. The digest is the same whether a worker thread makes it
// or, when begin cannot have one, the writer inside add.
class DigestWorker {
  public:
    DigestWorker() = default;
    DigestWorker(const DigestWorker &) = delete;
    DigestWorker &operator=(const DigestWorker &) = delete;
    // Stops a message in progress, as stop does.
    ~DigestWorker();

    // Starts a message (stopping one still in progress). Its digest runs on a worker thread with
    // digest_in_flight_max bytes of slots; when that memory or the thread cannot be had, on the
    // writer's thread inside add.
    void begin(const DigestWorkerHooks &hooks = digest_worker_defaults);

    // Adds n bytes of the message; they are copied, so `data` may change once this returns. Waits
    // while digest_in_flight_max bytes are in flight. Nothing when no message is in progress.
    void add(const void *data, size_t n);

    // Ends the message: waits until every byte added is digested and writes the digest of all
    // of them, in the order added. The worker thread has ended when this returns. A call without a
    // message in progress writes the digest of no bytes.
    void finish(unsigned char digest[feed_digest_bytes]);

    // Ends the message without a digest (a failed or cut transfer): the worker drops the bytes it
    // has not digested yet and its thread has ended, its memory freed, when this returns. Nothing
    // when no message is in progress.
    void stop();

    // Whether a worker thread runs for the message in progress.
    [[nodiscard]] bool threaded() const { return thread_.joinable(); }

    // The SHA-256 (feed_sha256_bytes, copied) that every message begun from now on must have as
    // well, or null for none. The worker makes it beside the SHA-1 from the same slots, so the
    // bytes are read once for both.
    void expect_sha256(const unsigned char *sha256);

    // After finish or file_digest: true when no SHA-256 is expected or the message had it.
    [[nodiscard]] bool sha256_matches() const { return !sha256_expected_ || sha256_ok_; }

    // The SHA-1 of an open stream from its position to its end (as sha1_file), and beside it the
    // SHA-256 that sha256_matches then judges; on the caller's thread, for a file read back.
    // Ends a message in progress as stop does.
    void file_digest(FILE *stream, unsigned char digest[feed_digest_bytes]);

  private:
    static void run(DigestWorker *self);
    // Hands the full slot to the worker and waits until the next one is free.
    void hand_over();
    // Ends the thread: after the queued slots (closing) or after the slot in hand (dropping).
    void end_thread(bool drop);
    // Both digests of the message's next bytes.
    void update(const unsigned char *data, size_t n);
    // Judges the SHA-256 made (when one is expected) and wipes its context.
    void judge_sha256();

    // Where a message stands.
    enum class State : uint8_t {
        idle,     // no message
        writer,   // the writer digests inside add
        threaded, // the worker thread digests
    };

    State state_ = State::idle;
    DigestWorkerHooks hooks_{};
    Sha1Context ctx_{}; // the worker's while its thread runs
    // The expected SHA-256 and the running one (the worker's while its thread runs, as ctx_).
    bool sha256_expected_ = false;
    bool sha256_ok_ = false;
    unsigned char sha256_want_[feed_sha256_bytes] = {};
    Sha256Context ctx256_{};

    // The ring: digest_slot_count slots of digest_slot_bytes. The worker holds `queued_` slots
    // from `next_`; the writer fills the one after them, `fill_slot_`, `fill_bytes_` so far.
    std::unique_ptr<unsigned char[]> slots_;
    size_t used_[digest_slot_count] = {}; // bytes in each slot handed over
    size_t fill_slot_ = 0;
    size_t fill_bytes_ = 0;

    // Shared with the worker thread, under mutex_.
    std::mutex mutex_;
    std::condition_variable work_; // a slot was queued, or the message ends
    std::condition_variable room_; // the worker freed a slot
    size_t next_ = 0;              // the slot the worker digests next
    size_t queued_ = 0;            // slots handed over and not yet digested
    bool closing_ = false;         // no more slots come: digest the queued ones, then end
    bool dropping_ = false;        // end after the slot in hand; the queued ones are dropped
    std::thread thread_;
};
