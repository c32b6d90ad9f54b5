// The publisher's one shape of concurrency: an ordered pipeline. Items are read in order, worked on
// in parallel, and written in order, with a fixed number of slots for the items in between, so
// that the memory stays bounded and the output does not depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// What a stage says about the item it has just handled.
enum class PipeStep {
    more, // the item is handled; the next one may follow
    last, // the item is handled and is the last one: it is written, nothing after it is
    end,  // there is no such item (the input ended before it): the pipeline ends without it
    fail, // the item failed: it and everything after it are dropped, and the pipeline fails
};

// The three stages. Each is given the slot (0 to slots - 1) that holds the item; the caller keeps
// its items in an array of that many slots. Item i sits in slot i % slots from its read until
// its write has returned.
struct PipelineStages {
    // Reads item `index` (0, 1, 2, ...) into `slot`. Called one item at a time, in order of
    // index, on the worker threads, whichever is free: state that only this stage touches needs
    // no lock.
    std::function<PipeStep(std::size_t slot, std::uint64_t index)> read;
    // Works on the item in `slot`, on worker `worker` (0 to threads - 1), in parallel with the
    // work on other items; the worker's number lets each thread keep state of its own.
    std::function<PipeStep(std::size_t slot, unsigned worker)> work;
    // Writes the item in `slot`. Called one item at a time, in order of index, on the thread that
    // runs the pipeline.
    std::function<PipeStep(std::size_t slot)> write;
};

// Runs the stages on `threads` worker threads (0 counts as 1) with `slots` slots (0 counts as 1).
// The items written are items 0 to k - 1, each once and in order, where k is set by the first
// item (by index) of which a stage said anything but `more`: that item's index plus one after
// `last`, its index after `end` or `fail`. No stage is called for an item at or after k once k is
// known, but a read or a work begun earlier may still run; every thread has ended on return.
// Returns false when the pipeline ended by `fail`, true otherwise.
[[nodiscard]] bool pipeline_run(std::size_t slots, unsigned threads, const PipelineStages &stages);

// Runs job(0) to job(count - 1), each once, on up to `threads` threads (0 counts as 1), and
// returns when all of them have returned.
void pipeline_each(std::size_t count, unsigned threads,
                   const std::function<void(std::size_t job)> &job);
