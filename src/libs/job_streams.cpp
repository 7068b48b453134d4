// SPDX-License-Identifier: MIT
#include "job_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace sysspawn_detail {
namespace {

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Close-on-exec, so children that other threads start meanwhile hold no end;
// our end non-blocking, so the one loop never stalls on it.
int make_pipe(Reporter& r, int fds[2], int our_end) {
    if (pipe2(fds, O_CLOEXEC) != 0) return r.call_failed("pipe2", errno);
    fcntl(fds[our_end], F_SETFL, fcntl(fds[our_end], F_GETFL) | O_NONBLOCK);
    return 0;
}

// Opened here, not in the child, so a missing file has its own message; a
// folder opens read-only, so it is refused here before the child fails its reads.
int open_stdin_file(Reporter& r, const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        fd = -1;
        errno = EISDIR;
    }
    if (fd < 0) {
        int err = errno;
        r.error() << "cannot open stdin_file '" << path << "': " << error_text(err) << "\n";
        return r.failed(err);
    }
    if (fd > 2) return fd;
    // A caller's closed standard stream gave it a number the placements replace.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    close(fd);
    return high >= 0 ? high : r.call_failed("fcntl F_DUPFD_CLOEXEC", err);
}

}  // namespace

JobStreams::~JobStreams() {
    for (int* pair : {in_, out_, err_}) {
        close_fd(pair[0]);
        close_fd(pair[1]);
    }
    close_fd(file_);
    close_fd(relay_);
}

int JobStreams::open_relay(Reporter& r, const char* file, int pipe_fd) {
    if (file) return (relay_ = open_stdin_file(r, file)) < 0 ? -1 : 0;
    if (pipe_fd < 0) return 0;
    // A copy of our own: closing it never closes the caller's, whose flags stay as they are.
    if ((relay_ = fcntl(pipe_fd, F_DUPFD_CLOEXEC, 3)) < 0) return r.call_failed("fcntl F_DUPFD_CLOEXEC", errno);
    return 0;
}

int JobStreams::open(Reporter& r, const SYS_spawn_options& o) {
    if (o.stdin_file && (file_ = open_stdin_file(r, o.stdin_file)) < 0) return -1;
    if (o.input && make_pipe(r, in_, 1) != 0) return -1;
    if (o.capture_out && make_pipe(r, out_, 0) != 0) return -1;
    if (o.capture_err && make_pipe(r, err_, 0) != 0) return -1;
    merge_ = o.merge_err != 0;
    return 0;
}

void JobStreams::place(Redirect& redirect) const {
    if (in_[0] >= 0) redirect.pipe_in = in_;
    if (file_ >= 0) redirect.in_fd = file_;
    if (out_[0] >= 0) redirect.pipe_out = out_;
    if (err_[0] >= 0) redirect.pipe_err = err_;
    redirect.err_to_out = merge_;
}

void JobStreams::hand_over(Job& job) {
    close_fd(in_[0]);
    close_fd(out_[1]);
    close_fd(err_[1]);
    close_fd(file_);
    job.in_fd = in_[1];
    job.out_fd = out_[0];
    job.err_fd = err_[0];
    job.relay_fd = relay_;
    in_[1] = out_[0] = err_[0] = relay_ = -1;
}

}  // namespace sysspawn_detail
