// SPDX-License-Identifier: MIT
// The batch runner's loop: jobs started into a fixed number of slots and
// waited for under one epoll set, their clocks in a heap, so an ended job
// costs the same however many run. Internal: not installed.
#ifndef SYSSPAWN_BATCH_H
#define SYSSPAWN_BATCH_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "job.h"
#include "spawn_options.h"
#include "sysspawn.h"

namespace sysspawn_detail {

// A caller's SYS_run_options of this version's size, or of a newer one that
// asks nothing more (every byte past ours zero), its reserved field zero.
bool run_options_ok(const SYS_run_options* run);
// What is wrong with it, or null.
const char* run_options_problem(const SYS_run_options* run);

// One running job and where its end goes.
struct Slot {
    std::optional<Job> job;  // empty while the slot is free
    size_t index = 0;        // into the caller's jobs and results
    Outcome outcome;
    int64_t due = INT64_MAX;  // its next clock; INT64_MAX: none, not in the heap
    size_t heap_at = 0;
    bool polled = false;  // epoll refused one of its descriptors: all are looked at every 10 ms
    bool pidfd_later = false;  // its pidfd_open found no descriptor: tried again as other jobs end
};

class Batch {
public:
    Batch(const SYS_job_spec* jobs, size_t n, const SYS_run_options& run, SYS_spawn_result* results);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // The slots and the epoll set. 0, or -1 after the message, with errno
    // (EINVAL: stop_fd cannot be watched; ENOMEM).
    int init(Reporter& r);
    // Runs every job to its end, or records why it did not start.
    void run();
    // Before run(): job i's stderr pipe is read through filters[i] (where not null).
    void filter_err(StreamFilter* const* filters) { filters_ = filters; }

private:
    enum class Start { started, failed, later };

    void start_more();
    Start start(size_t index, Slot& slot);
    // A started job's pidfd and pipes into the epoll set.
    void watch(Slot& slot);
    // Short of descriptors: the jobs without a pidfd get one now if they can.
    void retry_pidfds();
    // With no job left that epoll can watch, the ones without a pidfd are looked at every 10 ms.
    void nap_if_unwatched();
    void wait_once();
    // A slice of the scan; once a pass ends, every job it answered goes on.
    void scan_some();
    // After something happened to `slot`'s job: its end stored, or its next clock set.
    void advance(Slot& slot, int64_t now);
    void finish(Slot& slot);
    // A job's end, or a failed start: the callback, and the stop it may ask.
    void ended(size_t index, bool failed);
    void stop_all();
    void cancel_rest();

    // The clocks: a min-heap of slot numbers by due.
    void set_due(Slot& slot, int64_t due);
    void heap_swap(size_t a, size_t b);
    void sift(size_t at);

    const SYS_job_spec* jobs_;
    size_t n_;
    SYS_run_options run_;
    SYS_spawn_result* results_;
    StreamFilter* const* filters_ = nullptr;
    size_t slot_count_ = 0;
    std::unique_ptr<Slot[]> slots_;
    std::unique_ptr<size_t[]> free_;  // free slot numbers, a stack
    std::unique_ptr<size_t[]> heap_;
    std::unique_ptr<size_t[]> fresh_;  // the slots started in one burst, not yet watched
    size_t free_count_ = 0, heap_size_ = 0;
    int epoll_ = -1;
    GroupScan scan_;  // one pass over /proc serves every job whose group is being ended
    bool watching_stop_ = false;
    size_t next_ = 0;  // the next job to start
    size_t running_ = 0;
    bool stopping_ = false;
    bool waiting_for_room_ = false;  // a start found no descriptor or process: tried again once a job ends
    size_t pidfd_later_ = 0;         // slots whose job waits for a pidfd
    bool retry_pidfds_ = false;      // a job ended meanwhile
};

}  // namespace sysspawn_detail

#endif
