// SPDX-License-Identifier: MIT
#include "spawn_common.h"
#include "sysspawn.h"

// The child is not waited for: the caller reaps it, or SYS_no_zombies lets
// the system do so.
int SYS_spawn_process_non_block(const char* command_in, char* logfile, int* pipe_in, int* pipe_out) {
    return sysspawn_detail::launch("SYS_spawn_process_non_block", command_in, {logfile, pipe_in, pipe_out}, nullptr);
}
