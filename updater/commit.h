// The commit of a verified download: its bytes written through to disk, then one rename over the
// product. It waits for the disk (a journal commit and a cache flush, about a millisecond), so it
// runs on a thread of its own while the product loop judges the entries after it, which prints
// nothing; the loop reports the commit's outcome before it prints anything else, so the output is
// the same, byte for byte and in the same order, as that of a commit made in place. Only one
// commit runs at a time, and each product's rename follows its own successful commit.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

class Committer {
  public:
    Committer() = default;
    Committer(const Committer &) = delete;
    Committer &operator=(const Committer &) = delete;
    // Waits for a commit in progress (its outcome unreported) and ends the thread.
    ~Committer();

    // Takes the open, verified `file`, named tmp_name, and puts it over `name`: written through
    // to disk, then moved over the product in one replacement; closed in any case, and removed
    // when the commit fails (a failed replacement keeps it, for the next run). A commit not yet
    // reported is reported first. On the thread when one can be had, else here, before it returns.
    void start(FILE *file, const char *tmp_name, const char *name);

    // True once a commit has started and its outcome has not been reported yet.
    [[nodiscard]] bool pending() const { return pending_; }

    // True when the pending commit has ended (or none is pending); never waits.
    [[nodiscard]] bool ended();

    // The product of the pending commit; empty when none is pending.
    [[nodiscard]] const std::string &product() const { return name_; }

    // Waits for the pending commit, if any, and prints its failure: "Failed to download <name>."
    // when the bytes could not be written through, "Failed to rename <name>.tmp to <name>." (and
    // the line of a product in use) when the replacement failed; nothing when it was done.
    void report();

  private:
    // How a commit ended.
    enum class Outcome {
        done,      // the new file is in place
        unwritten, // the bytes could not be written through: the file removed
        not_moved, // the replacement failed: the product and the verified file as they were
        in_use,    // as not_moved: another program holds the product
    };
    static void run(Committer *self);
    // The commit itself, on whichever thread makes it.
    void commit();

    // The job, handed over under mutex_ and the worker's until it counts as ended.
    FILE *file_ = nullptr;
    std::string tmp_name_;
    std::string name_;
    Outcome outcome_ = Outcome::done;
    bool pending_ = false;        // the writer's: a commit started and not reported
    bool thread_refused_ = false; // the writer's: the system refused the thread; commits in place

    std::mutex mutex_;
    std::condition_variable work_; // a job came, or the thread is to end
    std::condition_variable done_; // the job ended
    bool queued_ = false;          // a job waits for the worker or runs on it
    bool quit_ = false;
    std::thread thread_;
};
