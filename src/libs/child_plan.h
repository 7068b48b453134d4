// SPDX-License-Identifier: MIT
// What a child started by the library's own start path does between its
// start and its execve, written down by the parent beforehand. The child
// shares the parent's memory and runs on a stack of its own: it reads the
// plan, makes raw system calls only, and writes back at most the step that
// failed. Internal: not installed.
#ifndef SYSSPAWN_CHILD_PLAN_H
#define SYSSPAWN_CHILD_PLAN_H

#include <cstddef>
#include <cstdint>

#include "watch_message.h"

struct SYS_rlimit;

namespace sysspawn_detail {

// One action on the child's descriptors or process, in the order given.
struct ChildStep {
    enum Kind : uint8_t { dup2, close, open_null, close_from, chdir, setpgid, setsid, watch } kind;
    int fd = -1;      // dup2: source; close: the descriptor; open_null: the target; close_from: the first
    int target = -1;  // dup2: the target
};

// The step a failed child names; none while it has not failed.
enum class ChildFailure : int {
    none, dup2, close, open_null, close_from, chdir, setpgid, setsid, watch, prlimit, signals, execve, cgroup, clone
};

struct ChildPlan {
    static constexpr int kMaxSteps = 12;
    ChildStep steps[kMaxSteps];
    int count = 0;
    const char* workdir = nullptr;  // for the chdir step
    WatchNote* watch = nullptr;     // for the watch step: the child tells the watcher of itself
    char* inner_stack = nullptr;    // run_detached_plan: the top of the stack of the child it starts
    int join_fd = -1;               // a cgroup.procs to join first, where the start could not place the child
    // Limits, set after the steps and before the signals: the caller's list,
    // alive for the whole start; each entry's soft and hard are a kernel rlimit64.
    const SYS_rlimit* rlimits = nullptr;
    size_t rlimit_count = 0;

    // Signals. The handlers the caller installed are already gone where the
    // kernel cleared them (CLONE_CLEAR_SIGHAND); otherwise the child resets them.
    bool reset_handlers = false;
    bool reset_defaults = false;  // SIGPIPE, SIGXFSZ, SIGCHLD and SIGTERM to SIG_DFL, even if ignored
    uint64_t mask = 0;            // the child's signal mask, set last (kernel sigset)

    // The program.
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* search = nullptr;  // PATH to search for argv[0] without a '/', or null: run it as named
    char* candidate = nullptr;     // room for "ENTRY/argv[0]" and its NUL, for any entry of search

    // Written by the child that fails, read by the parent once the child has
    // exited; the child exits 127 then, as posix_spawn's does.
    ChildFailure failed = ChildFailure::none;
    int error = 0;

    void add(ChildStep::Kind kind, int fd, int target = -1) { steps[count++] = ChildStep{kind, fd, target}; }
};

// The child's whole life: runs `plan` (a ChildPlan*), then execve. Returns
// only where the plan failed, with the exit status for the child.
int run_child_plan(void* plan);

// The first half of a double start: starts the plan's child (run_child_plan
// on plan.inner_stack), reaps it if it failed, and returns 0 once it exec'd,
// so that the child is nobody's child in the caller. 127 where it failed.
int run_detached_plan(void* plan);

// The system call that a failed step names in a message.
const char* failure_call(ChildFailure failure);

}  // namespace sysspawn_detail

#endif
