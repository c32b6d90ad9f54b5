#include "commit.h"

#include "feed/feed.h"
#include "platform.h"
#include "report.h"

#include <exception>

Committer::~Committer() {
    wait_all();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    queued_.notify_all();
    for (std::thread &t : threads_)
        t.join();
}

void Committer::commit(Job *job) {
    const ReportCommitLines lines(job->ticket);
    // The verified bytes must be on disk before they take the product's name: the last of them
    // may still sit in the stream's buffer, and a full disk shows only here.
    if (!platform_commit_file(job->file)) {
        std::fclose(job->file);
        std::remove(job->tmp_name.c_str());
        report_failed(job->name.c_str());
    } else {
        // One atomic replacement, so the installed file is the old or the new one at every
        // instant; when it fails, the old product stays and the verified content keeps its
        // temporary name, for the next run to use without downloading it again.
        const Replace done =
            platform_replace_file(job->file, job->tmp_name.c_str(), job->name.c_str());
        if (done != Replace::done) {
            report_rename_failed(job->tmp_name.c_str(), job->name.c_str());
            if (done == Replace::in_use) report_in_use(job->name.c_str());
        }
    }
    job->file = nullptr;
}

void Committer::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        Job *job = nullptr;
        size_t waiting = 0;
        for (Job &j : jobs_)
            if (!j.taken) {
                if (job == nullptr) job = &j;
                ++waiting;
            }
        if (job == nullptr) {
            if (quit_) return;
            queued_.wait(lock);
            continue;
        }
        if (job->ticket >= released_) {
            // Gathered: the jobs start together once enough wait or the oldest waited long
            // enough.
            const auto due = job->queued + commit_gather_wait;
            if (waiting < commit_gather_max && !quit_ && std::chrono::steady_clock::now() < due) {
                queued_.wait_until(lock, due);
                continue;
            }
            release_all();
            queued_.notify_all();
        }
        job->taken = true;
        // The job is this thread's until it counts as ended below; the front of jobs_ is only
        // dropped once ended, so the reference stays valid.
        lock.unlock();
        commit(job);
        report_release(job->ticket);
        lock.lock();
        job->ended = true;
        ended_.notify_all();
    }
}

void Committer::drop_ended() {
    while (!jobs_.empty() && jobs_.front().ended)
        jobs_.pop_front();
}

void Committer::release_all() {
    if (!jobs_.empty()) released_ = jobs_.back().ticket + 1;
}

void Committer::start(FILE *file, const char *tmp_name, const char *name) {
    std::unique_lock<std::mutex> lock(mutex_);
    drop_ended();
    if (jobs_.size() >= commits_in_flight_max) {
        release_all();
        queued_.notify_all();
        ended_.wait(lock, [this] { return jobs_.front().ended; });
        drop_ended();
    }
    // A thread for every pending commit, up to the bound, so that a gathered batch runs at once.
    if (threads_.size() <= jobs_.size() && threads_.size() < commits_in_flight_max &&
        !thread_refused_) {
        // std::thread reports a thread the system refuses by throwing: the threads there are
        // make the commits, and with none each commit is made here, as before there were any.
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::exception &) {
            thread_refused_ = true;
        }
    }
    jobs_.push_back(
        {file, tmp_name, name, report_hold(), std::chrono::steady_clock::now(), false, false});
    if (!threads_.empty()) {
        lock.unlock();
        queued_.notify_all();
        return;
    }
    Job &job = jobs_.back();
    job.taken = true;
    lock.unlock();
    commit(&job);
    report_release(job.ticket);
    lock.lock();
    job.ended = true;
}

void Committer::wait_for_name(const char *name) {
    const std::string own(name);
    const std::string tmp = own + temp_suffix;
    std::unique_lock<std::mutex> lock(mutex_);
    const auto clear = [&] {
        for (const Job &j : jobs_)
            if (!j.ended && (j.name == own || j.name == tmp || j.tmp_name == own)) return false;
        return true;
    };
    if (clear()) return;
    release_all();
    queued_.notify_all();
    ended_.wait(lock, clear);
}

void Committer::wait_all() {
    std::unique_lock<std::mutex> lock(mutex_);
    release_all();
    queued_.notify_all();
    ended_.wait(lock, [this] {
        drop_ended();
        return jobs_.empty();
    });
}
