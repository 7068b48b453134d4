// SPDX-License-Identifier: MIT
#include "host_load.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// Counts the numbered entries of /proc and tops them up to a total with idle children, whose pids
// the object keeps so that it ends exactly those.
extern char** environ;

namespace bench {

size_t processes_on_host() {
    DIR* d = opendir("/proc");
    if (!d)
        return 0;
    size_t n = 0;
    while (dirent* e = readdir(d))
        n += e->d_name[0] >= '0' && e->d_name[0] <= '9';
    closedir(d);
    return n;
}

namespace {

// Nothing of the caller's frame lives across the vfork here.
__attribute__((noinline)) pid_t start_idle() {
    static const char* const path = SYSSPAWN_BENCH_PAUSE;
    static char* const argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid = vfork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execve(path, argv, environ);
        _exit(127);
    }
    return pid;
}

}  // namespace

IdleProcesses::IdleProcesses(size_t total) {
    // The host is counted once, then each start counts as one more: 1,850 found and a total of
    // 2,000 start 150.
    for (size_t i = processes_on_host(); i < total; ++i) {
        pid_t pid = start_idle();
        if (pid < 0) {
            refused_ = std::string("vfork: ") + std::strerror(errno);
            break;
        }
        pids_.push_back(pid);
    }
}

IdleProcesses::~IdleProcesses() {
    // All are signalled before the first wait, so they end side by side.
    for (pid_t pid : pids_)
        kill(pid, SIGKILL);
    for (pid_t pid : pids_)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
}

}  // namespace bench
