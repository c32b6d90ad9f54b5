#include "commit.h"

#include "platform.h"

#include <exception>

Committer::~Committer() {
    if (pending_) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return !queued_; });
    }
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        work_.notify_one();
        thread_.join();
    }
}

void Committer::commit() {
    // The verified bytes must be on disk before they take the product's name: the last of them
    // may still sit in the stream's buffer, and a full disk shows only here.
    if (!platform_commit_file(file_)) {
        std::fclose(file_);
        std::remove(tmp_name_.c_str());
        outcome_ = Outcome::unwritten;
    } else {
        // One atomic replacement, so the installed file is the old or the new one at every
        // instant; when it fails, the old product stays and the verified content keeps its
        // temporary name, for the next run to use without downloading it again.
        const Replace done = platform_replace_file(file_, tmp_name_.c_str(), name_.c_str());
        outcome_ = done == Replace::done     ? Outcome::done
                   : done == Replace::in_use ? Outcome::in_use
                                             : Outcome::not_moved;
    }
    file_ = nullptr;
}

void Committer::run(Committer *self) {
    std::unique_lock<std::mutex> lock(self->mutex_);
    for (;;) {
        self->work_.wait(lock, [self] { return self->queued_ || self->quit_; });
        if (!self->queued_) return;
        // The job is the worker's until it counts as ended below.
        lock.unlock();
        self->commit();
        lock.lock();
        self->queued_ = false;
        self->done_.notify_one();
    }
}

void Committer::start(FILE *file, const char *tmp_name, const char *name) {
    report();
    file_ = file;
    tmp_name_ = tmp_name;
    name_ = name;
    pending_ = true;
    if (!thread_.joinable() && !thread_refused_) {
        // std::thread reports a thread the system refuses by throwing: this and every later
        // commit of the run are then made here, as before there was a thread.
        try {
            thread_ = std::thread(run, this);
        } catch (const std::exception &) {
            thread_refused_ = true;
        }
    }
    if (thread_refused_) {
        commit();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queued_ = true;
    }
    work_.notify_one();
}

bool Committer::ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !queued_;
}

void Committer::report() {
    if (!pending_) return;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return !queued_; });
    }
    pending_ = false;
    switch (outcome_) {
    case Outcome::done:
        break;
    case Outcome::unwritten:
        std::printf("Failed to download %s.\n", name_.c_str());
        break;
    case Outcome::not_moved:
    case Outcome::in_use:
        std::printf("Failed to rename %s to %s.\n", tmp_name_.c_str(), name_.c_str());
        if (outcome_ == Outcome::in_use)
            std::printf(
                "%s is in use by another program; close the game and run the updater again.\n",
                name_.c_str());
        break;
    }
    name_.clear();
}
