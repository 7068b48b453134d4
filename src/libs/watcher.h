// SPDX-License-Identifier: MIT
// The caller's watcher: a process of the library's (sysspawn-watch), one per
// caller process, that ends every job told to it once the caller's end of
// their socket closes (the caller died, or exec'd). Internal: not installed.
#ifndef SYSSPAWN_WATCHER_H
#define SYSSPAWN_WATCHER_H

#include <sys/types.h>

#include <cstdint>

#include "report.h"
#include "watch_message.h"

namespace sysspawn_detail {

// The caller's end of the socket to this process's watcher, started first
// (again after a fork, or once where the last one is gone). Close-on-exec,
// above 2, its number the same for the life of the process. -1 after the message.
int watcher_socket(Reporter& reporter);

// Fills `note` for a child about to start: it sends it about itself, as a
// group job's leader with `group`.
void prepare_note(WatchNote& note, int socket, bool group);

// Tells the watcher that the child `pid` is about to be reaped (its group
// with it): sent before the reap, while the zombie holds the pid and group
// id. Nothing where this process has no watcher.
void unwatch_process(pid_t pid);

// This process has a watcher now (a fork()ed copy has none until its own).
bool has_watcher();

// For a job's cgroup: `kill_fd` (the job's cgroup.kill, opened O_WRONLY; it
// stays the caller's) gets "1" written when the caller dies; `key` is the
// caller's own number for that cgroup. 0, or -1 after the message.
int watch_cgroup(Reporter& reporter, int kill_fd, int64_t key);
// Before the cgroup is removed.
void unwatch_cgroup(int64_t key);

}  // namespace sysspawn_detail

#endif
