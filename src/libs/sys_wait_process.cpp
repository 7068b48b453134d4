// SPDX-License-Identifier: MIT
#include <errno.h>
#include <unistd.h>

#include "spawn_options.h"
#include "sysspawn.h"

// A child that leads its own group is ended with its group, so that nothing
// it started outlives the deadline.
int SYS_wait_process(pid_t pid, int timeout_ms, int kill_after_ms, SYS_spawn_result* result) {
    sysspawn_detail::OptionsCall call("SYS_wait_process", nullptr, result);
    if (call.begin() != 0) return -1;
    sysspawn_detail::Reporter& r = call.reporter();
    if (pid <= 0 || timeout_ms < 0 || kill_after_ms < 0) {
        r.report() << "SYS_wait_process: ERROR: "
                   << (pid <= 0 ? "the pid must be a child's, above 0\n"
                                : "timeout_ms and kill_after_ms cannot be negative\n");
        return r.failed(EINVAL);
    }
    return call.wait(pid, timeout_ms, kill_after_ms, getpgid(pid) == pid);
}
