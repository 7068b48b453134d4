#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
        std::fprintf(stderr, "%s ERROR: Failed to wait: %s\n", procName, std::strerror(errno));
        return -1;
    }
    if (return_status) *return_status = WIFEXITED(w_status) ? WEXITSTATUS(w_status) : WTERMSIG(w_status);
    return 0;
}
