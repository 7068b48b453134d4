// SPDX-License-Identifier: MIT
// A running child and the one loop that waits on it: its end, its pipes and
// its clocks in one poll. Internal: not installed.
#ifndef SYSSPAWN_JOB_H
#define SYSSPAWN_JOB_H

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "capture.h"
#include "cgroup.h"
#include "group_scan.h"

struct pollfd;

namespace sysspawn_detail {

// Nanoseconds on CLOCK_MONOTONIC.
int64_t monotonic_ns();

// One record per running child, owned by the call that waits for it. Every
// descriptor in it is the job's own and is closed by the time it is reaped.
struct Job {
    enum class State { running, ended, reaped };  // ended: waitable, so its pid and group id are held
    enum class Sent { none, term, kill };

    Job() = default;
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Opens the pidfd and checks that `pid` is a child of ours. 0, or -1
    // with errno (ECHILD: not ours), and the job is then reaped with it.
    int watch(pid_t pid);
    // For a child this call has just started, so ours: only the pidfd is
    // opened. One the system reaps meanwhile shows as ECHILD at the first look.
    void adopt(pid_t pid);
    bool done() const { return state == State::reaped; }

    // The child.
    pid_t pid = 0;
    int pidfd = -1;          // -1 where the kernel has none: then waitid looks
    bool group = false;      // it leads its group: signals go to the group
    Cgroup cgroup;           // made: the job is every process in it, and signals go to them all
    bool end_group = false;  // what is left of the group is ended when it ends
    // Its streams: our non-blocking ends, -1 once at end of file, abandoned or closed.
    int out_fd = -1, err_fd = -1, in_fd = -1;
    Capture out, err;
    StreamFilter* err_filter = nullptr;  // reads err_fd in place of `err`: the launch's, which outlives the job
    const unsigned char* input = nullptr;
    size_t input_size = 0, input_written = 0;
    int in_left = -1;  // a read end of the input pipe once all of it went in, to count what the child leaves unread
    // A remote shell's stdin: in_fd stays open once all input went in, until
    // the child ends, since its end of file tells the remote side the connection is gone.
    bool hold_input = false;
    int relay_fd = -1;                 // ours: read as it becomes readable, framed onto in_fd once `input` went in
    unsigned char* relay_frame = nullptr;  // the frame being written; owned
    uint64_t input_key = 0;            // in_fd's and relay_fd's data in poll_set
    uint64_t err_key = 0, sink_key = 0;  // err_fd's and the err_filter's sink's data in poll_set
    bool err_in_set = false;
    int sink_in_set = -1;  // the sink's descriptor while poll_set holds it
    // Its settings, in nanoseconds.
    int64_t kill_after = 0;
    int64_t drain = 0;  // below 0: no wait for end of file once it ended
    // Its clocks: CLOCK_MONOTONIC nanoseconds, 0 when not set.
    int64_t deadline = 0;
    int64_t kill_at = 0;
    int64_t drain_until = 0;
    int64_t freeze_until = 0;  // its cgroup is freezing for the SIGTERM, which goes once frozen or at this moment
    int64_t pending_grace = 0;  // the grace that SIGTERM starts
    int64_t started = 0;    // when it was started; 0: not known
    int64_t reaped_at = 0;  // when it was reaped
    rusage usage{};         // the kernel's count for it, from its reap
    uint64_t scan_ticket = 0;  // the pass over /proc that tells whether its group is empty; 0: not asked
    // Its state.
    State state = State::running;
    Sent sent = Sent::none;
    bool maybe_ended = true;  // look at the child: the pidfd said so, or nothing can
    bool no_nap = false;      // no pidfd, but its caller looks at it when a watched job ends: no look every 10 ms
    bool group_done = false;  // nothing of the group is alive, or nothing was owed: the drain runs
    bool timed_out = false;
    bool stopped = false;  // ended by its caller's stop: a deadline's signals, but not timed out
    bool pipes_abandoned = false;
    bool signals_partial = false;  // the cgroup did not freeze in time for a signal to all of it
    CgroupUsage cgroup_usage;      // read before the folder was removed
    int w_status = 0;
    int error = 0;  // the errno of a wait that failed (ECHILD: the system reaped it)
    bool hold = false;  // left ended, all else done, for reap_if_ready: one reap per call of a caller's
    // An epoll set that holds its descriptors: each leaves it before it is
    // closed, as a copy in a child of another thread would keep it there.
    int poll_set = -1;
    bool watched = false;  // told to the caller's watcher, which forgets it before the reap

    // In poll_set, in_fd while input is due, else relay_fd while it is open, under input_key.
    void poll_input();
    // In poll_set, err_fd unless its filter is full, and the filter's sink while bytes wait for it.
    void poll_err();
    // Closes one of its descriptors, taking it out of poll_set first.
    void close_fd(int& fd);
};

// Which of a job's descriptors is ready.
enum class Ready { child, input, out, err, cgroup, sink };  // sink: the err_filter's, which takes bytes again

// What one ready descriptor asks: a look at the child, a write, a read.
void serve(Job& j, Ready what);
// Everything due for `j` by `now`: a look where its end may have come, the
// deadline's signals, the group (its questions to `scan`, which the waiting
// call owns), the drain, and the reap once it is done.
void act(Job& j, int64_t now, GroupScan& scan);
// Its leader ended and the rest of its group is being ended: it waits for
// the signals' clocks or for an answer of the scan.
inline bool ending_group(const Job& j) { return j.state == Job::State::ended && !j.group_done; }
// The nearest moment something is due for `j`, or INT64_MAX.
int64_t next_clock(const Job& j, int64_t now);
// A freeze of j's cgroup for its SIGTERM that has not held yet is given up:
// what is listed now gets the signals and the cgroup thaws. For a caller
// that leaves the loop with the job still running.
void settle(Job& j);
// Ends a running job early, as its deadline would (SIGTERM and SIGCONT, to
// its group where it leads one), SIGKILL `grace` after the SIGTERM; not timed out.
void stop(Job& j, int64_t grace);

// How long one slice of a pass over /proc may hold the loop.
constexpr int64_t kScanSlice = 1000000;

// Descriptors a caller polls beside the jobs' own, in the same poll: their
// revents are written back (all POLLIN after a failed poll).
struct PollAlso {
    pollfd* fds = nullptr;
    size_t count = 0;
    bool interrupted = false;  // set when a signal handler cut the poll short (EINTR)
};

// One poll over every live descriptor of the jobs not yet reaped (and of
// `also`), its timeout the nearest of their clocks, the scan's and `until`
// (0: none); then a slice of the scan, and for each job what is readable is
// read, what fits is written, and every clock that passed is acted on, a done
// job reaped. `scan` has room for every group of `jobs`. Interrupted polls
// return early; a failed one becomes a nap of at most 10 ms. Returns how many
// are reaped.
size_t step(Job* jobs, size_t n, int64_t until, GroupScan& scan, PollAlso* also = nullptr);

// A held job that step() left with nothing but the reap to do.
inline bool ready_to_reap(const Job& j) {
    return j.state == Job::State::ended && j.group_done && j.out_fd < 0 && j.err_fd < 0 &&
           (!j.err_filter || j.err_filter->sink_fd() < 0);
}
// For a held job that step() left with nothing but the reap to do: reaps it.
// True if it is reaped now.
bool reap_if_ready(Job& job);

}  // namespace sysspawn_detail

#endif
