// SPDX-License-Identifier: MIT
// The reap of one child with what the kernel counted for it. Internal: not
// installed.
#ifndef SYSSPAWN_CHILD_REAP_H
#define SYSSPAWN_CHILD_REAP_H

#include <sys/resource.h>
#include <sys/types.h>

namespace sysspawn_detail {

// Reaps child `pid`, through `pidfd` where it is not -1, retrying every
// interrupted wait: its wait status as waitpid gives it in *w_status and its
// rusage in *usage. 0, or the errno of the wait (ECHILD: not ours, or the
// system reaped it).
int reap_child(pid_t pid, int pidfd, int* w_status, rusage* usage);

}  // namespace sysspawn_detail

#endif
