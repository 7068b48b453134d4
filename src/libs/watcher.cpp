// SPDX-License-Identifier: MIT
#include "watcher.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "child_plan.h"
#include "child_start.h"

namespace sysspawn_detail {
namespace {

// Found while the library loads, where a relative name of it still means
// what the loader meant.
std::string find_watcher() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&watcher_socket), &info) == 0 || !info.dli_fname) return {};
    std::string library = info.dli_fname;
    if (library.empty() || library[0] != '/') {
        char* full = realpath(library.c_str(), nullptr);
        if (!full) return {};
        library = full;
        std::free(full);
    }
    return library.substr(0, library.rfind('/') + 1) + "sysspawn/sysspawn-watch";
}
const std::string g_path = find_watcher();

// The process the socket's watcher watches: a fork()ed copy of the caller
// holds the same number but must start its own.
std::mutex g_lock;
std::atomic<pid_t> g_owner{0};
std::atomic<int> g_socket{-1};
ino_t g_inode = 0;  // of our end, so an inherited number is known for ours before it is closed

bool ours_now() {
    pid_t owner = g_owner.load(std::memory_order_acquire);
    return owner != 0 && owner == getpid();
}

// A peer that closed its end shows as a hang-up at once.
bool watcher_alive(int fd) {
    pollfd p{fd, 0, 0};
    int rc;
    while ((rc = poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return rc == 0 || (rc > 0 && !(p.revents & (POLLHUP | POLLERR | POLLNVAL)));
}

// The watcher ends a job by its pidfd: where there are none (before Linux
// 5.3, or under valgrind, which knows no pidfd_open) nothing is started.
int pidfd_problem() {
    static const int problem = [] {
        int fd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
        if (fd < 0) return errno;
        close(fd);
        return 0;
    }();
    return problem;
}

bool same_socket(int fd) {
    struct stat st{};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == g_inode;
}

// 0, or the errno of a send that failed; the caller's errno is kept.
int send_message(const WatchMessage& message, int fd_to_pass) {
    iovec iov{const_cast<WatchMessage*>(&message), sizeof message};
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd_to_pass >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd_to_pass, sizeof fd_to_pass);
    }
    const int saved = errno;
    const int socket = g_socket.load(std::memory_order_acquire);
    ssize_t sent;
    while ((sent = sendmsg(socket, &header, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    const int err = sent < 0 ? errno : 0;
    errno = saved;
    return err;
}

// The watcher's own start: a double start, so it is nobody's child here.
int start_watcher(Reporter& r, int ours, int theirs) {
    if (g_path.empty()) {
        r.error() << "end_with_caller: cannot find the library's own file, beside which its watcher lies\n";
        return r.failed(ENOENT);
    }
    char fd_text[16], owner_text[16];
    std::snprintf(fd_text, sizeof fd_text, "%d", kWatchSocketFd);
    std::snprintf(owner_text, sizeof owner_text, "%d", static_cast<int>(getpid()));
    char* argv[] = {const_cast<char*>(g_path.c_str()), fd_text, owner_text, nullptr};
    char* envp[] = {nullptr};  // none of the caller's preloads or settings
    ChildPlan plan;
    plan.add(ChildStep::dup2, theirs, kWatchSocketFd);
    plan.add(ChildStep::close_from, kWatchSocketFd + 1);
    // Before its execve, so it is out of the caller's session, group and
    // folder by the time this start returns: a kill of the group then misses it.
    plan.add(ChildStep::setsid, -1);
    plan.add(ChildStep::chdir, -1);
    plan.workdir = "/";
    plan.argv = argv;
    plan.envp = envp;
    long child = start_hidden_child(plan);
    if (child < 0) return r.call_failed("clone", static_cast<int>(-child));
    int status = 0;
    while (waitpid(static_cast<pid_t>(child), &status, __WCLONE) < 0 && errno == EINTR) {
    }
    if (plan.failed != ChildFailure::none) {
        r.error() << "end_with_caller: cannot start the library's watcher '" << g_path.c_str()
                  << "': " << failure_call(plan.failed) << ": " << error_text(plan.error) << "\n";
        return r.failed(plan.error);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !watcher_alive(ours)) {
        r.error() << "end_with_caller: the library's watcher '" << g_path.c_str() << "' did not start\n";
        return r.failed(ECHILD);
    }
    return 0;
}

// A new socket and watcher; the socket keeps the number an earlier one had,
// so a start in another thread that read it can never name a stranger's.
int replace_watcher(Reporter& r) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return r.call_failed("socketpair", errno);
    int ours = pair[0];
    int old = g_socket.load();
    if (old >= 0) {
        if (dup3(pair[0], old, O_CLOEXEC) < 0) ours = -1;
        else ours = old;
    } else if (pair[0] <= 2) {
        ours = fcntl(pair[0], F_DUPFD_CLOEXEC, 3);  // a caller's closed stdio gave us its number
    }
    const int err = errno;
    if (ours != pair[0]) close(pair[0]);
    if (ours < 0) {
        close(pair[1]);
        return r.call_failed("dup3", err);
    }
    const int rc = start_watcher(r, ours, pair[1]);
    close(pair[1]);
    struct stat st{};
    fstat(ours, &st);
    g_inode = st.st_ino;
    g_socket.store(ours, std::memory_order_release);
    if (rc != 0) return -1;
    g_owner.store(getpid(), std::memory_order_release);
    return 0;
}

}  // namespace

bool has_watcher() { return ours_now(); }

int watcher_socket(Reporter& r) {
    if (int err = pidfd_problem(); err != 0) {
        r.error() << "end_with_caller: pidfd_open: " << error_text(err)
                  << ": the library's watcher ends a job by its pidfd (Linux 5.3)\n";
        return r.failed(err);
    }
    std::lock_guard<std::mutex> hold(g_lock);
    const pid_t self = getpid();
    const int fd = g_socket.load();
    if (fd >= 0 && g_owner.load() == self && watcher_alive(fd)) return fd;
    if (fd >= 0 && g_owner.load() != self) {
        // A fork()ed copy: the parent's end is closed here, so its watcher
        // sees the parent's end and not ours.
        g_owner.store(0);
        if (same_socket(fd)) close(fd);
        g_socket.store(-1);
    }
    g_owner.store(0);
    return replace_watcher(r) == 0 ? g_socket.load() : -1;
}

void prepare_note(WatchNote& note, int socket, bool group) {
    note.message.op = WatchOp::add;
    note.message.kind = group ? WatchKind::group : WatchKind::pid;
    note.iov.iov_base = &note.message;
    note.iov.iov_len = sizeof note.message;
    note.header.msg_iov = &note.iov;
    note.header.msg_iovlen = 1;
    note.header.msg_control = note.control;
    note.header.msg_controllen = sizeof note.control;
    cmsghdr* c = CMSG_FIRSTHDR(&note.header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    note.fd_slot = reinterpret_cast<int*>(CMSG_DATA(c));
    note.socket = socket;
}

void unwatch_process(pid_t pid) {
    if (!ours_now()) return;
    send_message(WatchMessage{WatchOp::remove, WatchKind::pid, pid}, -1);
}

int watch_cgroup(Reporter& r, int kill_fd, int64_t key) {
    if (watcher_socket(r) < 0) return -1;
    if (int err = send_message(WatchMessage{WatchOp::add, WatchKind::cgroup, key}, kill_fd); err != 0) {
        r.error() << "end_with_caller: cannot tell the job's cgroup to the library's watcher: " << error_text(err)
                  << "\n";
        return r.failed(err);
    }
    return 0;
}

void unwatch_cgroup(int64_t key) {
    if (!ours_now()) return;
    send_message(WatchMessage{WatchOp::remove, WatchKind::cgroup, key}, -1);
}

}  // namespace sysspawn_detail
