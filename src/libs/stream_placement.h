// SPDX-License-Identifier: MIT
// Where a launch puts the child's standard streams, in an order that keeps
// every pipe end it needs, for either start path: posix_spawn's file actions
// or the library's own child plan. Internal: not installed.
#ifndef SYSSPAWN_STREAM_PLACEMENT_H
#define SYSSPAWN_STREAM_PLACEMENT_H

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "report.h"
#include "spawn_common.h"

namespace sysspawn_detail {

// A close-on-exec copy of a descriptor, made in the caller and closed again
// before the launch returns.
class TempFd {
public:
    TempFd() = default;
    ~TempFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    TempFd(const TempFd&) = delete;
    TempFd& operator=(const TempFd&) = delete;

    int dup_above_stdio(int fd) {
        fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        return fd_;
    }

private:
    int fd_ = -1;
};

// Which of the child's fds 0, 1 and 2 the redirections replace.
struct Targets {
    bool in, out, err;
    bool replaced(int fd) const { return (fd == 0 && in) || (fd == 1 && out) || (fd == 2 && err); }
};

// Puts `pipe[end]` on `target` in the child and closes the pipe's other end
// there. A source that an earlier placement replaced is copied first, or that
// dup2 would clobber it before it is used; a replaced other end is not closed,
// as that would undo the placement. Sink: dup2(r, fd, target), close(r, fd)
// and open_null(r, target), each 0 or -1 after the message.
template <typename Sink>
int place_pipe(Reporter& r, Sink& sink, const int* pipe, int end, int target, const Targets& targets, TempFd& saved) {
    int source = pipe[end];
    if (source < target && targets.replaced(source)) {
        source = saved.dup_above_stdio(source);
        if (source < 0) return r.call_failed("fcntl F_DUPFD_CLOEXEC", errno);
    }
    if (sink.dup2(r, source, target) != 0) return -1;
    int other = pipe[1 - end];
    if (!targets.replaced(other) && sink.close(r, other) != 0) return -1;
    return 0;
}

// The child gets its streams in the order 0, 1, 2 and holds no other end of
// the pipes, even when the caller's closed standard streams gave the pipe ends
// the numbers 0 to 2. Everything but the 1.x `logfile`.
template <typename Sink>
int place_streams(Reporter& r, Sink& sink, const Redirect& redirect, TempFd saved[2]) {
    const bool log = redirect.log_fd >= 0;
    const Targets targets{redirect.pipe_in || redirect.null_stdin || redirect.in_fd >= 0, redirect.pipe_out || log,
                          redirect.pipe_err || log || redirect.err_to_out};
    if (redirect.pipe_in) {
        if (place_pipe(r, sink, redirect.pipe_in, 0, 0, targets, saved[0]) != 0) return -1;
    } else if (redirect.null_stdin) {
        if (sink.open_null(r, 0) != 0) return -1;
    } else if (redirect.in_fd >= 0 && sink.dup2(r, redirect.in_fd, 0) != 0) {
        return -1;
    }
    if (redirect.pipe_out) {
        if (place_pipe(r, sink, redirect.pipe_out, 1, 1, targets, saved[0]) != 0) return -1;
    } else if (log && sink.dup2(r, redirect.log_fd, 1) != 0) {
        return -1;
    }
    if (redirect.pipe_err) {
        if (place_pipe(r, sink, redirect.pipe_err, 1, 2, targets, saved[1]) != 0) return -1;
    } else if (redirect.err_to_out) {
        if (sink.dup2(r, 1, 2) != 0) return -1;
    } else if (log && sink.dup2(r, redirect.log_fd, 2) != 0) {
        return -1;
    }
    return 0;
}

}  // namespace sysspawn_detail

#endif
