// SPDX-License-Identifier: MIT
#include "spawn_common.h"
#include "sysspawn.h"

// The caller waits for this pid alone, so no other thread's child is taken.
int SYS_spawn_process_non_block_pid(const char* command_in, const char* logfile, int* pipe_in, int* pipe_out,
                                    pid_t* pid) {
    return sysspawn_detail::launch("SYS_spawn_process_non_block_pid", command_in, {logfile, pipe_in, pipe_out}, pid);
}
