// SPDX-License-Identifier: MIT
// The per-launch settings of SYS_spawn_process_opts and what a caller would
// write by hand for the same child: the contenders of the per-launch tables.
#ifndef SYSSPAWN_BENCH_SETUPS_H
#define SYSSPAWN_BENCH_SETUPS_H

#include <sysspawn.h>

#include <sys/resource.h>
#include <vector>

namespace bench {

// Starts `path` with `options` and waits; ends the run unless it exited 0.
void run_opts(const char* path, const SYS_spawn_options& options);

// What posix_spawnp gets in a hand-written launch. All off: no attributes
// and no file actions, as the plain reference launches.
struct SpawnSetup {
    bool reset_signals = false;  // empty mask; SIGPIPE, SIGXFSZ, SIGCHLD to their defaults
    bool new_group = false;      // POSIX_SPAWN_SETPGROUP 0
    bool close_from_3 = false;   // addclosefrom_np(3)
    const char* workdir = nullptr;
    char* const* envp = nullptr;  // the child's environment, built beforehand; null: environ
};

// posix_spawnp with `setup` + waitpid; ends the run unless it exited 0.
void run_posix_spawnp_with(const char* path, const SpawnSetup& setup);

// fork, close() of every number from 3 below `end`, execvp and waitpid: how
// launchers without close_range clear the descriptors, with `end` their
// sysconf(_SC_OPEN_MAX). Numbers above the limit cost the same failed close.
void run_fork_close_all(const char* path, long end);

// RLIMIT_NOFILE raised to `wanted` (soft and hard) or, where that is refused
// (no CAP_SYS_RESOURCE), the soft limit raised to the hard one; restored when
// destroyed.
class FdLimit {
public:
    explicit FdLimit(rlim_t wanted);
    ~FdLimit();
    FdLimit(const FdLimit&) = delete;
    FdLimit& operator=(const FdLimit&) = delete;

    rlim_t limit() const { return limit_; }  // the soft limit in force
    int refused() const { return refused_; }  // why `wanted` was refused, or 0

private:
    rlimit saved_{};
    rlim_t limit_ = 0;
    int refused_ = 0;
};

// `count` descriptors on /dev/null without close-on-exec, at the lowest free
// numbers from 3: what a caller's careless opens leave for every child.
class OpenFds {
public:
    explicit OpenFds(int count);
    ~OpenFds();
    OpenFds(const OpenFds&) = delete;
    OpenFds& operator=(const OpenFds&) = delete;

private:
    std::vector<int> fds_;
};

}  // namespace bench

#endif
