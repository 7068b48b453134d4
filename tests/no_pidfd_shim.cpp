// SPDX-License-Identifier: MIT
// Stands in for a kernel without pidfd_open (before 5.3): linked into a test
// program, it makes the library's pidfd_open fail with ENOSYS, so the wait
// takes its fallback path, and counts the signals the program sends.
#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>

namespace {
std::atomic<int> pidfd_opens{0};
std::atomic<int> kills{0};
}  // namespace

extern "C" {

int no_pidfd_opens() { return pidfd_opens; }
int no_pidfd_kills() { return kills; }

long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& arg : a) arg = va_arg(ap, long);  // as libc's own syscall, six words whatever the call
    va_end(ap);
    if (number == SYS_pidfd_open) {
        ++pidfd_opens;
        errno = ENOSYS;
        return -1;
    }
    static auto real = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int kill(pid_t pid, int sig) {
    ++kills;
    static auto real = reinterpret_cast<int (*)(pid_t, int)>(dlsym(RTLD_NEXT, "kill"));
    return real(pid, sig);
}
}
