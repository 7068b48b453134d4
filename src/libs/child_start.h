// SPDX-License-Identifier: MIT
// The per-launch functions' start path: clone3 with the caller's handlers
// cleared by the kernel and the pidfd from the same call, on a stack of the
// library's own; where clone3 is refused, the same child through clone.
// Internal: not installed.
#ifndef SYSSPAWN_CHILD_START_H
#define SYSSPAWN_CHILD_START_H

#include <sys/types.h>

#include "report.h"
#include "spawn_common.h"

namespace sysspawn_detail {

// Places the streams, prepares the child as `setup` says and starts
// words.argv()[0] from PATH (the child's own with setup.env). With `pidfd`
// not null, *pidfd gets the child's pidfd where the start could hand one
// out with the child (CLONE_PIDFD on either path), else -1. Returns 0 and stores the pid in
// `*pid`, or -1 after the message, `*pid` and `*pidfd` untouched.
int start_child(Reporter& reporter, Words& words, const Redirect& redirect, const ChildSetup& setup, pid_t* pid,
                int* pidfd);

struct ChildPlan;
// Starts `plan`'s program as nobody's child here, every signal blocked in
// it: a first child (exit signal 0, so no wait() of the caller's sees it and
// no SIGCHLD comes: a __WCLONE wait reaps it) starts it and exits once it
// exec'd. The first child's pid, or -errno.
long start_hidden_child(ChildPlan& plan);

// For fuzzers built with the library's sources: the next starts take the
// fallback (true) or try clone3 again (false). SYSSPAWN_START=fallback in
// the environment forces the fallback whatever this says.
void use_start_fallback(bool fallback);

}  // namespace sysspawn_detail

#endif
