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

// posix_spawnp's search path where PATH is unset.
inline constexpr const char kDefaultPath[] = "/bin:/usr/bin";

#define SYSSPAWN_BOTH_SIDES inline __attribute__((always_inline, no_sanitize("address", "thread", "undefined")))

// Names are ordered by their hash, then by their bytes; a name ends at its
// '=' (or the end). The parent sorts by this order and the child looks names
// up by it, so both sides use these two. Byte loops only: the child calls nothing.
SYSSPAWN_BOTH_SIDES uint64_t name_hash(const char* entry) {
    uint64_t hash = 14695981039346656037u;  // FNV-1a
    for (; *entry != '\0' && *entry != '='; ++entry) hash = (hash ^ static_cast<unsigned char>(*entry)) * 1099511628211u;
    return hash;
}

SYSSPAWN_BOTH_SIDES int name_order(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const int x = *a == '=' ? 0 : static_cast<unsigned char>(*a);
        const int y = *b == '=' ? 0 : static_cast<unsigned char>(*b);
        if (x != y || x == 0) return x - y;
    }
}

// A name to leave out of the base: its hash, and an entry or a name that spells it.
struct EnvName {
    uint64_t hash;
    const char* name;
};

// An environment the child builds before its execve: what the parent knew
// (its lists, sorted and with one entry a name), put on a base the child
// reads itself where it is the caller's environ, which another thread's
// setenv may free: a fault there ends only the child.
struct EnvMerge {
    char* const* base = nullptr;         // the base list; null: the caller's environ, read in the child
    const EnvName* drop = nullptr;       // names whose base entries are left out, sorted by hash and name_order
    size_t drop_count = 0;
    char* const* add = nullptr;          // then these, in order
    size_t add_count = 0;
    char* room = nullptr;                // the parent's block for the list and PATH's copy; mapped where short
    size_t room_bytes = 0;
};

// One action on the child's descriptors or process, in the order given.
struct ChildStep {
    enum Kind : uint8_t { dup2, close, open_null, close_from, chdir, setpgid, setsid, watch, parent_death } kind;
    int fd = -1;      // dup2: source; close: the descriptor; open_null: the target; close_from: the first
    int target = -1;  // dup2: the target
};

// The step a failed child names; none while it has not failed.
enum class ChildFailure : int {
    none, dup2, close, open_null, close_from, chdir, setpgid, setsid, watch, prlimit, signals, execve, cgroup, clone,
    environment
};

struct ChildPlan {
    static constexpr int kMaxSteps = 13;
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
    char* const* envp = nullptr;   // null: the caller's environ as the child finds it, or the merge's list
    const EnvMerge* merge = nullptr;
    const char* search = nullptr;  // PATH to search for argv[0] without a '/', or null: run it as named
    bool search_environ = false;   // search PATH of the environment the child reads (kDefaultPath where unset)

    // Written by the child that reads the caller's environ: `search` then
    // points at its PATH (a copy in the merge's list block) and `path_unset`
    // says it was the default; a block the child mapped is the parent's to
    // unmap. `in_environ` stays set in a child that died reading it.
    bool path_unset = false;
    bool in_environ = false;
    void* mapped = nullptr;
    size_t mapped_bytes = 0;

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
