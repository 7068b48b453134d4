// SPDX-License-Identifier: MIT
#include <sys/wait.h>

#include <cerrno>

#include "spawn_common.h"
#include "sysspawn.h"

int SYS_spawn_process(const char* command_in, const char* logfile, int* return_status) {
    const char* procName = "SYS_spawn_process";
    pid_t pid;
    if (sysspawn_detail::launch(procName, command_in, {logfile, nullptr, nullptr}, &pid) != 0) return -1;

    // Our own pid only: another child of the caller is not ours to reap.
    int w_status;
    pid_t status;
    while ((status = waitpid(pid, &w_status, 0)) < 0 && errno == EINTR) {
    }
    if (status < 0) {
        // Not fprintf: on unbuffered stderr it formats in an 8 KiB stack buffer.
        const char* reason = sysspawn_detail::error_text(errno);
        sysspawn_detail::Reporter(procName).report() << procName << " ERROR: Failed to wait: " << reason << "\n";
        return -1;
    }
    if (return_status) *return_status = WIFEXITED(w_status) ? WEXITSTATUS(w_status) : WTERMSIG(w_status);
    return 0;
}
