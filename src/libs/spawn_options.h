// SPDX-License-Identifier: MIT
// What the 1.2 functions share: their structs checked, the log file and the
// working directory checked in the caller, the launch, and the wait.
// Internal: not installed.
#ifndef SYSSPAWN_SPAWN_OPTIONS_H
#define SYSSPAWN_SPAWN_OPTIONS_H

#include "job.h"
#include "report.h"
#include "spawn_common.h"
#include "sysspawn.h"

namespace sysspawn_detail {

// A call's options and result, known good once begin() gave 0.
class OptionsCall {
public:
    OptionsCall(const char* name, const SYS_spawn_options* options, SYS_spawn_result* result);

    // Checks the structs' sizes and the settings that exclude each other and
    // clears the result. 0, or -1 after the message.
    int begin();
    Reporter& reporter() { return reporter_; }
    // Opens the log, checks the working directory, starts `words` and waits
    // unless no_wait. 0, or -1 after the message.
    int run(Words& words);
    // Waits for `pid` with the deadline rules of wait_child. 0, or -1 after the message.
    int wait(pid_t pid, int timeout_ms, int kill_after_ms, bool group);

private:
    // Waits for `pid` as `job` says and stores how it ended. 0, or -1 after the message.
    int finish(pid_t pid, int timeout_ms, Job& job);

    SYS_spawn_options options_;
    const SYS_spawn_options* given_;
    const SYS_spawn_result* given_result_;
    SYS_spawn_result* result_;  // null when not given or refused
    Reporter reporter_;
};

// How the child ended, as every wait stores it (a null result is left alone).
void store_ending(SYS_spawn_result* result, int w_status, bool timed_out);

}  // namespace sysspawn_detail

#endif
