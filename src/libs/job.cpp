// SPDX-License-Identifier: MIT
#include "job.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "child_reap.h"
#include "group_scan.h"
#include "watcher.h"

namespace sysspawn_detail {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kNap = 10 * kMs;     // the longest look-free wait without a pidfd or a poll
constexpr size_t kStackJobs = 4;
constexpr int64_t kFreezeWait = 250 * kMs;  // a cgroup not frozen by then gets its SIGTERM as it is
constexpr size_t kFrameHead = 8;             // "65536\n" and room
constexpr size_t kFrameBody = 64 * 1024;     // the remote wrapper's frames: see remote_launch.h
constexpr size_t kFrameRoom = kFrameHead + kFrameBody;

// Through the pidfd where there is one, so the signal cannot reach a process
// that took over the pid of a child the system reaped. A group is signalled
// only while its leader is unreaped, so its id cannot belong to another group.
void signal_job(const Job& j, int sig) {
    if (j.cgroup.made() && sig == SIGKILL) return j.cgroup.kill();
#ifdef SYS_pidfd_send_signal
    if (!j.group && j.pidfd >= 0 && (syscall(SYS_pidfd_send_signal, j.pidfd, sig, nullptr, 0) == 0 || errno != ENOSYS))
        return;
#endif
    kill(j.group ? -j.pid : j.pid, sig);
}

// A stopped child would hold SIGTERM pending until SIGKILL came.
void terminate(Job& j) {
    signal_job(j, SIGTERM);
    signal_job(j, SIGCONT);
}

// The SIGTERM to a frozen cgroup, or one that did not freeze in time: the
// grace counts from here.
void finish_freeze(Job& j) {
    if (!j.cgroup.frozen()) j.signals_partial = true;
    j.cgroup.signal_and_thaw(SIGTERM, SIGCONT);
    j.freeze_until = 0;
    j.kill_at = monotonic_ns() + j.pending_grace;
}

// Writes to a pipe whose reader left raise SIGPIPE in the writing thread. It
// is blocked around the writes and a SIGPIPE they raised taken back, unless
// one was pending before; the caller's mask is put back as it was.
class PipeSignalGuard {
public:
    PipeSignalGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~PipeSignalGuard() {
        if (raised_ && !was_pending_) {
            timespec now{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    PipeSignalGuard(const PipeSignalGuard&) = delete;
    PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;
    void raised() { raised_ = true; }

private:
    sigset_t pipe_, old_;
    bool was_pending_ = false;
    bool raised_ = false;
};

// What the input pipe still holds was not taken; FIONREAD answers on either end of a pipe.
void count_untaken(Job& j, int fd) {
    int left = 0;
    if (fd >= 0 && ioctl(fd, FIONREAD, &left) == 0 && left > 0)
        j.input_written -= std::min(static_cast<size_t>(left), j.input_written);
}

// A read end of our own, opened anew through /proc, keeps the pipe's count
// readable once our write end is closed; the child still sees end of file.
int reader_of(int write_end) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", write_end);
    return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// The next frame from relay_fd once it is readable: its bytes, or the last
// frame at its end. False while it has nothing to read.
bool refill(Job& j) {
    pollfd p{j.relay_fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (!j.relay_frame && !(j.relay_frame = static_cast<unsigned char*>(std::malloc(kFrameRoom)))) return false;
    char* body = reinterpret_cast<char*>(j.relay_frame) + kFrameHead;
    ssize_t n;
    while ((n = read(j.relay_fd, body, kFrameBody)) < 0 && errno == EINTR) {
    }
    if (n < 0 && errno == EAGAIN) return false;
    if (n <= 0) j.close_fd(j.relay_fd);  // its end, or a source that cannot be read: the input ends there
    char head[kFrameHead + 1];
    int head_size = std::snprintf(head, sizeof head, "%zd\n", n > 0 ? n : 0);
    unsigned char* start = j.relay_frame + kFrameHead - head_size;
    std::memcpy(start, head, static_cast<size_t>(head_size));
    j.input = start;
    j.input_size = static_cast<size_t>(head_size) + static_cast<size_t>(n > 0 ? n : 0);
    j.input_written = 0;
    j.poll_input();
    return true;
}

// A reader that stopped (EPIPE) or ended takes no more: that is no error.
void feed(Job& j) {
    if (j.in_fd < 0) return;
    PipeSignalGuard guard;
    for (;;) {
        while (j.in_fd >= 0 && j.input_written < j.input_size) {
            ssize_t n = write(j.in_fd, j.input + j.input_written, j.input_size - j.input_written);
            if (n > 0) {
                j.input_written += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            if (n < 0 && errno == EPIPE) guard.raised();
            j.close_fd(j.relay_fd);
            break;
        }
        if (j.input_written < j.input_size || j.relay_fd < 0) break;
        if (!refill(j)) return j.poll_input();
    }
    if (j.hold_input && j.input_written == j.input_size) return j.poll_input();
    if (j.input_written == j.input_size && j.input_size != 0) j.in_left = reader_of(j.in_fd);
    else count_untaken(j, j.in_fd);
    j.close_fd(j.in_fd);
}

// The child ended: what it left in the input pipe is taken back from the count.
void close_input(Job& j) {
    j.close_fd(j.relay_fd);
    count_untaken(j, j.in_fd);
    j.close_fd(j.in_fd);
    count_untaken(j, j.in_left);
    j.close_fd(j.in_left);
}

// The err stream goes through the job's filter where it has one.
ssize_t read_stream(Job& j, Capture& capture, int fd) {
    if (&capture != &j.err || !j.err_filter) return capture.read_from(fd);
    PipeSignalGuard guard;  // the filter may write to a caller's pipe whose reader left
    ssize_t n = j.err_filter->read_from(fd);
    int err = errno;
    if (j.err_filter->reader_left()) guard.raised();
    errno = err;
    return n;
}

// What a filter held back goes on once its stream ended.
void close_stream(Job& j, int& fd) {
    if (&fd == &j.err_fd && j.err_filter && fd >= 0) {
        PipeSignalGuard guard;
        j.err_filter->end();
        if (j.err_filter->reader_left()) guard.raised();
    }
    j.close_fd(fd);
}

// What the err filter's sink takes now.
void relay(Job& j) {
    PipeSignalGuard guard;
    j.err_filter->flush();
    if (j.err_filter->reader_left()) guard.raised();
}

// The drain is over: what the err filter's sink does not take at once is lost, and said so.
void give_up(Job& j) {
    if (!j.err_filter) return;
    PipeSignalGuard guard;
    if (j.err_filter->give_up() > 0) j.pipes_abandoned = true;
    if (j.err_filter->reader_left()) guard.raised();
}

// Reads until the pipe is empty or at its end: at most `reads` times, so a
// writer that never pauses cannot keep the loop here.
void drink(Job& j, Capture& capture, int& fd, int reads) {
    while (fd >= 0 && reads-- > 0) {
        ssize_t n = read_stream(j, capture, fd);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        close_stream(j, fd);  // end of file, or a pipe that cannot be read any more
    }
}

// What is in the pipe now (FIONREAD's count) is kept, and one read more
// tells end of file from a holder; a writer still at work cannot keep the
// loop here. Whoever still holds the other end is left.
void abandon(Job& j, Capture& capture, int& fd) {
    if (fd < 0) return;
    int queued = 0;
    size_t left = ioctl(fd, FIONREAD, &queued) == 0 && queued > 0 ? static_cast<size_t>(queued) : 0;
    for (;;) {
        ssize_t n = read_stream(j, capture, fd);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (n < 0 && errno != EAGAIN)) return close_stream(j, fd);  // end of file, or a pipe that cannot be read
        if (n < 0 || left == 0) break;
        left -= std::min(static_cast<size_t>(n), left);
    }
    close_stream(j, fd);
    j.pipes_abandoned = true;
}

// Ended, but left waitable; a failed look (ECHILD: the system reaped it) ends
// the job at once, with no signal to a pid that may be another's by now.
void look(Job& j) {
    j.maybe_ended = false;
    siginfo_t info{};
    int rc;
    while ((rc = waitid(P_PID, static_cast<id_t>(j.pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
    }
    if (rc < 0) {
        j.error = errno;
        j.state = Job::State::reaped;
    } else if (info.si_pid == j.pid) {
        j.state = Job::State::ended;
    }
}

void reap(Job& j) {
    if (j.cgroup.made()) {  // the leader's zombie is no longer in it: the folder can go first
        if (j.poll_set >= 0) epoll_ctl(j.poll_set, EPOLL_CTL_DEL, j.cgroup.events(), nullptr);
        j.cgroup_usage = j.cgroup.usage();
        j.cgroup.remove();
    }
    if (j.watched) unwatch_process(j.pid);
    if (int err = reap_child(j.pid, j.pidfd, &j.w_status, &j.usage); err != 0) j.error = err;
    j.reaped_at = monotonic_ns();
    j.state = Job::State::reaped;
}

// SIGTERM with SIGCONT; the grace is counted from the moment they went. A
// cgroup is frozen first, so no process forks or exits between the list and
// the signals; the loop waits for the freeze, as a freeze under load may take
// long, and no other job waits meanwhile.
void begin_grace(Job& j, int64_t grace) {
    j.sent = Job::Sent::term;
    if (j.cgroup.made() && j.cgroup.freeze()) {
        j.pending_grace = grace;
        j.freeze_until = monotonic_ns() + kFreezeWait;
        j.kill_at = INT64_MAX;
        if (j.cgroup.frozen()) finish_freeze(j);  // as it mostly is at once
        return;
    }
    if (j.cgroup.made()) {
        j.signals_partial = true;
        j.cgroup.signal_and_thaw(SIGTERM, SIGCONT);
    } else {
        terminate(j);
    }
    j.kill_at = monotonic_ns() + grace;
}

// The deadline: SIGTERM with SIGCONT, SIGKILL kill_after later, to the child
// or its whole group.
void act_while_running(Job& j, int64_t now) {
    if (j.deadline != 0 && j.sent == Job::Sent::none && now >= j.deadline) {
        look(j);  // one that ended by now did not time out, and its group is not signalled as a running one
        if (j.state != Job::State::running) return;
        j.timed_out = true;
        begin_grace(j, j.kill_after);
    }
    if (j.sent == Job::Sent::term && now >= j.kill_at) {
        signal_job(j, SIGKILL);
        j.sent = Job::Sent::kill;
    }
}

// Whether anything of j's group is alive: one pass over /proc begun after
// the question, shared with every other group the call waits for.
Members group_members(Job& j, GroupScan& scan) {
    if (j.scan_ticket == 0) j.scan_ticket = scan.ask(j.pid);
    Members seen = scan.answer(j.pid, j.scan_ticket);
    if (seen == Members::left) j.scan_ticket = scan.ask(j.pid);
    return seen;
}

// With a cgroup the job is every process in it. After a deadline or a stop,
// or with end_group_on_exit, what is left when the program ended gets the
// grace the program had, and the job is done once cgroup.events says no
// process is left; otherwise what is left runs on and the folder stays.
void end_cgroup(Job& j, int64_t now) {
    const bool owed = j.timed_out || j.stopped || j.end_group;
    if (owed && j.cgroup.populated()) {
        if (j.sent == Job::Sent::none) begin_grace(j, j.kill_after);
        if (j.sent == Job::Sent::term && monotonic_ns() >= j.kill_at) {
            j.cgroup.kill();
            j.sent = Job::Sent::kill;
        }
        if (j.cgroup.populated()) return;
    }
    j.group_done = true;
    j.drain_until = now + std::max<int64_t>(j.drain, 0);
}

// Once the leader ended, the rest of its group gets what is left of the
// leader's grace, or with end_group a grace of its own, and then SIGKILL;
// the job waits until no member is alive, and every signal goes before the
// reap, while the leader's zombie holds the group id. A child alone, or a
// group that owes nothing, is done at once.
void end_group(Job& j, int64_t now, GroupScan& scan) {
    if (j.cgroup.made()) return end_cgroup(j, now);
    if (j.group && (j.timed_out || j.stopped || j.end_group)) {
        if (j.sent == Job::Sent::none) begin_grace(j, j.kill_after);  // the program ended before any deadline
        if (j.sent == Job::Sent::term && now >= j.kill_at) {
            signal_job(j, SIGKILL);
            j.sent = Job::Sent::kill;
            j.scan_ticket = 0;  // a pass begun before the SIGKILL cannot say what it left
        }
        Members seen = group_members(j, scan);
        bool unseen_is_empty = j.sent == Job::Sent::kill;  // no /proc: the SIGKILL is the last we can do
        if (seen == Members::unknown || seen == Members::left || (seen == Members::unseen && !unseen_is_empty)) {
            if (seen == Members::unseen) j.scan_ticket = scan.ask(j.pid);
            return;
        }
        scan.drop(j.pid);
    }
    j.group_done = true;
    j.drain_until = now + std::max<int64_t>(j.drain, 0);
}

struct Slots {
    int pidfd = -1, out = -1, err = -1, in = -1, cgroup = -1, sink = -1;  // indexes into the poll set
};
constexpr size_t kSlots = 6;

short revents_of(const pollfd* fds, int slot) { return slot >= 0 ? fds[slot].revents : 0; }

void add(pollfd* fds, nfds_t& count, int& slot, int fd, short events) {
    if (fd < 0) return;
    slot = static_cast<int>(count);
    fds[count++] = pollfd{fd, events, 0};
}

// After the poll: all that it says is ready, or all of it after a failed poll.
void serve_polled(Job& j, const pollfd* fds, const Slots& s, bool all) {
    if (all || revents_of(fds, s.pidfd)) serve(j, Ready::child);
    if (all || revents_of(fds, s.in)) serve(j, Ready::input);
    if (all || revents_of(fds, s.out)) serve(j, Ready::out);
    if (all || revents_of(fds, s.err)) serve(j, Ready::err);
    if (all || revents_of(fds, s.cgroup)) serve(j, Ready::cgroup);
    if (all || revents_of(fds, s.sink)) serve(j, Ready::sink);
}

}  // namespace

void serve(Job& j, Ready what) {
    switch (what) {
    case Ready::child: j.maybe_ended = true; break;
    case Ready::input: feed(j); break;
    case Ready::out: drink(j, j.out, j.out_fd, 4); break;
    case Ready::err:
        drink(j, j.err, j.err_fd, 4);
        j.poll_err();
        break;
    case Ready::cgroup: j.cgroup.populated(); break;  // the read arms the next notice; act() reads it again
    case Ready::sink:
        if (j.err_filter) relay(j);
        j.poll_err();
        break;
    }
}

void act(Job& j, int64_t now, GroupScan& scan) {
    if (j.freeze_until != 0 && (now >= j.freeze_until || j.cgroup.frozen())) finish_freeze(j);
    if (j.state == Job::State::running) {
        if (j.maybe_ended) look(j);
        if (j.state == Job::State::running) act_while_running(j, now);
    }
    if (j.state != Job::State::ended) return;
    close_input(j);
    if (!j.group_done) end_group(j, now, scan);
    if (!j.group_done) return;
    if (now >= j.drain_until) {
        abandon(j, j.out, j.out_fd);
        give_up(j);  // first, so the filter reads what the pipe holds
        abandon(j, j.err, j.err_fd);
        give_up(j);
    }
    j.poll_err();
    if (ready_to_reap(j) && !j.hold) reap(j);
}

int64_t next_clock(const Job& j, int64_t now) {
    int64_t next = INT64_MAX;
    auto at = [&next](int64_t t) { next = std::min(next, t); };
    if (j.freeze_until != 0) at(j.freeze_until);
    if (j.state == Job::State::running) {
        if (j.deadline != 0 && j.sent == Job::Sent::none) at(j.deadline);
        if (j.sent == Job::Sent::term) at(j.kill_at);
        if (j.pidfd < 0 && !j.no_nap) at(now + kNap);
    } else if (j.state == Job::State::ended) {
        if (!j.group_done) {
            // The scan keeps its own clock; a cgroup's cgroup.events wakes the loop.
            if (j.sent == Job::Sent::term) at(j.kill_at);
        } else {
            at(j.drain_until);
        }
    }
    return next;
}

void settle(Job& j) {
    if (j.freeze_until != 0) finish_freeze(j);
}

void stop(Job& j, int64_t grace) {
    if (j.state != Job::State::running || j.sent != Job::Sent::none) return;
    look(j);  // one that ended by now is left to end as it did
    if (j.state != Job::State::running) return;
    j.stopped = true;
    begin_grace(j, grace);
}


int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

Job::~Job() {
    settle(*this);  // never a cgroup left frozen
    close_fd(pidfd);
    close_fd(out_fd);
    close_fd(err_fd);
    close_fd(in_fd);
    close_fd(in_left);
    close_fd(relay_fd);
    std::free(relay_frame);
    if (poll_set >= 0 && sink_in_set >= 0) epoll_ctl(poll_set, EPOLL_CTL_DEL, sink_in_set, nullptr);  // the filter's, not ours to close
}

void Job::poll_input() {
    if (poll_set < 0) return;
    epoll_event in{EPOLLOUT, {}}, relay{EPOLLIN, {}};
    in.data.u64 = relay.data.u64 = input_key;
    const bool writing = in_fd >= 0 && input_written < input_size;
    // Either may be in the set already, or not (EEXIST, ENOENT): no harm. A
    // regular file is refused (EPERM), but refill() never waits for one.
    if (in_fd >= 0) epoll_ctl(poll_set, writing ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, in_fd, &in);
    if (relay_fd >= 0) epoll_ctl(poll_set, writing ? EPOLL_CTL_DEL : EPOLL_CTL_ADD, relay_fd, &relay);
}

void Job::poll_err() {
    if (poll_set < 0 || !err_filter) return;
    const bool reading = err_fd >= 0 && !err_filter->full();
    if (err_fd >= 0 && reading != err_in_set) {
        epoll_event ev{EPOLLIN, {}};
        ev.data.u64 = err_key;
        epoll_ctl(poll_set, reading ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, err_fd, &ev);
        err_in_set = reading;
    }
    const int sink = err_filter->sink_fd();
    if (sink == sink_in_set) return;
    if (sink_in_set >= 0) epoll_ctl(poll_set, EPOLL_CTL_DEL, sink_in_set, nullptr);
    epoll_event ev{EPOLLOUT, {}};
    ev.data.u64 = sink_key;
    sink_in_set = sink >= 0 && epoll_ctl(poll_set, EPOLL_CTL_ADD, sink, &ev) == 0 ? sink : -1;
}

void Job::close_fd(int& fd) {
    if (fd < 0) return;
    // A pidfd left behind in the set can only ask for a look at a child: no harm, so no call.
    if (poll_set >= 0 && &fd != &pidfd) epoll_ctl(poll_set, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    fd = -1;
}

// The pidfd first, then the check that the pid is a child of ours: a child
// the system reaps in between cannot hand its pid to a stranger that would
// then be signalled.
void Job::adopt(pid_t child) {
    pid = child;
#ifdef SYS_pidfd_open
    if (pidfd < 0) pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));  // one the start gave is kept
#endif
    if (input_size == 0) close_fd(in_fd);  // nothing to give: the child sees end of file
}

int Job::watch(pid_t child) {
    adopt(child);
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) {
        error = ECHILD;
        state = State::reaped;
        close_fd(pidfd);
        errno = ECHILD;
        return -1;
    }
    return 0;
}

size_t step(Job* jobs, size_t n, int64_t until, GroupScan& scan, PollAlso* also) {
    int64_t now = monotonic_ns();
    for (size_t i = 0; i < n; ++i)
        if (!jobs[i].done()) act(jobs[i], now, scan);

    const size_t extra = also ? also->count : 0;
    pollfd stack_fds[kSlots * kStackJobs];
    Slots stack_slots[kStackJobs];
    const bool on_heap = n > kStackJobs || extra > 0;
    std::unique_ptr<pollfd[]> heap_fds(on_heap ? new (std::nothrow) pollfd[kSlots * n + extra] : nullptr);
    std::unique_ptr<Slots[]> heap_slots(n > kStackJobs ? new (std::nothrow) Slots[n] : nullptr);
    // No room for the poll set (ENOMEM): every job is looked at after a nap, as after a failed poll.
    const bool blind = (on_heap && !heap_fds) || (n > kStackJobs && !heap_slots);
    pollfd* fds = heap_fds ? heap_fds.get() : stack_fds;
    Slots* slots = heap_slots ? heap_slots.get() : stack_slots;
    nfds_t count = 0;
    int64_t next = until != 0 ? until : INT64_MAX;
    size_t live = 0;
    for (size_t i = 0; i < n; ++i) {
        Job& j = jobs[i];
        if (!blind) slots[i] = Slots{};
        if (j.done()) continue;
        ++live;
        next = std::min(next, next_clock(j, now));
        if (blind) continue;
        if (j.state == Job::State::running) add(fds, count, slots[i].pidfd, j.pidfd, POLLIN);
        if (j.state == Job::State::running && j.input_written < j.input_size) add(fds, count, slots[i].in, j.in_fd, POLLOUT);
        else if (j.state == Job::State::running) add(fds, count, slots[i].in, j.relay_fd, POLLIN);
        add(fds, count, slots[i].out, j.out_fd, POLLIN);
        if (!j.err_filter || !j.err_filter->full()) add(fds, count, slots[i].err, j.err_fd, POLLIN);
        if (j.err_filter) add(fds, count, slots[i].sink, j.err_filter->sink_fd(), POLLOUT);
        // Only while it waits for the last process: the notice is rate-limited, so act() also reads it at once.
        if (j.cgroup.made() && (j.freeze_until != 0 || (j.state == Job::State::ended && !j.group_done)))
            add(fds, count, slots[i].cgroup, j.cgroup.events(), POLLPRI);
    }
    const nfds_t first_also = count;
    for (size_t k = 0; k < extra; ++k) {
        if (!blind) fds[count++] = pollfd{also->fds[k].fd, also->fds[k].events, 0};
        live += also->fds[k].fd >= 0;
    }
    if (live == 0) return n;
    next = std::min(next, scan.due(now));

    timespec wait{0, 0};
    if (next > now) {
        int64_t left = next - now;  // exact: ppoll waits at least this long, never less
        wait.tv_sec = static_cast<time_t>(left / 1000000000);
        wait.tv_nsec = static_cast<long>(left % 1000000000);
    }
    bool all = blind;
    if (!blind && ppoll(fds, count, next == INT64_MAX ? nullptr : &wait, nullptr) < 0) {
        // ENOMEM and the like: no poll, so nap and try everything; the
        // clocks still decide, so this is never taken for the deadline.
        all = errno != EINTR;
        if (!all && also) also->interrupted = true;
        for (nfds_t k = 0; k < count; ++k) fds[k].revents = 0;
    }
    for (size_t k = 0; k < extra; ++k)
        also->fds[k].revents = all ? (also->fds[k].fd >= 0 ? POLLIN : 0) : fds[first_also + k].revents;
    if (all && next > now) {
        timespec nap{0, static_cast<long>(std::min<int64_t>(next - now, kNap))};
        nanosleep(&nap, nullptr);
    }

    scan.work(monotonic_ns(), kScanSlice);  // before the acts, which read what a finished pass answered
    now = monotonic_ns();
    size_t reaped = 0;
    for (size_t i = 0; i < n; ++i) {
        Job& j = jobs[i];
        if (!j.done()) {
            if (j.pidfd < 0) j.maybe_ended = true;
            serve_polled(j, fds, blind ? Slots{} : slots[i], all);
            act(j, now, scan);
        }
        reaped += j.done();
    }
    return reaped;
}

bool reap_if_ready(Job& j) {
    if (!ready_to_reap(j)) return false;
    reap(j);
    return true;
}

}  // namespace sysspawn_detail
