// The commit of a verified download: its bytes written through to disk, then one rename over the
// product and the directory written through. It waits for the disk (a journal commit, about a
// millisecond), and commits waiting at once share one journal commit, so up to
// commits_in_flight_max of them run on a small pool of threads while the product loop judges
// and downloads the next products. Each product's rename still follows its own successful write
// through; what a commit prints goes to its place in the output (report_hold), so the console
// shows what commits made one after another would have printed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Commits pending at once, and the threads that make them: enough for the disk's group commit to
// take several products per journal commit, few enough that a run's unreported work stays small.
inline constexpr size_t commits_in_flight_max = 32;
static_assert(commits_in_flight_max >= 1 && commits_in_flight_max <= 64,
              "a few commits in flight: one makes them one after another, many only hold output");

// A verified download waits up to this long for the ones after it before the commits start
// together (or until commits_in_flight_max / 2 wait): commits started at once share the journal's
// commits, while one started alone costs the disk two of them, and each stalls the file system's
// other writers. It bounds how long a product's lines are held (docs/SECURITY.md).
inline constexpr std::chrono::milliseconds commit_gather_wait{10};
static_assert(commit_gather_wait.count() >= 1 && commit_gather_wait.count() <= 50,
              "a few milliseconds: products of a few MB arrive that often, and a player does not "
              "see the hold");
inline constexpr size_t commit_gather_max = commits_in_flight_max / 2;

class Committer {
  public:
    Committer() = default;
    Committer(const Committer &) = delete;
    Committer &operator=(const Committer &) = delete;
    // Waits for every pending commit (its lines released), then ends the threads: no path out of
    // the run leaves a commit behind.
    ~Committer();

    // Takes the open, verified `file`, named tmp_name, and puts it over `name`: written through
    // to disk, then moved over the product in one replacement; closed in any case, and removed
    // when the write-through fails (a failed replacement keeps it, for the next run). With
    // commits_in_flight_max pending, waits for the oldest first. On a pool thread when one can be
    // had, else here, before it returns.
    void start(FILE *file, const char *tmp_name, const char *name);

    // Waits until no pending commit moves or writes `name` or its temporary file, so that what
    // is at the name is judged as the commits before it left it.
    void wait_for_name(const char *name);

    // Waits for every pending commit.
    void wait_all();

  private:
    struct Job {
        FILE *file;
        std::string tmp_name;
        std::string name;
        uint64_t ticket; // its place in the output
        std::chrono::steady_clock::time_point queued;
        bool taken; // a thread makes it
        bool ended;
    };
    static void commit(Job *job);
    void work();
    // Drops the ended jobs at the front; under mutex_.
    void drop_ended();
    // Lets the threads take every job queued so far; under mutex_.
    void release_all();

    std::mutex mutex_;
    std::condition_variable queued_; // a job came, or the threads are to end
    std::condition_variable ended_;  // a job ended
    std::deque<Job> jobs_;           // pending, oldest first (references stay valid at the ends)
    uint64_t released_ = 0;          // jobs of a lower ticket may be taken
    bool quit_ = false;
    bool thread_refused_ = false; // the system refused a thread: commits made in place
    std::vector<std::thread> threads_;
};
