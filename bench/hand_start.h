// SPDX-License-Identifier: MIT
// Launches written by hand against the kernel, as the start path's
// references: the floor (vfork + execve), posix_spawn on a path, and a clone3
// launch with the handlers cleared by the kernel and every per-launch action
// done in the child with raw system calls.
#ifndef SYSSPAWN_BENCH_HAND_START_H
#define SYSSPAWN_BENCH_HAND_START_H

namespace bench {

// vfork + execve(path) + waitpid: no search, nothing done in the child.
void run_vfork_execve(const char* path);

// posix_spawn(path) (no search, no attributes) + waitpid.
void run_posix_spawn(const char* path);

// What the child does between its start and its execve.
struct HandActions {
    bool null_stdin = false;          // fd 0 from /dev/null
    const int* pipe_out = nullptr;    // fd 1 onto pipe_out[1], pipe_out[0] closed
    const int* pipe_err = nullptr;    // fd 2 onto pipe_err[1], pipe_err[0] closed
    bool close_from_3 = false;        // close_range(3, ~0U)
    const char* workdir = nullptr;    // chdir
    bool new_group = false;           // setpgid(0, 0)
    bool reset_signals = false;       // SIGPIPE, SIGXFSZ, SIGCHLD to SIG_DFL; empty mask (else the caller's)
};

// clone3(CLONE_VM | CLONE_VFORK | CLONE_CLEAR_SIGHAND) on a stack mapped once
// per thread, every signal blocked around the call, `actions` in the child,
// execve(path) + waitpid. Ends the run unless `path` exited 0. With
// `cgroup_dir` (an open cgroup v2 folder) the child starts in that cgroup
// (CLONE_INTO_CGROUP, the larger clone_args).
void run_hand_clone3(const char* path, const HandActions& actions, int cgroup_dir = -1);

}  // namespace bench

#endif
