// SPDX-License-Identifier: MIT
// sysrun's stop signals while a batch runs: SIGINT, SIGTERM and SIGHUP write to
// a self-pipe that SYS_run_jobs watches as its stop_fd.
#ifndef SYSRUN_STOP_H
#define SYSRUN_STOP_H

#include <signal.h>
#include <stddef.h>

#include <iterator>

struct SYS_spawn_result;

namespace sysrun {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The first stop signal that came, or 0.
extern volatile sig_atomic_t stop_signal;

// While the batch of `results` (n of them) runs, a second SIGINT or SIGTERM
// sends SIGKILL to each started job's process group that is not done yet.
// Null: none. Cleared by ~StopSignals.
void kill_on_second_stop(const SYS_spawn_result* results, size_t n);

// The handlers write to the pipe; the caller's actions come back on destruction.
// SIGPIPE is ignored meanwhile: a reader that went away is a write error, not
// sysrun's death with jobs left running.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool ready() const { return installed_; }
    const int* fd() const { return &fds_[0]; }

private:
    int fds_[2] = {-1, -1};
    struct sigaction old_[std::size(kStopSignals)];
    struct sigaction old_pipe_ {};
    bool installed_ = false;
};

}  // namespace sysrun

#endif
