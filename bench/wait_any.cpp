// SPDX-License-Identifier: MIT
#include "wait_any.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "rounds.h"
#include "sysspawn.h"

namespace bench {
namespace {

// A double holds whole nanoseconds exactly up to 2^53, about 104 days on this clock; past that the
// rounding is still only a few nanoseconds.
double now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// RLIMIT_NOFILE at its hard limit while alive: 10,000 pidfds, and as many
// opened per call without want_pidfd, pass Debian's soft 1,024.
class RaisedFileLimit {
public:
    RaisedFileLimit() {
        getrlimit(RLIMIT_NOFILE, &old_);
        rlimit raised = old_;
        // Only the soft limit moves. Raising it as far as the hard limit needs no privilege, and
        // the destructor can put the old pair back.
        raised.rlim_cur = raised.rlim_max;
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    ~RaisedFileLimit() { setrlimit(RLIMIT_NOFILE, &old_); }
    RaisedFileLimit(const RaisedFileLimit&) = delete;
    RaisedFileLimit& operator=(const RaisedFileLimit&) = delete;
    // Asks the kernel again instead of returning the value requested, so the table's heading shows
    // the limit really in force.
    rlim_t current() const {
        rlimit now;
        getrlimit(RLIMIT_NOFILE, &now);
        return now.rlim_cur;
    }

private:
    rlimit old_;
};

// `listed` paused children; one at a time, the last `ended` of them is
// killed and has ended before the clock runs, so each call hands it out at
// once and its time is the call's own cost with about `listed` jobs listed.
struct Sample {
    std::vector<double> per_call_ns;
    double poll_ns = 0;  // one poll(2) over the listed pidfds (median of 21), for scale
    bool started = true;
};

// Needs `ended` <= `listed`, since victims are indexed back from the end of the list. If a launch
// fails, `started` is false and both timing parts are skipped, but the cleanup at the end still
// runs for the children already started.
Sample measure(size_t listed, size_t ended, bool want_pidfd) {
    Sample s;
    // Sized once and never resized, because `list` holds pointers into it.
    std::vector<SYS_spawn_result> results(listed);
    std::vector<SYS_spawn_result*> list;
    const char* argv[] = {SYSSPAWN_BENCH_PAUSE, nullptr};
    SYS_spawn_options o;
    o.no_wait = 1;
    o.want_pidfd = 1;  // for the poll row; handed to SYS_wait_any only when asked
    o.quiet = 1;
    for (SYS_spawn_result& r : results) {
        if (SYS_spawn_argv_opts(argv, &o, &r) != 0 || r.pidfd < 0) {
            s.started = false;
            // A child that started but came without a pidfd is listed too, so that the cleanup
            // kills and reaps it.
            if (r.pid > 0) list.push_back(&r);
            break;
        }
        list.push_back(&r);
    }
    std::vector<int> pidfds;
    for (SYS_spawn_result* r : list) pidfds.push_back(r->pidfd);
    if (s.started) {
        std::vector<pollfd> fds;
        for (int fd : pidfds) fds.push_back(pollfd{fd, POLLIN, 0});
        std::vector<double> polls;
        for (int i = 0; i < 21; ++i) {
            double t0 = now_ns();
            // With a zero timeout and no child killed yet, this is a pure scan of the whole set
            // that returns at once.
            poll(fds.data(), fds.size(), 0);
            polls.push_back(now_ns() - t0);
        }
        s.poll_ns = quartiles(polls).median;
    }
    // Only the results lose their descriptors; `pidfds` keeps the numbers, so they are still
    // closed at the end.
    if (!want_pidfd)
        for (SYS_spawn_result* r : list) r->pidfd = -1;
    for (size_t i = 0; s.started && i < ended; ++i) {
        // Taken from the back: with 10 listed and 5 to end, the victims are list[9] down to
        // list[5]. Entries already handed out stay in the list, so each call is passed the same
        // length.
        const pid_t pid = list[listed - 1 - i]->pid;
        kill(pid, SIGKILL);
        siginfo_t info{};
        // Without this wait the timed call could include the child's dying. WNOWAIT leaves the
        // child waitable, so SYS_wait_any can still collect it.
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);  // ended, not reaped
        size_t which;
        double t0 = now_ns();
        int rc = SYS_wait_any(list.data(), list.size(), -1, &which);
        s.per_call_ns.push_back(now_ns() - t0);
        if (rc != 0) break;
    }
    for (SYS_spawn_result* r : list) {
        // Children already handed out are skipped: once reaped, a pid may belong to another
        // process, which the kill would hit.
        if (!r->done) {
            kill(r->pid, SIGKILL);
            waitpid(r->pid, nullptr, 0);
        }
    }
    for (int fd : pidfds) close(fd);
    return s;
}

std::string us(double ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f µs", ns / 1e3);
    return text;
}

}  // namespace

int wait_any_section(bool quick) {
    RaisedFileLimit limit;
    const std::vector<size_t> counts = quick ? std::vector<size_t>{10, 100} : std::vector<size_t>{10, 100, 1000, 10000};
    std::printf("\n### SYS_wait_any: time per ended job by the number listed\n\n"
                "Each row lists N paused static children (RLIMIT_NOFILE raised to %lu); one at a time, one is killed and "
                "has ended before the clock runs, so each timed call hands it out at once. "
                "Median (Q1 – Q3) over the calls. \"Caller's pidfd\": results from want_pidfd launches; \"no "
                "pidfd\": the call opens and closes one per listed job. The last column is one poll(2) over the N "
                "pidfds (median of 21), the floor of any stateless list.\n\n",
                static_cast<unsigned long>(limit.current()));
    std::printf("| Listed | Ended (calls timed) | Caller's pidfd (want_pidfd) | No pidfd (one per job and call) | "
                "poll(2) over N pidfds |\n|---:|---:|---:|---:|---:|\n");
    for (size_t n : counts) {
        // At most half the list is ended, so the rest keeps running throughout: a full run times
        // 5, 50, 200 and 200 calls for the four sizes, a quick one 5 for each.
        const size_t ended = std::min<size_t>(n / 2, quick ? 5 : 200);
        std::string cells[2];
        double poll_ns = 0;
        // Mode 0 passes the pidfds to SYS_wait_any and mode 1 hides them; each starts a fresh set
        // of children, so neither inherits ended jobs from the other.
        for (int mode = 0; mode < 2; ++mode) {
            Sample s = measure(n, ended, mode == 0);
            // A series cut short by a failed call is dropped too, rather than giving quartiles
            // over fewer calls than the row states.
            if (!s.started || s.per_call_ns.size() < ended) {
                cells[mode] = "not measured: the children or their pidfds could not be had";
                continue;
            }
            Quartiles q = quartiles(s.per_call_ns);
            cells[mode] = us(q.median) + " (" + us(q.q1) + " – " + us(q.q3) + ")";
            // Both modes time the same poll, so the row shows the larger median; it stays 0 if
            // neither mode could be measured.
            poll_ns = std::max(poll_ns, s.poll_ns);
        }
        std::printf("| %zu | %zu | %s | %s | %s |\n", n, ended, cells[0].c_str(), cells[1].c_str(),
                    us(poll_ns).c_str());
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace bench
