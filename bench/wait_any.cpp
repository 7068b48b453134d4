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

// Measures how the cost of waiting for ended children grows with the number of jobs listed, and
// prints Markdown tables. wait_any_section raises the descriptor limit first and keeps it raised
// while the three tables run, since a pidfd may be open for each listed child. The helpers start
// paused children with no_wait, kill those the row needs ended, and hold them as zombies with
// WNOWAIT so that dying is not part of the timed work. Results point into vectors that must not be
// resized while a list is in use. A failed start or wait travels up as started = false or a
// negative time and is printed as "not measured".
double now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// RLIMIT_NOFILE at its hard limit while alive: 10,000 pidfds, and as many
// opened per call without want_pidfd, pass Debian's soft 1,024.
class RaisedFileLimit {
public:
    // Only the soft limit is changed. A process may raise it as far as its hard limit without
    // privileges, and old_ keeps the values to put back.
    RaisedFileLimit() {
        getrlimit(RLIMIT_NOFILE, &old_);
        rlimit raised = old_;
        raised.rlim_cur = raised.rlim_max;
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    ~RaisedFileLimit() { setrlimit(RLIMIT_NOFILE, &old_); }
    // A copy would run the destructor a second time and could put the old limit back while the
    // tables still need the raised one.
    RaisedFileLimit(const RaisedFileLimit&) = delete;
    RaisedFileLimit& operator=(const RaisedFileLimit&) = delete;
    // Asks the kernel instead of returning the value requested, so the printed figure is the limit
    // really in force.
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
    // One entry per timed call; fewer than the number asked for tells the caller that a wait
    // failed early.
    std::vector<double> per_call_ns;
    double poll_ns = 0;  // one poll(2) over the listed pidfds (median of 21), for scale
    bool started = true;
};

// Starts `listed` children, times poll over their pidfds while all are running, then times one
// SYS_wait_any call per killed child. Handed-out jobs stay in the list, so every call gets the
// same number of entries while the count still running falls by one each time.
Sample measure(size_t listed, size_t ended, bool want_pidfd) {
    Sample s;
    // Sized once, before any address is taken: `list` holds pointers into this vector, and growing
    // it would leave them dangling.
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
            // A child can be running even though its pidfd is missing. Listing it here lets the
            // cleanup below kill and reap it.
            if (r.pid > 0) list.push_back(&r);
            break;
        }
        list.push_back(&r);
    }
    // A separate copy of the descriptors, because the results' own fields may be set to -1 below
    // and these still have to be closed.
    std::vector<int> pidfds;
    for (SYS_spawn_result* r : list) pidfds.push_back(r->pidfd);
    if (s.started) {
        std::vector<pollfd> fds;
        for (int fd : pidfds) fds.push_back(pollfd{fd, POLLIN, 0});
        std::vector<double> polls;
        for (int i = 0; i < 21; ++i) {
            double t0 = now_ns();
            // The timeout is 0 and every child is paused, so poll finds nothing ready, looks at
            // all the entries and returns at once.
            poll(fds.data(), fds.size(), 0);
            polls.push_back(now_ns() - t0);
        }
        s.poll_ns = quartiles(polls).median;
    }
    // Without a pidfd in the result the library has to get one for itself, which is the case the
    // second column measures.
    if (!want_pidfd)
        for (SYS_spawn_result* r : list) r->pidfd = -1;
    for (size_t i = 0; s.started && i < ended; ++i) {
        // Counts from the back: with 10 listed and 5 ended, the indexes are 9, 8, 7, 6 and 5. The
        // ended job thus has running ones ahead of it. The index is valid because `started` means
        // the list holds all `listed` entries.
        const pid_t pid = list[listed - 1 - i]->pid;
        kill(pid, SIGKILL);
        siginfo_t info{};
        // WNOWAIT leaves the zombie in place. A plain wait would reap it here, and SYS_wait_any
        // would have nothing left to hand out.
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);  // ended, not reaped
        size_t which;
        double t0 = now_ns();
        int rc = SYS_wait_any(list.data(), list.size(), -1, &which);
        s.per_call_ns.push_back(now_ns() - t0);
        if (rc != 0) break;
    }
    for (SYS_spawn_result* r : list) {
        // A job marked done has been reaped and its pid may already belong to another process, so
        // it must not be signalled again.
        if (!r->done) {
            kill(r->pid, SIGKILL);
            waitpid(r->pid, nullptr, 0);
        }
    }
    for (int fd : pidfds) close(fd);
    return s;
}

// `n` paused children, all killed and ended before the clock runs.
struct Drained {
    std::vector<SYS_spawn_result> results;
    std::vector<SYS_spawn_result*> list;
    std::vector<int> pidfds;  // want_pidfd's, which the bare loop polls
    bool started = true;
};

// Leaves the children running. On a failed start the list holds those that did start, so finish
// must be called whatever `started` says.
void start_paused(Drained& d, size_t n, bool want_pidfd) {
    d.results.resize(n);
    const char* argv[] = {SYSSPAWN_BENCH_PAUSE, nullptr};
    SYS_spawn_options o;
    o.no_wait = 1;
    o.want_pidfd = want_pidfd;
    o.quiet = 1;
    for (SYS_spawn_result& r : d.results) {
        if (SYS_spawn_argv_opts(argv, &o, &r) != 0 || (want_pidfd && r.pidfd < 0)) {
            d.started = false;
            if (r.pid > 0) d.list.push_back(&r);
            break;
        }
        d.list.push_back(&r);
        if (r.pidfd >= 0) d.pidfds.push_back(r.pidfd);
    }
}

// Kills all of them before waiting for the first, so they end side by side. The second pass
// returns with each one a zombie, still to be reaped by whichever drain is timed.
void start_ended(Drained& d, size_t n, bool want_pidfd) {
    start_paused(d, n, want_pidfd);
    for (SYS_spawn_result* r : d.list) kill(r->pid, SIGKILL);
    for (SYS_spawn_result* r : d.list) {
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(r->pid), &info, WEXITED | WNOWAIT);
    }
}

// Also right for children that are already zombies: the signal does nothing to them and waitpid
// reaps them.
void finish(Drained& d) {
    for (SYS_spawn_result* r : d.list) {
        if (!r->done) {
            kill(r->pid, SIGKILL);
            waitpid(r->pid, nullptr, 0);
        }
        if (r->pidfd >= 0) close(r->pidfd);  // want_pidfd's, or a library one of a job never done
    }
}

// The first two go through the library; the bare two poll and reap by hand to show the kernel's
// share. In each pair, one form takes a single job per round and the other all that are ready.
enum class Drain { one_per_call, take_all, bare_loop, bare_all };

// Time to hand out every one of `n` ended jobs; < 0 where it failed.
double drain_ns(size_t n, bool want_pidfd, Drain how) {
    Drained d;
    // The bare loops have nothing to poll without pidfds, so they get them whatever the row asks
    // for.
    start_ended(d, n, want_pidfd || how == Drain::bare_loop || how == Drain::bare_all);
    double took = -1;
    if (d.started) {
        // Allocated before the clock starts, so that the drain's time does not include it.
        std::vector<size_t> ended(n);
        size_t handed = 0, got = 0, which = 0;
        double t0 = now_ns();
        // The loop ends on any nonzero return, the expected one being that no listed job is left.
        // An earlier error shows up as handed != n below and voids the time.
        if (how == Drain::one_per_call) {
            while (SYS_wait_any(d.list.data(), d.list.size(), -1, &which) == 0) ++handed;
        } else if (how == Drain::take_all) {
            while (SYS_wait_ended(d.list.data(), d.list.size(), -1, ended.data(), ended.size(), &got) == 0)
                handed += got;
        } else {
            // The kernel's share: one poll over the pidfds, then the first ready one reaped (bare_loop) or
            // every ready one (bare_all), again until none is left.
            std::vector<pollfd> fds;
            for (int fd : d.pidfds) fds.push_back(pollfd{fd, POLLIN, 0});
            bool reaped = true;  // a failed reap ends the row as not measured, not in a poll of nothing
            while (reaped && handed < n && poll(fds.data(), fds.size(), -1) > 0) {
                // With bare_loop each poll yields one job, so N jobs take N polls over N entries:
                // 10,000 entries for 100 jobs, 1,000,000 for 1,000.
                for (pollfd& p : fds) {
                    if (p.fd < 0 || p.revents == 0) continue;
                    siginfo_t info{};
                    // Assigns the result of the comparison, not waitid's return value: `reaped`
                    // turns false on failure, which leaves this loop and then the outer one.
                    if (!(reaped = waitid(P_PIDFD, static_cast<id_t>(p.fd), &info, WEXITED) == 0)) break;
                    // The position in fds is also the position in the list. Setting done by hand
                    // tells finish that this child has been reaped.
                    d.list[&p - fds.data()]->done = 1;
                    // poll skips negative descriptors and reports no events for them, so a reaped
                    // child is not found ready again. The descriptor itself stays in the result
                    // for finish to close.
                    p.fd = -1;
                    ++handed;
                    if (how == Drain::bare_loop) break;
                }
            }
        }
        took = now_ns() - t0;
        if (handed != n) took = -1;
    }
    finish(d);
    return took;
}

// How late a deadline is acted on while `listed` jobs wait: a paused job with
// a 100 ms deadline, listed first, beside `listed` paused ones (or ended ones
// that the caller drains one per call meanwhile); from its deadline_ns to its
// hand-out, killed by the SIGTERM.
double deadline_late_ns(size_t listed, bool draining) {
    // The timed job goes to the front of the list, so index 0 means its hand-out. In the draining
    // case the other jobs come out one per call until it does.
    Drained d;
    if (draining)
        start_ended(d, listed, false);
    else
        start_paused(d, listed, false);
    SYS_spawn_result timed;
    const char* argv[] = {SYSSPAWN_BENCH_PAUSE, nullptr};
    SYS_spawn_options o;
    o.no_wait = 1;
    o.quiet = 1;
    o.timeout_ms = 100;
    double late = -1;
    if (SYS_spawn_argv_opts(argv, &o, &timed) == 0) {
        d.list.insert(d.list.begin(), &timed);
        // Starts as something other than 0, so that a first call that fails is not taken for the
        // timed job's hand-out.
        size_t which = 1;
        while (SYS_wait_any(d.list.data(), d.list.size(), -1, &which) == 0 && which != 0) {
        }
        // Both times must be on the monotonic clock. A deadline_ns of 5,000,000,000 handed out at
        // 5,000,300,000 is 300,000 ns late, printed as 0.30 ms.
        if (which == 0 && timed.timed_out) late = now_ns() - static_cast<double>(timed.deadline_ns);
        // `timed` is a local outside d.results and is cleaned up right here, so it leaves the list
        // before finish walks it.
        d.list.erase(d.list.begin());
        if (!timed.done) {
            kill(timed.pid, SIGKILL);
            waitpid(timed.pid, nullptr, 0);
            if (timed.pidfd >= 0) close(timed.pidfd);
        }
    }
    finish(d);
    return late;
}

std::string us(double ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f µs", ns / 1e3);
    return text;
}

std::string ms(double ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
    return text;
}

// One failed round voids the whole median instead of pulling it down: 5e6, -1 and 6e6 give -1. An
// empty vector gives -1 too.
double median_of(std::vector<double> v) {
    if (v.empty()) return -1;
    for (double x : v)
        if (x < 0) return -1;
    return quartiles(v).median;
}

// Draining 100 and 1,000 ended jobs; targets on the ratio of the two.
int drain_table(bool quick) {
    const int rounds = quick ? 1 : 21;
    std::printf("\n### Draining ended jobs: every listed job has ended before the clock runs\n\n"
                "Time to hand out all N, the list kept whole (median of %d rounds, a round of 100 and one of 1,000 "
                "in turn, so a change of the machine's load meets both). Every row starts its N paused children the "
                "same way, kills them and waits (WNOWAIT) until each has ended before the clock runs; the clock "
                "times the drain alone. One per call: SYS_wait_any until ECHILD; take-all: SYS_wait_ended with "
                "room for N. The bare loops poll N want_pidfd pidfds and reap with waitid(P_PIDFD) the first ready "
                "one per poll, or every ready one (\"take-all\"): the kernel's own share. Targets: take-all 1,000 "
                "<= 12x 100; one per call 1,000 <= 30x 100.\n\n",
                rounds);
    std::printf("| Calls | Pidfds | N = 100 | N = 1,000 | 1,000 / 100 | Target |\n|---|---|---:|---:|---:|---|\n");
    struct Row {
        const char* calls;
        Drain how;
        bool want_pidfd;
        // Ten times the jobs would take 10x in a linear drain and 100x in a quadratic one. A limit
        // of 12 leaves little room above linear; 30 allows more but still rules out quadratic
        // growth.
        double target;  // 0: none
    } rows[] = {
        {"one per call", Drain::one_per_call, true, 30},   {"one per call", Drain::one_per_call, false, 30},
        {"take-all", Drain::take_all, true, 12},           {"take-all", Drain::take_all, false, 12},
        {"bare poll + waitid, one per poll", Drain::bare_loop, true, 0},
        {"bare poll + waitid, take-all", Drain::bare_all, true, 0},
    };
    int missed = 0;
    for (const Row& row : rows) {
        double t[2];
        const size_t sizes[2] = {100, 1000};
        std::vector<double> v[2];
        for (int i = 0; i < rounds; ++i)
            for (int s = 0; s < 2; ++s) v[s].push_back(drain_ns(sizes[s], row.want_pidfd, row.how));
        for (int s = 0; s < 2; ++s) t[s] = median_of(v[s]);
        const bool measured = t[0] > 0 && t[1] > 0;
        // 0 stands in when either size failed, which avoids dividing by a negative or missing
        // time; `measured` keeps that 0 from passing as a met target.
        const double ratio = measured ? t[1] / t[0] : 0;
        std::string target = "-";
        if (row.target > 0) {
            const bool met = measured && ratio <= row.target;
            // Adds 1 for a missed target. A row that could not be measured counts as missed, while
            // a quick run, with its single round, counts none.
            missed += !met && !quick;
            char text[48];
            std::snprintf(text, sizeof text, "<= %.0fx: %s", row.target, met ? "met" : "MISSED");
            target = text;
        }
        std::printf("| %s | %s | %s | %s | %.1fx | %s |\n", row.calls,
                    row.how == Drain::bare_loop || row.how == Drain::bare_all ? "caller's" : row.want_pidfd ? "caller's (want_pidfd)" : "library's",
                    measured ? ms(t[0]).c_str() : "not measured", measured ? ms(t[1]).c_str() : "not measured", ratio,
                    target.c_str());
        std::fflush(stdout);
    }
    return missed;
}

// Sets no target, so it adds 0 to the number missed.
int deadline_table(bool quick) {
    const int rounds = quick ? 1 : 5;
    std::printf("\n### How late a deadline is acted on while 1,000 jobs wait\n\n"
                "A paused job with a 100 ms deadline listed first beside 1,000 others; from its deadline_ns until "
                "SYS_wait_any hands it out, ended by the SIGTERM (median of %d rounds).\n\n"
                "| The 1,000 others | Late by |\n|---|---:|\n",
                rounds);
    for (bool draining : {false, true}) {
        std::vector<double> v;
        for (int i = 0; i < rounds; ++i) v.push_back(deadline_late_ns(1000, draining));
        double late = median_of(v);
        std::printf("| %s | %s |\n", draining ? "ended, drained one per call meanwhile" : "paused, running",
                    late >= 0 ? ms(late).c_str() : "not measured");
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int wait_any_section(bool quick) {
    // Must outlive every table: the return expression below is evaluated before this object's
    // destructor puts the old limit back.
    RaisedFileLimit limit;
    const std::vector<size_t> counts = quick ? std::vector<size_t>{10, 100} : std::vector<size_t>{10, 100, 1000, 10000};
    std::printf("\n### SYS_wait_any: time per ended job by the number listed\n\n"
                "Each row lists N paused static children (RLIMIT_NOFILE raised to %lu); one at a time, one is killed and "
                "has ended before the clock runs, so each timed call hands it out at once. "
                "Median (Q1 – Q3) over the calls. \"Caller's pidfd\": results from want_pidfd launches; \"no "
                "pidfd\": the library opens one per job at its first call and keeps it in the result until done. The last column is one poll(2) over the N "
                "pidfds (median of 21), the floor of any stateless list.\n\n",
                static_cast<unsigned long>(limit.current()));
    std::printf("| Listed | Ended (calls timed) | Caller's pidfd (want_pidfd) | No pidfd (the library's, kept) | "
                "poll(2) over N pidfds |\n|---:|---:|---:|---:|---:|\n");
    for (size_t n : counts) {
        // At most half the list ends, so the number still running stays near N. A full run times
        // 5, 50, 200 and 200 calls for 10, 100, 1,000 and 10,000 listed; a quick one times 5.
        const size_t ended = std::min<size_t>(n / 2, quick ? 5 : 200);
        std::string cells[2];
        double poll_ns = 0;
        for (int mode = 0; mode < 2; ++mode) {
            Sample s = measure(n, ended, mode == 0);
            if (!s.started || s.per_call_ns.size() < ended) {
                cells[mode] = "not measured: the children or their pidfds could not be had";
                continue;
            }
            Quartiles q = quartiles(s.per_call_ns);
            cells[mode] = us(q.median) + " (" + us(q.q1) + " – " + us(q.q3) + ")";
            // Both modes time the same poll, so the row shows the larger of their two medians.
            poll_ns = std::max(poll_ns, s.poll_ns);
        }
        std::printf("| %zu | %zu | %s | %s | %s |\n", n, ended, cells[0].c_str(), cells[1].c_str(),
                    us(poll_ns).c_str());
        std::fflush(stdout);
    }
    return drain_table(quick) + deadline_table(quick);
}

}  // namespace bench
