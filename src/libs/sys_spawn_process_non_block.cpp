#include "spawn_common.h"
#include "sysspawn.h"

// The child is not waited for: the caller reaps it, or SYS_no_zombies lets
// the system do so.
int SYS_spawn_process_non_block(const char* command_in, char* logfile, int* pipe_in, int* pipe_out) {
    sysspawn_detail::Redirect redirect;
    redirect.logfile = logfile;
    redirect.pipe_in = pipe_in;
    redirect.pipe_out = pipe_out;
    pid_t pid;
    return sysspawn_detail::launch("SYS_spawn_process_non_block", command_in, redirect, &pid);
}
