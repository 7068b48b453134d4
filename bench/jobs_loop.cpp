// SPDX-License-Identifier: MIT
// The floor for many short jobs: a hand-written loop that keeps P children of
// posix_spawnp running, each watched by its pidfd under one epoll set.
//   sysspawn_jobs_loop [--setup] N P PROGRAM [ARG...]
// --setup gives each child what sysrun --jobs gives it: a process group of
// its own, stdin from /dev/null, stdout and stderr into an unlinked file,
// every signal at its default and none blocked.
// Exits 0 when all N ran and exited 0, 1 otherwise.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
    const bool setup = argc > 1 && std::strcmp(argv[1], "--setup") == 0;
    argc -= setup;
    argv += setup;
    if (argc < 4) {
        std::fprintf(stderr, "usage: sysspawn_jobs_loop [--setup] N P PROGRAM [ARG...]\n");
        return 2;
    }
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    if (setup) {
        int out = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (out < 0) return std::fprintf(stderr, "O_TMPFILE: %s\n", std::strerror(errno)), 1;
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_adddup2(&actions, out, 2);
    }
    const long n = std::atol(argv[1]), most = std::atol(argv[2]);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return 1;
    long started = 0, running = 0, failed = 0;
    while (started < n || running > 0) {
        for (; started < n && running < most; ++started, ++running) {
            pid_t pid;
            if (int err = posix_spawnp(&pid, argv[3], &actions, &attr, argv + 3, environ); err != 0)
                return std::fprintf(stderr, "posix_spawnp: %s\n", std::strerror(err)), 1;
            int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            if (fd < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0)
                return std::fprintf(stderr, "pidfd_open or epoll_ctl: %s\n", std::strerror(errno)), 1;
        }
        epoll_event events[64];
        int got = epoll_wait(ep, events, 64, -1);
        if (got < 0 && errno != EINTR) return std::fprintf(stderr, "epoll_wait: %s\n", std::strerror(errno)), 1;
        for (int e = 0; e < got; ++e) {
            siginfo_t info{};
            if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(events[e].data.fd), &info, WEXITED) != 0)
                return std::fprintf(stderr, "waitid: %s\n", std::strerror(errno)), 1;
            failed += info.si_code != CLD_EXITED || info.si_status != 0;
            // Out of the set first: a child between its start and its exec holds a copy.
            epoll_ctl(ep, EPOLL_CTL_DEL, events[e].data.fd, nullptr);
            close(events[e].data.fd);
            --running;
        }
    }
    if (failed > 0) std::fprintf(stderr, "%ld of %ld jobs failed\n", failed, n);
    return failed == 0 ? 0 : 1;
}
