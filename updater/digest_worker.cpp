#include "digest_worker.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

namespace {

std::unique_ptr<unsigned char[]> heap_allocate(size_t bytes) {
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[bytes]);
}

bool start_thread(std::thread *thread, void (*run)(DigestWorker *), DigestWorker *worker) {
    // std::thread reports a thread the system refuses (or no memory for its start) by throwing;
    // that ends here, as a worker that cannot be had.
    try {
        *thread = std::thread(run, worker);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace

const DigestWorkerHooks digest_worker_defaults = {heap_allocate, start_thread, sha1_update};

DigestWorker::~DigestWorker() {
    stop();
}

void DigestWorker::expect_sha256(const unsigned char *sha256) {
    sha256_expected_ = sha256 != nullptr;
    if (sha256 != nullptr) std::memcpy(sha256_want_, sha256, sizeof sha256_want_);
}

void DigestWorker::update(const unsigned char *data, size_t n) {
    hooks_.update(&ctx_, data, static_cast<uint32_t>(n));
    if (sha256_expected_) sha256_update(&ctx256_, data, n);
}

void DigestWorker::judge_sha256() {
    unsigned char made[feed_sha256_bytes];
    sha256_final(made, &ctx256_);
    sha256_ok_ = std::memcmp(made, sha256_want_, sizeof made) == 0;
}

void DigestWorker::file_digest(FILE *stream, unsigned char digest[feed_digest_bytes]) {
    stop();
    sha1_init(&ctx_);
    sha256_init(&ctx256_);
    unsigned char buffer[64 * 1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) {
        sha1_update(&ctx_, buffer, static_cast<uint32_t>(n));
        if (sha256_expected_) sha256_update(&ctx256_, buffer, n);
    }
    sha1_final(digest, &ctx_);
    judge_sha256();
}

void DigestWorker::begin(const DigestWorkerHooks &hooks) {
    stop();
    hooks_ = hooks;
    sha1_init(&ctx_);
    sha256_init(&ctx256_);
    fill_slot_ = 0;
    fill_bytes_ = 0;
    next_ = 0;
    queued_ = 0;
    closing_ = false;
    dropping_ = false;
    // Without the memory or the thread the digest is made on the write path, as it was before
    // there was a worker: the same digest, only without the overlap.
    state_ = State::writer;
    slots_ = hooks_.allocate(digest_in_flight_max);
    if (!slots_) return;
    if (!hooks_.spawn(&thread_, run, this)) {
        slots_.reset();
        return;
    }
    state_ = State::threaded;
}

void DigestWorker::add(const void *data, size_t n) {
    const auto *in = static_cast<const unsigned char *>(data);
    if (state_ == State::writer) {
        // In slot-sized pieces, which fit sha1_update's 32-bit length.
        while (n != 0) {
            const size_t part = std::min(n, digest_slot_bytes);
            update(in, part);
            in += part;
            n -= part;
        }
        return;
    }
    if (state_ != State::threaded) return;
    while (n != 0) {
        const size_t part = std::min(n, digest_slot_bytes - fill_bytes_);
        std::memcpy(slots_.get() + fill_slot_ * digest_slot_bytes + fill_bytes_, in, part);
        fill_bytes_ += part;
        in += part;
        n -= part;
        if (fill_bytes_ == digest_slot_bytes) hand_over();
    }
}

void DigestWorker::hand_over() {
    used_[fill_slot_] = fill_bytes_;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++queued_;
        work_.notify_one();
        // The slot after the queued ones is the writer's again once fewer than all are queued.
        room_.wait(lock, [this] { return queued_ < digest_slot_count; });
    }
    fill_slot_ = (fill_slot_ + 1) % digest_slot_count;
    fill_bytes_ = 0;
}

void DigestWorker::run(DigestWorker *self) {
    std::unique_lock<std::mutex> lock(self->mutex_);
    for (;;) {
        self->work_.wait(
            lock, [self] { return self->queued_ != 0 || self->closing_ || self->dropping_; });
        if (self->dropping_ || self->queued_ == 0) return;
        const size_t slot = self->next_;
        // The slot is the worker's until it is counted free below: the writer touches it only
        // then, so its bytes are read without the lock.
        lock.unlock();
        self->update(self->slots_.get() + slot * digest_slot_bytes, self->used_[slot]);
        lock.lock();
        self->next_ = (slot + 1) % digest_slot_count;
        --self->queued_;
        self->room_.notify_one();
    }
}

void DigestWorker::end_thread(bool drop) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The last, partly filled slot goes too when the message is digested to its end; the
        // writer holds it, so there is room for it in the count.
        if (!drop && fill_bytes_ != 0) {
            used_[fill_slot_] = fill_bytes_;
            ++queued_;
        }
        (drop ? dropping_ : closing_) = true;
    }
    work_.notify_one();
    thread_.join();
    slots_.reset();
}

void DigestWorker::finish(unsigned char digest[feed_digest_bytes]) {
    if (state_ == State::threaded) end_thread(false);
    if (state_ == State::idle) {
        sha1_init(&ctx_);
        sha256_init(&ctx256_);
    }
    state_ = State::idle;
    sha1_final(digest, &ctx_);
    judge_sha256();
}

void DigestWorker::stop() {
    if (state_ == State::threaded) end_thread(true);
    state_ = State::idle;
}
