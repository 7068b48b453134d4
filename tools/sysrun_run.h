// SPDX-License-Identifier: MIT
// sysrun's launch: how a parsed command line becomes one start, a wait and an
// exit status.
#ifndef SYSRUN_RUN_H
#define SYSRUN_RUN_H

#include <cstdint>
#include <string>
#include <vector>

#include "sysspawn.h"

namespace sysrun {

struct RunRequest {
    const char* text = nullptr;          // one command text, or
    const char* const* words = nullptr;  // --argv: the words as they are
    const char* logfile = nullptr;
    const char* workdir = nullptr;
    bool close_fds = false;
    bool end_group = false;  // with a deadline: end what the program left in its group when it ends
    bool wait = true;
    int timeout_ms = 0;  // 0: no deadline
    int kill_after_ms = 2000;
    std::vector<const char*> env_set;    // -e NAME=VALUE entries, null-terminated when any
    std::vector<const char*> env_unset;  // -u names, likewise
    bool clear_env = false;              // -i: the program's environment starts empty
    bool cgroup = false;                 // a cgroup of its own for each program
    const char* cgroup_parent = nullptr;  // made in this folder; null: sysrun's own cgroup
    std::vector<SYS_rlimit> rlimits;     // --limit, in their order
    int64_t memory_max = 0;              // 0: not set
    int64_t pids_max = 0;
    std::string cpu_max;                 // "QUOTA PERIOD"; empty: not set
    bool outlive = false;                // the program lives on if sysrun is killed
    bool usage = false;                  // a line of what the program cost, on stderr
};

// The settings above that every start of sysrun's shares, into `options`.
void apply_limits(const RunRequest& request, SYS_spawn_options& options);

// Whether the library can end a job when sysrun dies: its watcher needs
// pidfds (Linux 5.3), and refuses end_with_caller where there are none.
bool can_end_with_sysrun();

// Starts the program and returns sysrun's exit status for it: its own status,
// 124 for a timeout, 127 when it could not be started, 1 when the --no-wait
// pid cannot be written. For signal N sysrun ends by N itself, and returns
// 128+N only where N cannot end it.
int run(const RunRequest& request);

// Ends sysrun by `sig` (no core of its own), so a calling shell sees that
// death; returns where `sig` cannot end sysrun, such as pid 1 of a pid namespace.
void die_by(int sig);

// Output that did not arrive (a full disk, a closed stdout) is a failure: 0, or 1 after saying so.
int finish_output();

}  // namespace sysrun

#endif
