// SPDX-License-Identifier: MIT
// Helpers for the soak and the fault cases: what this process holds (heap,
// descriptors), pumping data through a child's pipes both ways at once, and
// running one case in a process of its own.
#ifndef SYSSPAWN_TEST_RELIABILITY_H
#define SYSSPAWN_TEST_RELIABILITY_H

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "support/launch_support.h"

namespace testing_support {

// Bytes of heap in use; flat over a run means nothing was leaked.
inline long long heap_in_use() { return static_cast<long long>(mallinfo2().uordblks); }

// What one of this process's descriptors is, enough to tell that a call
// changed, replaced, closed or added none of them.
struct FdIdentity {
    dev_t dev;
    ino_t ino;
    int access;   // O_RDONLY, O_WRONLY or O_RDWR
    int fd_flags; // FD_CLOEXEC or 0
    bool operator==(const FdIdentity& o) const {
        return std::tie(dev, ino, access, fd_flags) == std::tie(o.dev, o.ino, o.access, o.fd_flags);
    }
};

using FdSnapshot = std::map<int, FdIdentity>;

inline FdSnapshot fd_snapshot() {
    FdSnapshot fds;
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat st;
        if (fstat(fd, &st) != 0) continue;
        fds[fd] = {st.st_dev, st.st_ino, fcntl(fd, F_GETFL) & O_ACCMODE, fcntl(fd, F_GETFD) & FD_CLOEXEC};
    }
    return fds;
}

inline std::string describe(const FdSnapshot& fds) {
    std::string text;
    for (const auto& [fd, id] : fds)
        text += std::to_string(fd) + ":" + std::to_string(id.ino) + (id.fd_flags ? "c " : " ");
    return text;
}

// The descriptors of another process, read from /proc while it runs, in the
// form `probe fds` prints for itself.
inline std::vector<ChildFd> fds_of(pid_t pid) {
    std::vector<ChildFd> fds;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return fds;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[4096];
        ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        target[len < 0 ? 0 : len] = '\0';
        // fdinfo's "flags:" line is the open flags in octal.
        std::string info = read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
        size_t at = info.find("flags:");
        int flags = at == std::string::npos ? 0 : static_cast<int>(std::strtol(info.c_str() + at + 6, nullptr, 8));
        int mode = flags & O_ACCMODE;
        fds.push_back({std::atoi(e->d_name), target, mode == O_RDONLY ? "r" : mode == O_WRONLY ? "w" : "rw"});
    }
    closedir(d);
    return fds;
}

// Feeds `input` to a child's stdin through `to_child` (then closes it, so the
// child sees end of file) while reading its stdout from `from_child` to the
// end, so neither side can fill a pipe and stall the other. Either fd may be
// -1. Gives what was read; `ok` turns false on a write or read error.
inline std::string exchange(int to_child, int from_child, const std::string& input, bool* ok = nullptr) {
    std::string output;
    size_t written = 0;
    bool good = true;
    if (to_child >= 0) fcntl(to_child, F_SETFL, fcntl(to_child, F_GETFL) | O_NONBLOCK);
    if (to_child >= 0 && input.empty()) {
        close(to_child);
        to_child = -1;
    }
    char buf[65536];
    while (to_child >= 0 || from_child >= 0) {
        pollfd p[2] = {{to_child, POLLOUT, 0}, {from_child, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            good = false;
            break;
        }
        if (p[0].revents) {
            ssize_t n = write(to_child, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                good = good && written == input.size();
                close(to_child);
                to_child = -1;
            }
        }
        if (p[1].revents) {
            ssize_t n = read(from_child, buf, sizeof buf);
            if (n > 0) output.append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR) {
                good = good && n == 0;
                from_child = -1;  // the caller still owns and closes it
            }
        }
    }
    if (ok) *ok = good;
    return output;
}

// Collects what went wrong in a case that runs in a forked process, where
// gtest's own assertions would be lost.
class CaseReport {
public:
    bool check(bool ok, const std::string& what) {
        if (!ok) text_ += what + "\n";
        return ok;
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// _exit, so the copy runs none of the test program's exit handlers; in a
// coverage build exit, since the library keeps its counters in its own copy
// of the coverage runtime, which writes them only from its exit handler.
[[noreturn]] inline void end_case_process() {
#ifdef SYSSPAWN_TEST_COVERAGE
    std::exit(0);
#else
    _exit(0);
#endif
}

// Runs `body` in a forked copy of this process, which may then close its
// standard streams, lower its limits or change its signal handling freely.
// Gives what the body reported, or why the process did not finish.
inline std::string run_in_own_process(const std::function<void(CaseReport&)>& body, int timeout_s = 10) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return "pipe2 failed";
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(report[0]);
        alarm(static_cast<unsigned>(timeout_s));  // a case that hangs ends with SIGALRM
        CaseReport r;
        try {
            body(r);
        } catch (const std::exception& e) {
            r.check(false, e.what());
        }
        write_all(report[1], r.text());
        end_case_process();
    }
    close(report[1]);
    std::string text = read_all(report[0]);
    close(report[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        text += "case process ended with status " + std::to_string(status) + "\n";
    return text;
}

}  // namespace testing_support

#endif
