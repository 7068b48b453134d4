// SPDX-License-Identifier: MIT
// Starting a program as execvp finds it on the child's own PATH, for a
// launch with an environment of its own. Internal: not installed.
#ifndef SYSSPAWN_PATH_SEARCH_H
#define SYSSPAWN_PATH_SEARCH_H

#include <spawn.h>
#include <sys/types.h>

#include "child_env.h"
#include "report.h"

namespace sysspawn_detail {

// posix_spawnp with `env` in place of the caller's environment and its PATH:
// a word with a slash is started as it is, any other is tried in each PATH
// entry (ENOENT, ENOTDIR and the like go on, EACCES is remembered), with no
// retry through /bin/sh (posix_spawnp itself where that PATH is the
// caller's). `same_cwd`: the child starts in the caller's working directory.
// Returns 0 with `*pid` set, or the error number.
int spawn_on_child_path(pid_t* pid, char* const* argv, const posix_spawn_file_actions_t* actions,
                        const posix_spawnattr_t* attr, const ChildEnv& env, bool same_cwd);

// "... posix_spawn error=N (text) on the child's PATH '...'" (posix_spawnp
// where that PATH is the caller's) and -1.
int report_search_failure(Reporter& reporter, const ChildEnv& env, const char* program, int err);

}  // namespace sysspawn_detail

#endif
