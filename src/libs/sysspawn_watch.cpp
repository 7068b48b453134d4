// SPDX-License-Identifier: MIT
// sysspawn-watch: the watcher a process of the library's callers starts for
// its end_with_caller jobs. It learns of each job over the socket at fd 3
// and, once the caller's end is closed (it died, or exec'd), reads what is
// still queued, ends every job it was told of and not told to forget, and exits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "watch_message.h"

namespace {

using sysspawn_detail::WatchKind;
using sysspawn_detail::WatchMessage;
using sysspawn_detail::WatchOp;

constexpr int kSocket = sysspawn_detail::kWatchSocketFd;
constexpr int kMaxFds = 4;  // a message carries one; more is no caller's and is closed

int pidfd_signal(int pidfd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Reaped (a pidfd of an exited process that is no zombie any more); a zombie still counts.
bool leader_reaped(int pidfd) { return pidfd_signal(pidfd, 0) < 0 && errno == ESRCH; }

// The kernel hands out no number still used as a group's id, so once the
// leader is reaped the id is its own group's only while no process has it as a pid.
bool group_is_ours(int pidfd, pid_t pgid) {
    if (!leader_reaped(pidfd)) return true;
    return kill(pgid, 0) < 0 && errno == ESRCH;
}

struct Entry {
    WatchKind kind;
    int fd;
};

class Table {
public:
    void add(WatchKind kind, int64_t key, int fd) {
        Map& map = map_of(kind);
        if (map.size() >= prune_at_) prune(map);
        map.emplace(key, Entry{kind, fd});
    }

    void remove(WatchKind kind, int64_t key) {
        Map& map = map_of(kind);
        auto range = map.equal_range(key);
        for (auto it = range.first; it != range.second; ++it) close(it->second.fd);
        map.erase(range.first, range.second);
    }

    // A group before its leader: with the caller gone the leader's zombie is reaped at once.
    void end_all() {
        for (auto& [key, entry] : processes_) {
            const pid_t id = static_cast<pid_t>(key);
            if (entry.kind == WatchKind::group && group_is_ours(entry.fd, id)) kill(-id, SIGKILL);
            pidfd_signal(entry.fd, SIGKILL);
        }
        for (auto& [key, entry] : cgroups_)
            while (write(entry.fd, "1", 1) < 0 && errno == EINTR) {
            }
    }

private:
    using Map = std::unordered_multimap<int64_t, Entry>;
    Map& map_of(WatchKind kind) { return kind == WatchKind::cgroup ? cgroups_ : processes_; }

    // Jobs that their caller reaped without us (its own waitpid, SIGCHLD
    // ignored) would pile up: those with nothing left to end go.
    void prune(Map& map) {
        for (auto it = map.begin(); it != map.end();) {
            const Entry& e = it->second;
            const bool gone = e.kind != WatchKind::cgroup && leader_reaped(e.fd) &&
                              (e.kind == WatchKind::pid || (kill(static_cast<pid_t>(-it->first), 0) < 0 && errno == ESRCH));
            if (gone) {
                close(e.fd);
                it = map.erase(it);
            } else {
                ++it;
            }
        }
        prune_at_ = map.size() * 2 > 64 ? map.size() * 2 : 64;
    }

    Map processes_, cgroups_;
    size_t prune_at_ = 64;
};

enum class Got { message, nothing, end };

// One message, nothing queued, or the end of the caller's end (or a socket that failed).
Got receive(Table& table) {
    WatchMessage message{};
    iovec iov{&message, sizeof message};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(kMaxFds * sizeof(int))];
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = recvmsg(kSocket, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    if (n < 0 && errno == EAGAIN) return Got::nothing;
    if (n <= 0) return Got::end;
    int fds[kMaxFds];
    int count = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t bytes = c->cmsg_len - CMSG_LEN(0);
        for (size_t at = 0; at + sizeof(int) <= bytes && count < kMaxFds; at += sizeof(int))
            std::memcpy(&fds[count++], CMSG_DATA(c) + at, sizeof(int));
    }
    const bool whole = n == static_cast<ssize_t>(sizeof message) && !(header.msg_flags & MSG_TRUNC);
    if (whole && message.op == WatchOp::add && count == 1) {
        table.add(message.kind, message.key, fds[0]);
        return Got::message;
    }
    if (whole && message.op == WatchOp::remove) table.remove(message.kind, message.key);
    for (int i = 0; i < count; ++i) close(fds[i]);
    return Got::message;
}

// Reads all that comes until the end. A busy caller's messages are read in
// batches a millisecond apart, not one wake-up at each: a watcher woken by a
// child's send would take the processor from it before its execve.
void serve(Table& table) {
    for (;;) {
        Got got;
        bool any = false;
        while ((got = receive(table)) == Got::message) any = true;
        if (got == Got::end) return;
        if (any) {
            timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
            continue;
        }
        pollfd wait{kSocket, POLLIN, 0};
        while (poll(&wait, 1, -1) < 0 && errno == EINTR) {
        }
    }
}

// Nothing of the caller's is kept: not its folder, its streams, its group or its session.
void leave_caller() {
    setsid();
    if (chdir("/") != 0) {
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2 && null >= 0; ++fd) dup2(null, fd);
    if (null > 2) close(null);
    // One descriptor a job: as many as we may have.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int type = 0;
    socklen_t size = sizeof type;
    if (argc < 2 || std::strcmp(argv[1], "3") != 0 || getsockopt(kSocket, SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
        type != SOCK_SEQPACKET) {
        std::fprintf(stderr, "sysspawn-watch: ERROR: this program is started by the sysspawn library, with its socket\n");
        return 2;
    }
    leave_caller();  // every signal stays blocked, as the library started us
    Table table;
    serve(table);
    table.end_all();
    return 0;
}
