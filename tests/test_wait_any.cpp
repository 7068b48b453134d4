// SPDX-License-Identifier: MIT
// Many no_wait jobs from one thread: SYS_wait_any's deadlines and grace,
// across calls; the children it must leave alone; SIGCHLD as the caller set
// it; want_pidfd in the caller's own poll; the refusals. Upper time bounds
// are loose on purpose (a loaded machine must pass); the lower ones are exact.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/launch_support.h"
#include "support/opts_support.h"
#include "sysspawn.h"

using namespace testing_support;

// When armed, pidfd_open stands for the window between the spawn and the
// library's pidfd_open: the child is reaped by someone else and its pid then
// names a stranger (here our parent, which is no child of ours).
namespace {
std::atomic<bool> steal_next_pidfd{false};
}

extern "C" long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& arg : a) arg = va_arg(ap, long);
    va_end(ap);
    static auto real = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
    if (number == SYS_pidfd_open && steal_next_pidfd.exchange(false)) {
        waitpid(static_cast<pid_t>(a[0]), nullptr, 0);
        return real(number, static_cast<long>(getppid()), 0L, 0L, 0L, 0L, 0L);
    }
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSlackNs = 3000 * kMs;  // past the deadline and grace, still a pass

int64_t now_ns() {
    timespec t = monotonic_now();
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

int start(const std::vector<std::string>& words, SYS_spawn_options o, SYS_spawn_result* r) {
    o.no_wait = 1;
    return argv_launcher.launch(words, &o, r);
}

// Calls SYS_wait_any until no listed job is left, for 30 s at most; at[i]:
// when job i was handed out.
std::vector<int64_t> wait_all(std::vector<SYS_spawn_result>& results) {
    std::vector<SYS_spawn_result*> list;
    for (SYS_spawn_result& r : results) list.push_back(&r);
    std::vector<int64_t> at(results.size(), 0);
    for (int64_t give_up = now_ns() + 30000 * kMs; now_ns() < give_up;) {
        size_t ended = ~size_t{0};
        int rc = SYS_wait_any(list.data(), list.size(), 500, &ended);
        if (rc == -1) {
            EXPECT_EQ(errno, ECHILD);
            break;
        }
        if (rc == 1) continue;
        EXPECT_EQ(rc, 0);
        EXPECT_LT(ended, results.size());
        if (ended >= results.size()) break;
        EXPECT_EQ(at[ended], 0) << "job " << ended << " handed out twice";
        EXPECT_EQ(results[ended].done, 1);
        at[ended] = now_ns();
    }
    for (size_t i = 0; i < at.size(); ++i) EXPECT_NE(at[i], 0) << "job " << i << " never handed out";
    return at;
}

class WaitAny : public ::testing::Test {
protected:
    void TearDown() override { reap_children(); }
};

// Each of 100 jobs ends at its own deadline, or its grace later where it
// ignores SIGTERM, never before; a group goes whole; one that ends first is
// not signalled; a leader with end_group_on_exit takes its group along.
TEST_F(WaitAny, HundredJobsEachEndAtTheirOwnDeadline) {
    constexpr int kGraceMs = 300;
    struct Kind {
        const char* what;
        std::vector<std::string> words;
        bool group, end_group, deadline;
        int exit_status, term_signal;  // exit_status -1: ended by term_signal
    } kinds[] = {
        {"ends at SIGTERM", {"probe", "sleep", "30000"}, false, false, true, -1, SIGTERM},
        {"ignores SIGTERM", {"probe", "ignore", "15", "sleep", "30000"}, false, false, true, -1, SIGKILL},
        {"group ends at SIGTERM", {"probe", "grandchild", "30000", "sleep", "30000"}, true, false, true, -1, SIGTERM},
        {"group ignores SIGTERM", {"probe", "ignore", "15", "grandchild", "30000", "sleep", "30000"}, true, false,
         true, -1, SIGKILL},
        {"stopped", {"probe", "stop", "sleep", "30000"}, false, false, true, -1, SIGTERM},
        {"ends first", {"probe", "sleep", "100", "exit", "3"}, false, false, false, 3, 0},
        {"leader exits, group ended", {"probe", "grandchild", "30000", "exit", "0"}, true, true, false, 0, 0},
    };
    constexpr size_t kJobs = 100;
    constexpr size_t kKinds = sizeof kinds / sizeof kinds[0];
    std::vector<SYS_spawn_result> results(kJobs);
    std::vector<int64_t> before(kJobs), after(kJobs);
    for (size_t i = 0; i < kJobs; ++i) {
        const Kind& k = kinds[i % kKinds];
        SYS_spawn_options o;
        o.new_process_group = k.group;
        o.end_group_on_exit = k.end_group;
        o.timeout_ms = k.deadline ? 300 + 15 * static_cast<int>(i) : 30000;
        o.kill_after_ms = kGraceMs;
        before[i] = now_ns();
        ASSERT_EQ(start(k.words, o, &results[i]), 0) << results[i].message;
        after[i] = now_ns();
    }
    std::vector<int64_t> at = wait_all(results);
    for (size_t i = 0; i < kJobs; ++i) {
        const Kind& k = kinds[i % kKinds];
        const SYS_spawn_result& r = results[i];
        SCOPED_TRACE("job " + std::to_string(i) + ": " + k.what);
        const int64_t timeout = (k.deadline ? 300 + 15 * static_cast<int64_t>(i) : 30000) * kMs;
        EXPECT_GE(r.deadline_ns, before[i] + timeout);  // from the start, not from a wait
        EXPECT_LE(r.deadline_ns, after[i] + timeout);
        EXPECT_EQ(r.error, 0) << r.message;
        EXPECT_EQ(r.timed_out, k.deadline ? 1 : 0);
        EXPECT_EQ(r.exited, k.exit_status >= 0 ? 1 : 0);
        EXPECT_EQ(r.exit_status, std::max(k.exit_status, 0));
        EXPECT_EQ(r.term_signal, k.term_signal);
        if (k.term_signal == SIGKILL || (!k.deadline && !k.end_group)) {
            EXPECT_EQ(r.signals_sent, k.deadline ? 2 : 0);
        } else {
            EXPECT_GE(r.signals_sent, 1);
        }
        if (k.deadline) {
            EXPECT_GE(at[i], r.deadline_ns + (k.term_signal == SIGKILL ? kGraceMs * kMs : 0));
            // Each ended group waits for a pass over /proc begun after its SIGKILL, which valgrind slows.
            const int64_t slack = running_under_valgrind() ? 3 * kSlackNs : kSlackNs;
            EXPECT_LT(at[i], r.deadline_ns + kGraceMs * kMs + slack);
        } else {
            EXPECT_LT(at[i], r.deadline_ns);
        }
        if (k.group) {
            EXPECT_TRUE(group_gone_within(r.pid, 5000)) << live_in_group(r.pid).size() << " left";
        }
    }
}

// A deadline that fell while the caller was away is acted on by its first
// call; a look (timeout 0) and a short wait return 1 with nothing touched;
// SIGKILL comes at the grace though it falls between calls; SYS_wait_process
// ignores the launch's deadline and keeps its own.
TEST_F(WaitAny, DeadlinesHoldAcrossCallsAndTheCallersAbsence) {
    SYS_spawn_options o;
    o.timeout_ms = 1500;
    o.kill_after_ms = 5000;
    SYS_spawn_result away;
    ASSERT_EQ(start({"probe", "sleep", "30000"}, o, &away), 0) << away.message;
    SYS_spawn_result* one[] = {&away};
    size_t ended = 7;
    int64_t t0 = now_ns();
    EXPECT_EQ(SYS_wait_any(one, 1, 0, &ended), 1);
    EXPECT_LT(now_ns() - t0, 1000 * kMs);
    EXPECT_EQ(SYS_wait_any(one, 1, 150, &ended), 1);
    EXPECT_GE(now_ns() - t0, 150 * kMs);
    EXPECT_EQ(ended, 7u);
    EXPECT_EQ(away.signals_sent, 0);
    usleep(2000 * 1000);  // the deadline passes while nobody is in the library
    t0 = now_ns();
    ASSERT_EQ(SYS_wait_any(one, 1, -1, &ended), 0);
    EXPECT_LT(now_ns() - t0, 1200 * kMs) << "the deadline was counted from the wait";
    EXPECT_EQ(ended, 0u);
    EXPECT_EQ(away.timed_out, 1);
    EXPECT_EQ(away.term_signal, SIGTERM);

    o.timeout_ms = 300;
    o.kill_after_ms = 400;
    SYS_spawn_result stubborn;
    ASSERT_EQ(start({"probe", "ignore", "15", "sleep", "30000"}, o, &stubborn), 0) << stubborn.message;
    one[0] = &stubborn;
    int calls = 0;
    while (SYS_wait_any(one, 1, 50, &ended) == 1 && now_ns() < stubborn.deadline_ns + 400 * kMs + kSlackNs) ++calls;
    int64_t end = now_ns();
    EXPECT_GT(calls, 5) << "the grace was not spread over calls";
    EXPECT_EQ(stubborn.done, 1) << "no SIGKILL after the grace";
    EXPECT_EQ(stubborn.term_signal, SIGKILL);
    EXPECT_EQ(stubborn.signals_sent, 2);
    EXPECT_GE(stubborn.kill_at_ns, stubborn.deadline_ns + 400 * kMs) << "SIGKILL before deadline + grace";
    EXPECT_GE(end, stubborn.kill_at_ns);

    o.timeout_ms = 200;
    SYS_spawn_result own;
    ASSERT_EQ(start({"probe", "sleep", "600", "exit", "2"}, o, &own), 0) << own.message;
    ASSERT_EQ(SYS_wait_process(own.pid, 0, 0, &own), 0) << own.message;
    EXPECT_EQ(own.exited, 1);
    EXPECT_EQ(own.exit_status, 2);
    EXPECT_EQ(own.timed_out, 0);
}

// Children the caller started itself and did not list are never reaped or
// signalled, though listed jobs time out and end around them.
TEST_F(WaitAny, LeavesUnlistedChildrenAlone) {
    std::vector<std::string> words = {"probe", "sleep", "1200", "exit", "5"};
    std::vector<char*> argv = argv_pointers(words);
    pid_t spawned;
    ASSERT_EQ(posix_spawnp(&spawned, "probe", nullptr, nullptr, argv.data(), environ), 0);
    pid_t forked = fork();
    ASSERT_GE(forked, 0);
    if (forked == 0) {
        usleep(300 * 1000);
        _exit(6);
    }
    std::vector<SYS_spawn_result> results(4);
    SYS_spawn_options o;
    o.timeout_ms = 400;
    o.kill_after_ms = 200;
    ASSERT_EQ(start({"probe", "sleep", "30000"}, o, &results[0]), 0);
    ASSERT_EQ(start({"probe", "ignore", "15", "sleep", "30000"}, o, &results[1]), 0);
    o.new_process_group = 1;
    ASSERT_EQ(start({"probe", "grandchild", "30000", "sleep", "30000"}, o, &results[2]), 0);
    o.timeout_ms = 20000;
    ASSERT_EQ(start({"probe", "sleep", "1500", "exit", "0"}, o, &results[3]), 0);
    wait_all(results);
    for (const SYS_spawn_result& r : results) EXPECT_EQ(r.error, 0) << r.message;
    int status = 0;
    ASSERT_EQ(waitpid(spawned, &status, 0), spawned) << "the unlisted child was reaped";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << "signalled: " << status;
    ASSERT_EQ(waitpid(forked, &status, 0), forked) << "the forked child was reaped";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 6) << "signalled: " << status;
}

// Threads with lists of their own wait at once; each gets its own jobs' ends.
TEST_F(WaitAny, ThreadsWithListsOfTheirOwn) {
    constexpr int kThreads = 4, kJobs = 10;
    std::vector<std::vector<SYS_spawn_result>> results(kThreads, std::vector<SYS_spawn_result>(kJobs));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kJobs; ++i) {
                SYS_spawn_options o;
                o.timeout_ms = i % 2 ? 200 + 10 * i : 0;
                o.want_pidfd = t % 2;
                const std::string status = std::to_string(t * kJobs + i);
                if (start({"probe", "sleep", i % 2 ? "30000" : "50", "exit", status}, o, &results[t][i]) != 0)
                    ADD_FAILURE() << results[t][i].message;
            }
            wait_all(results[t]);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kJobs; ++i) {
            const SYS_spawn_result& r = results[t][i];
            SCOPED_TRACE("thread " + std::to_string(t) + " job " + std::to_string(i));
            EXPECT_EQ(r.error, 0) << r.message;
            EXPECT_EQ(r.timed_out, i % 2);
            EXPECT_EQ(r.exit_status, i % 2 ? 0 : t * kJobs + i);
            EXPECT_EQ(r.term_signal, i % 2 ? SIGTERM : 0);
            if (r.pidfd >= 0) close(r.pidfd);
        }
    }
}

// A SIGCHLD handler of the caller's (no SA_RESTART) interrupts the polls; the
// results are as without it.
TEST_F(WaitAny, CallersSigchldHandlerLeavesResultsRight) {
    static std::atomic<int> caught{0};
    ScopedDisposition chld(SIGCHLD, [](int) { ++caught; });
    struct Row {
        std::vector<std::string> words;
        int exited, exit_status, term_signal, timed_out;
    } rows[] = {
        {{"probe", "exit", "0"}, 1, 0, 0, 0},
        {{"probe", "sleep", "50", "exit", "3"}, 1, 3, 0, 0},
        {{"probe", "kill", "9"}, 0, 0, SIGKILL, 0},
        {{"probe", "sleep", "100", "kill", "15"}, 0, 0, SIGTERM, 0},
        {{"probe", "sleep", "30000"}, 0, 0, SIGTERM, 1},
    };
    std::vector<SYS_spawn_result> results(4 * std::size(rows));
    for (size_t i = 0; i < results.size(); ++i) {
        SYS_spawn_options o;
        o.timeout_ms = 300;
        ASSERT_EQ(start(rows[i % std::size(rows)].words, o, &results[i]), 0) << results[i].message;
    }
    wait_all(results);
    for (size_t i = 0; i < results.size(); ++i) {
        const Row& row = rows[i % std::size(rows)];
        const SYS_spawn_result& r = results[i];
        SCOPED_TRACE(row.words[1] + " " + row.words[2]);
        EXPECT_EQ(r.error, 0) << r.message;
        EXPECT_EQ(r.exited, row.exited);
        EXPECT_EQ(r.exit_status, row.exit_status);
        EXPECT_EQ(r.term_signal, row.term_signal);
        EXPECT_EQ(r.timed_out, row.timed_out);
    }
    EXPECT_GT(caught.load(), 0);
}

// Where the system reaps children, each job ends with ECHILD and no status,
// with or without a pidfd, ended before the wait or during it; never a hang.
TEST_F(WaitAny, SystemReapedChildrenGiveEchild) {
    for (bool no_zombies : {false, true}) {
        SCOPED_TRACE(no_zombies ? "SYS_no_zombies" : "SIGCHLD ignored");
        ScopedDisposition restore(SIGCHLD, no_zombies ? SIG_DFL : SIG_IGN);
        if (no_zombies) {
            ASSERT_EQ(SYS_no_zombies(), 0);
        }
        std::vector<SYS_spawn_result> results(4);
        for (size_t i = 0; i < results.size(); ++i) {
            SYS_spawn_options o;
            o.want_pidfd = i % 2;
            o.timeout_ms = 20000;
            ASSERT_EQ(start({"probe", "sleep", i < 2 ? "0" : "300"}, o, &results[i]), 0) << results[i].message;
        }
        usleep(100 * 1000);
        int64_t t0 = now_ns();
        wait_all(results);
        EXPECT_LT(now_ns() - t0, 10000 * kMs);
        for (SYS_spawn_result& r : results) {
            EXPECT_EQ(r.done, 1);
            EXPECT_EQ(r.error, ECHILD);
            EXPECT_EQ(r.exited, 0);
            EXPECT_EQ(r.timed_out, 0);
            EXPECT_EQ(std::string(r.message),
                      "SYS_wait_any: ERROR: cannot wait for pid " + std::to_string(r.pid) + ": No child processes\n");
            if (r.pidfd >= 0) close(r.pidfd);
        }
    }
}

// The pidfd works in the caller's own poll, stays the caller's after the
// wait. It comes with the child on both start paths, so a child reaped at
// once by someone else keeps it and no pidfd_open follows the start.
TEST_F(WaitAny, WantPidfdServesTheCallersPoll) {
    const int fds = count_open_fds();
    SYS_spawn_options o;
    o.want_pidfd = 1;
    SYS_spawn_result r;
    ASSERT_EQ(start({"probe", "sleep", "300", "exit", "4"}, o, &r), 0) << r.message;
    if (r.pidfd_error == ENOSYS) GTEST_SKIP() << "no pidfd_open here (valgrind; a kernel before 5.3): see WaitFallback";
    ASSERT_GE(r.pidfd, 0) << std::strerror(r.pidfd_error);
    EXPECT_EQ(r.pidfd_error, 0);
    EXPECT_EQ(fcntl(r.pidfd, F_GETFD), FD_CLOEXEC);
    pollfd p{r.pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "readable while the child runs";
    EXPECT_EQ(poll(&p, 1, 10000), 1) << "not readable once it ended";
    SYS_spawn_result* one[] = {&r};
    size_t ended = 9;
    ASSERT_EQ(SYS_wait_any(one, 1, 0, &ended), 0);
    EXPECT_EQ(ended, 0u);
    EXPECT_EQ(r.exited, 1);
    EXPECT_EQ(r.exit_status, 4);
    EXPECT_EQ(r.message[0], '\0');
    EXPECT_EQ(fcntl(r.pidfd, F_GETFD), FD_CLOEXEC) << "the library closed the caller's pidfd";
    close(r.pidfd);
    EXPECT_EQ(count_open_fds(), fds);

    steal_next_pidfd = true;
    SYS_spawn_result stolen;
    ASSERT_EQ(start({"probe", "exit", "0"}, o, &stolen), 0) << stolen.message;
    EXPECT_TRUE(steal_next_pidfd.exchange(false)) << "pidfd_open was called after a start that gave the pidfd";
    ASSERT_GE(stolen.pidfd, 0) << std::strerror(stolen.pidfd_error);
    EXPECT_EQ(stolen.pidfd_error, 0);
    one[0] = &stolen;
    ASSERT_EQ(SYS_wait_any(one, 1, -1, &ended), 0);
    EXPECT_EQ(stolen.exited, 1);
    close(stolen.pidfd);
    ScopedDisposition reaped_by_system(SIGCHLD, SIG_IGN);
    SYS_spawn_result gone;
    ASSERT_EQ(start({"probe", "exit", "0"}, o, &gone), 0) << gone.message;
    ASSERT_GE(gone.pidfd, 0) << "a child the system reaps keeps its pidfd: " << std::strerror(gone.pidfd_error);
    pollfd end{gone.pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&end, 1, 10000), 1) << "the pidfd does not name the child";
    close(gone.pidfd);
    EXPECT_EQ(count_open_fds(), fds);
}

// Refused with a message and EINVAL: nothing started, nothing touched.
TEST_F(WaitAny, Refusals) {
    SYS_spawn_result old_result;
    old_result.size = SYS_SPAWN_RESULT_SIZE_1_3;
    const std::string kept =
        "want_pidfd, and no_wait with timeout_ms or end_group_on_exit, need a result of this version's size";
    struct LaunchRow {
        std::string what;
        int no_wait, want_pidfd, timeout_ms, end_group;
        SYS_spawn_result* result;
    } launches[] = {
        {"want_pidfd goes with no_wait: a waiting launch has closed the pidfd by its return", 0, 1, 0, 0, nullptr},
        {kept, 1, 1, 0, 0, &old_result},
        {kept, 1, 0, 100, 0, &old_result},
        {kept, 1, 0, 0, 1, &old_result},
    };
    for (const LaunchRow& row : launches) {
        SCOPED_TRACE(row.what);
        SYS_spawn_options o;
        o.no_wait = row.no_wait;
        o.want_pidfd = row.want_pidfd;
        o.timeout_ms = row.timeout_ms;
        o.end_group_on_exit = o.new_process_group = row.end_group;
        SYS_spawn_result own;
        SYS_spawn_result* r = row.result ? row.result : &own;
        StderrCapture err;
        EXPECT_EQ(argv_launcher.launch({"probe", "exit", "0"}, &o, r), -1);
        std::string message = "SYS_spawn_argv_opts: ERROR: " + row.what + "\n";
        EXPECT_EQ(err.text(), message);
        EXPECT_EQ(r->message, message);
        EXPECT_EQ(r->error, EINVAL);
        EXPECT_TRUE(children_of_self().empty());
    }

    SYS_spawn_result running;
    ASSERT_EQ(start({"probe", "sleep", "200", "exit", "1"}, {}, &running), 0);
    SYS_spawn_result failed, strange, small;
    failed.pid = 0;
    strange.pid = running.pid;
    strange.signals_sent = 3;
    small.size = SYS_SPAWN_RESULT_SIZE_1_3;
    size_t ended = 0;
    struct CallRow {
        const char* what;
        std::vector<SYS_spawn_result*> list;
        bool null_list, null_ended;
        int timeout_ms;
    } calls[] = {
        {"ended is null", {&running}, false, true, 0},
        {"jobs is null", {&running}, true, false, 0},
        {"timeout_ms cannot be below -1", {&running}, false, false, -2},
        {"jobs[1] is null", {&running, nullptr}, false, false, 0},
        {"jobs[1] is smaller than this version's SYS_spawn_result", {&running, &small}, false, false, 0},
        {"jobs[1] holds no child: its pid is not above 0", {&running, &failed}, false, false, 0},
        {"jobs[0] has a signals_sent this library did not write", {&strange, &running}, false, false, 0},
    };
    for (CallRow& row : calls) {
        SCOPED_TRACE(row.what);
        StderrCapture err;
        errno = 0;
        EXPECT_EQ(SYS_wait_any(row.null_list ? nullptr : row.list.data(), row.list.size(), row.timeout_ms,
                               row.null_ended ? nullptr : &ended),
                  -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(err.text(), std::string("SYS_wait_any: ERROR: ") + row.what + "\n");
    }
    SYS_spawn_result* one[] = {&running};
    ASSERT_EQ(SYS_wait_any(one, 1, -1, &ended), 0) << "a refused call touched the job";
    EXPECT_EQ(running.exit_status, 1);
    errno = 0;
    EXPECT_EQ(SYS_wait_any(one, 1, -1, &ended), -1) << "a done job is waited for again";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(SYS_wait_any(nullptr, 0, -1, &ended), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
