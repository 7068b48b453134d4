// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "spawn_options.h"
#include "sysspawn.h"

namespace {

// Whether descriptor `fd` is a pidfd of `pid`, as /proc/self/fdinfo tells.
bool is_pidfd_of(int fd, pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    int info = open(path, O_RDONLY | O_CLOEXEC);
    if (info < 0) return false;
    char text[512];
    ssize_t got = read(info, text, sizeof text - 1);
    close(info);
    if (got <= 0) return false;
    text[got] = '\0';
    const char* line = std::strstr(text, "\nPid:");
    return line && std::strtol(line + 5, nullptr, 10) == pid;
}

// A pidfd SYS_wait_any kept in the result of a job it never finished is the
// library's: closed here, as the clearing of the result would lose it. The
// check guards against a result whose fields were never the library's.
void close_library_pidfd(pid_t pid, SYS_spawn_result* result) {
    if (!result || result->size < SYS_SPAWN_RESULT_SIZE_1_4 || result->library_pidfd != 1) return;
    if (result->pidfd >= 0 && result->pid == pid && is_pidfd_of(result->pidfd, pid)) close(result->pidfd);
    result->pidfd = -1;
    result->library_pidfd = 0;
}

}  // namespace

// A child that leads its own group is ended with its group, so that nothing
// it started outlives the deadline.
int SYS_wait_process(pid_t pid, int timeout_ms, int kill_after_ms, SYS_spawn_result* result) {
    close_library_pidfd(pid, result);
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
