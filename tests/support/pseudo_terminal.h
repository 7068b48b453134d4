// SPDX-License-Identifier: MIT
// A program run on a pseudo-terminal of its own, as under an interactive
// shell: it leads a new session whose controlling terminal the pty is, so it
// and whatever shares its process group are the terminal's foreground group,
// and a byte typed on the master (0x03 for Ctrl-C) signals that group.
#ifndef SYSSPAWN_TEST_PSEUDO_TERMINAL_H
#define SYSSPAWN_TEST_PSEUDO_TERMINAL_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

class OnTerminal {
public:
    // `argv[0]` is a path: the child between fork and exec makes async-signal-safe calls only.
    explicit OnTerminal(std::vector<std::string> argv) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        char name[128];
        if (master_ < 0 || fcntl(master_, F_SETFD, FD_CLOEXEC) != 0 || grantpt(master_) != 0 ||
            unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0)
            return;
        // Opened here, so the master never reads end of file before the child holds the terminal.
        int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) return;
        std::vector<char*> ptrs;
        for (std::string& a : argv) ptrs.push_back(a.data());
        ptrs.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(126);
            for (int fd = 0; fd <= 2; ++fd) dup2(slave, fd);
            // As a login shell starts: every signal at its default, none blocked.
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execv(ptrs[0], ptrs.data());
            _exit(127);
        }
        close(slave);
    }
    ~OnTerminal() {
        if (pid_ > 0 && !reaped_) {
            kill(-pid_, SIGKILL);  // the session leader's group: what is left of the run
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    OnTerminal(const OnTerminal&) = delete;
    OnTerminal& operator=(const OnTerminal&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    pid_t foreground() const { return tcgetpgrp(master_); }
    void type(const std::string& bytes) const {
        if (write(master_, bytes.data(), bytes.size()) < 0) {}
    }

    // Reads the terminal until nothing holds it any more and reaps the
    // leader, at most `limit_ms`; its wait status, or -1 if it is still there.
    int finish(int limit_ms) {
        const int64_t until = now() + limit_ms;
        char buf[4096];
        for (bool open = true; open;) {
            int left = static_cast<int>(until - now());
            pollfd p{master_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) == 0) break;
            ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) output_.append(buf, static_cast<size_t>(n));
            open = n > 0 || (n < 0 && errno == EINTR);  // EIO once every holder closed it
        }
        for (;;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return status;
            }
            if (now() >= until) return -1;
            usleep(10000);
        }
    }

    const std::string& output() const { return output_; }

private:
    static int64_t now() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string output_;
};

}  // namespace testing_support

#endif
