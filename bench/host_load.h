// SPDX-License-Identifier: MIT
// Processes on the host: how many there are, and idle children of the
// bench's own that make more of them for a while.
#ifndef SYSSPAWN_BENCH_HOST_LOAD_H
#define SYSSPAWN_BENCH_HOST_LOAD_H

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

// The numbered entries of /proc: every process on the host, zombies included.
size_t processes_on_host();

// Children blocked in pause() until this is destroyed, which kills each by
// its pid and reaps it; each also dies with the thread that made it
// (PR_SET_PDEATHSIG), so a run that ends early leaves none.
class IdleProcesses {
public:
    // Starts children until the host has `total` processes or a start is refused.
    explicit IdleProcesses(size_t total);
    ~IdleProcesses();
    IdleProcesses(const IdleProcesses&) = delete;
    IdleProcesses& operator=(const IdleProcesses&) = delete;

    size_t started() const { return pids_.size(); }
    const std::string& refused() const { return refused_; }  // why fewer started, or empty

private:
    std::vector<pid_t> pids_;
    std::string refused_;
};

}  // namespace bench

#endif
