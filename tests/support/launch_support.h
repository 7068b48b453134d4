// SPDX-License-Identifier: MIT
// Helpers for the tests that start programs: the probe on PATH, pipes and
// captured streams that undo themselves, and views of this process's
// children and of what a probe reported.
#ifndef SYSSPAWN_TEST_LAUNCH_SUPPORT_H
#define SYSSPAWN_TEST_LAUNCH_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "sysspawn.h"

extern char** environ;

namespace testing_support {

// CLOCK_MONOTONIC in ns, the clock the library's deadlines and stamps use.
inline int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// The probe's folder goes first on PATH before any test runs, so command
// texts name it as plain "probe" and the library's PATH search finds it.
inline const bool probe_on_path = [] {
    std::string path = SYSSPAWN_PROBE_DIR;
    if (const char* old = getenv("PATH")) path += std::string(":") + old;
    setenv("PATH", path.c_str(), 1);
    return true;
}();

// A pipe pair as the launcher takes it; ends still open are closed at the end.
// Made without O_CLOEXEC by default, as a careless caller would make it, so
// the child holds whatever the library does not close for it.
class Pipe {
public:
    explicit Pipe(int flags = 0) {
        if (pipe2(fd, flags) != 0) fd[0] = fd[1] = -1;
    }
    ~Pipe() {
        close_end(0);
        close_end(1);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void close_end(int end) {
        if (fd[end] >= 0) close(fd[end]);
        fd[end] = -1;
    }
    int fd[2];
};

// What readlink shows for one of this process's descriptors, e.g. "pipe:[123]".
inline std::string fd_target(int fd) {
    char path[64];
    char target[4096];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(path, target, sizeof target - 1);
    return len < 0 ? std::string() : std::string(target, static_cast<size_t>(len));
}

// One line of `probe fds`.
struct ChildFd {
    int fd;
    std::string target;  // readlink of /proc/self/fd/N in the child
    std::string access;  // "r", "w" or "rw"
};

inline std::vector<ChildFd> parse_fds(const std::string& text) {
    std::vector<ChildFd> fds;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        size_t first = line.find(' ');
        size_t last = line.rfind(' ');
        if (first != std::string::npos && last > first)
            fds.push_back({std::atoi(line.c_str()), line.substr(first + 1, last - first - 1), line.substr(last + 1)});
        pos = eol + 1;
    }
    return fds;
}

// The line `probe fds` would print for this process's descriptor fd.
inline std::string fd_line(int fd) {
    int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
    const char* access = mode == O_RDONLY ? "r" : mode == O_WRONLY ? "w" : "rw";
    return std::to_string(fd) + " " + fd_target(fd) + " " + access + "\n";
}

// The lines of a `probe fds` listing for descriptors 0, 1 and 2, in that
// order, so a test compares the child's standard streams in one go.
inline std::string standard_fds(const std::string& listing) {
    std::string out;
    for (int fd = 0; fd <= 2; ++fd)
        for (const ChildFd& f : parse_fds(listing))
            if (f.fd == fd) out += std::to_string(fd) + " " + f.target + " " + f.access + "\n";
    return out;
}

inline const ChildFd* find_fd(const std::vector<ChildFd>& fds, int fd) {
    for (const ChildFd& f : fds)
        if (f.fd == fd) return &f;
    return nullptr;
}

// Where a child may hold the pipes handed to a launch: pipe_in's read end as
// fd 0 and pipe_out's write end as fd 1, plus the caller's own numbers for
// those two ends where the caller left them inheritable. Any other copy, such
// as a temporary one made without close-on-exec, keeps the pipe open in every
// program the child starts, and the caller never sees end of file. Made
// before the launch, from the caller's pipes (either may be null).
class PipePlacement {
public:
    PipePlacement(const int* pipe_in, const int* pipe_out)
        : in_(pipe_in ? fd_target(pipe_in[0]) : ""), out_(pipe_out ? fd_target(pipe_out[1]) : ""),
          in_own_(pipe_in ? inheritable(pipe_in[0]) : -1), out_own_(pipe_out ? inheritable(pipe_out[1]) : -1) {}

    // What is wrong with a child's descriptors, one clause each; empty if nothing.
    std::string faults(const std::vector<ChildFd>& fds) const {
        std::string text;
        bool has_in = false, has_out = false;
        for (const ChildFd& f : fds) {
            std::string where = "child fd " + std::to_string(f.fd) + " (" + f.access + ") ";
            if (!in_.empty() && f.target == in_) {
                bool placed = f.access == "r" && (f.fd == 0 || f.fd == in_own_);
                has_in = has_in || (f.fd == 0 && f.access == "r");
                if (!placed) text += where + "is on pipe_in; ";
            }
            if (!out_.empty() && f.target == out_) {
                bool placed = f.access == "w" && (f.fd == 1 || f.fd == out_own_);
                has_out = has_out || (f.fd == 1 && f.access == "w");
                if (!placed) text += where + "is on pipe_out; ";
            }
        }
        if (!in_.empty() && !has_in) text += "fd 0 is not pipe_in's read end; ";
        if (!out_.empty() && !has_out) text += "fd 1 is not pipe_out's write end; ";
        return text;
    }

private:
    static int inheritable(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) ? -1 : fd; }

    std::string in_, out_;  // "pipe:[inode]", empty for a pipe not handed over
    int in_own_, out_own_;  // the caller's number for the end, -1 if close-on-exec
};

// argv as posix_spawnp takes it: pointers into the strings, then a null.
inline std::vector<char*> argv_pointers(std::vector<std::string>& argv) {
    std::vector<char*> ptrs;
    for (std::string& a : argv) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    return ptrs;
}

// The error number posix_spawnp itself gives for starting `argv` here, with
// stdout and stderr on `logfile` opened as the launchers open it, so tests
// compare with it instead of assuming one. 0 where the start is not refused
// but the child exits 127 instead: valgrind's emulated vfork loses the error.
inline int spawn_error(std::vector<std::string> argv, const char* logfile = nullptr) {
    std::vector<char*> ptrs = argv_pointers(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (logfile) {
        posix_spawn_file_actions_addopen(&actions, 1, logfile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid;
    int err = posix_spawnp(&pid, ptrs[0], &actions, nullptr, ptrs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err == 0) waitpid(pid, nullptr, 0);
    return err;
}

// For what posix_spawnp cannot show: under valgrind the heap is not malloc's
// (mallinfo2 reads 0), a lowered descriptor limit binds this process only,
// not its children, and every launch costs many times more.
inline bool running_under_valgrind() {
    const char* preload = getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "vgpreload");
}

// Whether this process's launches start through clone rather than clone3:
// forced by SYSSPAWN_START=fallback, or clone3 refused (valgrind answers ENOSYS).
inline bool start_falls_back() {
    const char* how = getenv("SYSSPAWN_START");
    return (how && std::strcmp(how, "fallback") == 0) || running_under_valgrind();
}

// ThreadSanitizer installs every signal action with a full mask, whatever
// mask the caller gave, so the kernel shows that one.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SYSSPAWN_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(SYSSPAWN_TEST_TSAN)
constexpr bool under_thread_sanitizer = true;
#else
constexpr bool under_thread_sanitizer = false;
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SYSSPAWN_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(SYSSPAWN_TEST_ASAN)
constexpr bool under_address_sanitizer = true;
#else
constexpr bool under_address_sanitizer = false;
#endif

// A child of this process and its state letter from /proc (R, S, Z, ...).
struct Child {
    pid_t pid;
    char state;
};

inline std::vector<Child> children_of_self() {
    std::vector<Child> children;
    DIR* proc = opendir("/proc");
    if (!proc) return children;
    pid_t self = getpid();
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string stat = read_file(std::string("/proc/") + entry->d_name + "/stat");
        size_t paren = stat.rfind(')');  // the command name may hold blanks and parentheses
        if (paren == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
            children.push_back({static_cast<pid_t>(std::atol(entry->d_name)), state});
    }
    closedir(proc);
    return children;
}

// Polls until this process has no child left (reaped by anyone), at most
// `ms` milliseconds; true if none is left.
inline bool no_children_within(int ms) {
    for (int waited = 0;; waited += 10) {
        if (children_of_self().empty()) return true;
        if (waited >= ms) return false;
        usleep(10000);
    }
}

// Waits for every child of this process; the test's own clean-up after
// non-blocking launches.
inline void reap_children() {
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {}
}

// The launchers behind one call, for the behaviour they share. A started
// non-blocking launch is followed by a wait for its child, by the pid the
// launcher handed back where it does, so the status compares with the
// blocking one's.
struct Launcher {
    enum Kind { blocking, non_blocking, non_blocking_pid };
    const char* procName;
    Kind kind;
    const char* name;  // in the test's name

    int launch(const char* command, const char* logfile, int* status) const {
        if (kind == blocking) return SYS_spawn_process(command, logfile, status);
        char log[4096] = {};  // a writable copy on the stack: heap checks around a launch see only the library
        if (logfile) std::snprintf(log, sizeof log, "%s", logfile);
        const pid_t unset = -12345;
        pid_t pid = unset;
        int rc = kind == non_blocking
                     ? SYS_spawn_process_non_block(command, logfile ? log : nullptr, nullptr, nullptr)
                     : SYS_spawn_process_non_block_pid(command, logfile, nullptr, nullptr, &pid);
        if (kind == non_blocking_pid) {
            if (rc != 0 && pid != unset) ADD_FAILURE() << "a failed launch stored the pid " << pid;
            if (rc == 0 && pid <= 0) ADD_FAILURE() << "a started launch stored no pid";
        }
        int w_status = 0;
        if (rc == 0 && waitpid(kind == non_blocking ? -1 : pid, &w_status, 0) > 0 && status)
            *status = WIFEXITED(w_status) ? WEXITSTATUS(w_status) : WTERMSIG(w_status);
        return rc;
    }
};

// Names a parameterised test's launcher in gtest's output.
inline void PrintTo(const Launcher& launcher, std::ostream* os) { *os << launcher.procName; }

inline const Launcher blocking_launcher{"SYS_spawn_process", Launcher::blocking, "Blocking"};
inline const Launcher non_blocking_launcher{"SYS_spawn_process_non_block", Launcher::non_blocking, "NonBlocking"};
inline const Launcher non_blocking_pid_launcher{"SYS_spawn_process_non_block_pid", Launcher::non_blocking_pid,
                                                "NonBlockingPid"};

// What a program run to its end left behind.
struct Ran {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs argv with stdout and stderr each read into a string; stdin is /dev/null.
inline Ran run_program(std::vector<std::string> argv) {
    Ran ran;
    std::vector<char*> ptrs = argv_pointers(argv);
    FdCapture out(1);
    FdCapture err(2);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, ptrs[0], &actions, nullptr, ptrs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return ran;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ran.out = out.text();
    ran.err = err.text();
    return ran;
}

// Processes of group `pgid`, or the process `pgid` itself, that have not ended.
inline std::vector<pid_t> live_in_group(pid_t pgid) {
    std::vector<pid_t> live;
    DIR* proc = opendir("/proc");
    if (!proc) return live;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string stat = read_file(std::string("/proc/") + entry->d_name + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (std::sscanf(stat.c_str() + paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 && state != 'Z' &&
            (pgrp == pgid || pid == pgid))
            live.push_back(pid);
    }
    closedir(proc);
    return live;
}

// None left within `ms` milliseconds: a SIGKILL takes effect a moment after it is
// sent, and an orphan's reaping takes a moment more.
inline bool group_gone_within(pid_t pgid, int ms) {
    for (int waited = 0; !live_in_group(pgid).empty(); waited += 10) {
        if (waited >= ms) return false;
        usleep(10000);
    }
    return true;
}

}  // namespace testing_support

#endif
