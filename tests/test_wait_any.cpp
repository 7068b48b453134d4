// SPDX-License-Identifier: MIT
// Many no_wait jobs from one thread: SYS_wait_any's deadlines and grace,
// across calls; the children it must leave alone; SIGCHLD as the caller set
// it; want_pidfd in the caller's own poll; the refusals. Upper time bounds
// are loose on purpose (a loaded machine must pass); the lower ones are exact.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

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
// names a stranger (here our parent, which is no child of ours). Every
// pidfd_open and waitid is counted, to tell what one wait costs.
namespace {
std::atomic<bool> steal_next_pidfd{false};
std::atomic<int> pidfd_opens{0};
std::atomic<int> waitids{0};
}

extern "C" int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
    static auto real = reinterpret_cast<int (*)(idtype_t, id_t, siginfo_t*, int)>(dlsym(RTLD_NEXT, "waitid"));
    ++waitids;
    return real(type, id, info, options);
}

extern "C" long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& arg : a) arg = va_arg(ap, long);
    va_end(ap);
    static auto real = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
    if (number == SYS_pidfd_open) ++pidfd_opens;
    if (number == SYS_pidfd_open && steal_next_pidfd.exchange(false)) {
        waitpid(static_cast<pid_t>(a[0]), nullptr, 0);
        return real(number, static_cast<long>(getppid()), 0L, 0L, 0L, 0L, 0L);
    }
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSlackNs = 3000 * kMs;  // past the deadline and grace, still a pass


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

// Whether this process gets pidfds (not under valgrind or the fallback shim).
bool have_pidfds() {
    SYS_spawn_options o;
    o.want_pidfd = 1;
    SYS_spawn_result r;
    if (start({"probe", "exit", "0"}, o, &r) != 0) return false;
    if (r.pidfd >= 0) close(r.pidfd);
    waitpid(r.pid, nullptr, 0);
    return r.pidfd >= 0;
}

std::vector<SYS_spawn_result*> pointers(std::vector<SYS_spawn_result>& results) {
    std::vector<SYS_spawn_result*> list;
    for (SYS_spawn_result& r : results) list.push_back(&r);
    return list;
}

// Each listed job costs one pidfd_open in all, not one per call; the pidfd
// stays in its result between calls and is closed at done, the field -1, so
// a 1.4 caller closing pidfd >= 0 after done closes nothing. Handing out an
// ended job looks at that job, not at every other ended one, and a job its
// pidfd told ended costs no waitid but its reap: a call's one look is the
// precheck for any ended child.
TEST_F(WaitAny, KeepsItsPidfdsAndLooksOnlyAtWhatIsHandedOut) {
    if (!have_pidfds()) GTEST_SKIP() << "no pidfd_open here (valgrind; a kernel before 5.3): see WaitFallback";
    constexpr int kJobs = 40;
    for (bool take_all : {false, true}) {
        SCOPED_TRACE(take_all ? "SYS_wait_ended" : "SYS_wait_any");
        const int fds = count_open_fds();
        std::vector<SYS_spawn_result> results(kJobs);
        for (SYS_spawn_result& r : results) ASSERT_EQ(start({"probe", "sleep", "30000"}, {}, &r), 0) << r.message;
        std::vector<SYS_spawn_result*> list = pointers(results);
        pidfd_opens = 0;
        size_t ended = 0;
        for (int call = 0; call < 5; ++call) ASSERT_EQ(SYS_wait_any(list.data(), list.size(), 0, &ended), 1);
        EXPECT_EQ(pidfd_opens.load(), kJobs) << "a pidfd opened per job and call";
        EXPECT_EQ(count_open_fds(), fds + kJobs);
        for (const SYS_spawn_result& r : results) {
            EXPECT_GE(r.pidfd, 0);
            EXPECT_EQ(r.library_pidfd, 1);
            kill(r.pid, SIGKILL);
        }
        for (const SYS_spawn_result& r : results) {
            siginfo_t info{};
            waitid(P_PID, static_cast<id_t>(r.pid), &info, WEXITED | WNOWAIT);
        }
        waitids = 0;
        int handed = 0, calls = 0;
        std::vector<size_t> taken(kJobs);
        size_t got = 0;
        for (;; ++calls) {
            got = 1;
            int rc = take_all ? SYS_wait_ended(list.data(), list.size(), -1, taken.data(), taken.size(), &got)
                              : SYS_wait_any(list.data(), list.size(), -1, &taken[0]);
            if (rc != 0) break;
            for (size_t k = 0; k < got; ++k) {
                EXPECT_EQ(results[taken[k]].pidfd, -1) << "a library pidfd left to the caller at done";
                EXPECT_EQ(results[taken[k]].library_pidfd, 0);
                EXPECT_EQ(results[taken[k]].term_signal, SIGKILL);
                ++handed;
            }
        }
        EXPECT_EQ(handed, kJobs);
        EXPECT_LE(waitids.load(), 3 * kJobs) << "every ended job looked at on every call";
        EXPECT_LE(waitids.load(), calls) << "a waitid per ended job beside its reap";
        EXPECT_EQ(pidfd_opens.load(), kJobs);
        EXPECT_EQ(count_open_fds(), fds);
    }
}

// SYS_wait_ended hands out every ended job at once, lowest indexes first up
// to max_ended, leaves the running ones, and waits like SYS_wait_any.
TEST_F(WaitAny, WaitEndedTakesEveryEndedJobAtOnce) {
    struct Row {
        size_t max_ended;
        std::vector<size_t> first;  // the indexes of the first call
    } rows[] = {
        {16, {0, 2, 3, 5}},
        {2, {0, 2}},
        {1, {0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("max_ended " + std::to_string(row.max_ended));
        const int fds = count_open_fds();
        // Jobs 1 and 4 run on; the others end at once, each with its own status.
        std::vector<SYS_spawn_result> results(6);
        for (size_t i = 0; i < results.size(); ++i) {
            const bool runs = i == 1 || i == 4;
            ASSERT_EQ(start({"probe", "sleep", runs ? "400" : "0", "exit", std::to_string(10 + i)}, {}, &results[i]), 0);
        }
        for (size_t i : {0, 2, 3, 5}) {
            siginfo_t info{};
            waitid(P_PID, static_cast<id_t>(results[i].pid), &info, WEXITED | WNOWAIT);
        }
        std::vector<SYS_spawn_result*> list = pointers(results);
        std::vector<size_t> ended(row.max_ended, 99);
        size_t got = 99;
        ASSERT_EQ(SYS_wait_ended(list.data(), list.size(), -1, ended.data(), row.max_ended, &got), 0);
        EXPECT_EQ(std::vector<size_t>(ended.begin(), ended.begin() + got), row.first);
        std::vector<int> handed(results.size(), 0);
        for (size_t k = 0; k < got; ++k) ++handed[ended[k]];
        for (int64_t give_up = now_ns() + 10000 * kMs; now_ns() < give_up;) {
            int rc = SYS_wait_ended(list.data(), list.size(), 500, ended.data(), row.max_ended, &got);
            if (rc == -1) {
                EXPECT_EQ(errno, ECHILD);
                break;
            }
            EXPECT_EQ(rc == 1, got == 0);
            for (size_t k = 0; k < got; ++k) ++handed[ended[k]];
        }
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(handed[i], 1) << "job " << i;
            EXPECT_EQ(results[i].done, 1);
            EXPECT_EQ(results[i].exit_status, static_cast<int>(10 + i));
            EXPECT_EQ(results[i].pidfd, -1);
        }
        EXPECT_EQ(count_open_fds(), fds);
    }
}

// A handler that runs during the wait ends SYS_wait_ended with EINTR, with
// SA_RESTART or without, and touches no job; SYS_wait_any polls on, as its
// 1.4 callers expect.
TEST_F(WaitAny, WaitEndedReturnsWhenAHandlerRan) {
    static std::atomic<int> caught{0};
    for (int flags : {0, static_cast<int>(SA_RESTART)}) {
        SCOPED_TRACE(flags ? "SA_RESTART" : "no SA_RESTART");
        ScopedDisposition usr1(SIGUSR1, [](int) { ++caught; }, flags);
        SYS_spawn_options o;
        o.timeout_ms = 20000;
        SYS_spawn_result r;
        ASSERT_EQ(start({"probe", "sleep", "1500", "exit", "4"}, o, &r), 0) << r.message;
        SYS_spawn_result* one[] = {&r};
        const pthread_t waiter = pthread_self();
        std::thread poke([waiter] {
            usleep(200 * 1000);
            pthread_kill(waiter, SIGUSR1);
        });
        caught = 0;
        size_t ended = 9, got = 9;
        int64_t t0 = now_ns();
        errno = 0;
        EXPECT_EQ(SYS_wait_ended(one, 1, 5000, &ended, 1, &got), -1);
        EXPECT_EQ(errno, EINTR);
        EXPECT_LT(now_ns() - t0, 1400 * kMs) << "the wait went on after the handler";
        poke.join();
        EXPECT_EQ(caught.load(), 1);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(ended, 9u);
        EXPECT_EQ(r.done, 0);
        EXPECT_EQ(r.signals_sent, 0);

        std::thread again([waiter] {
            usleep(100 * 1000);
            pthread_kill(waiter, SIGUSR1);
        });
        EXPECT_EQ(SYS_wait_any(one, 1, -1, &ended), 0);
        again.join();
        EXPECT_EQ(caught.load(), 2);
        EXPECT_EQ(ended, 0u);
        EXPECT_EQ(r.exit_status, 4);
    }
}

// A job dropped before done keeps the library's pidfd in its result:
// SYS_wait_process on that result closes it, and leaves any other alone.
TEST_F(WaitAny, WaitProcessClosesALibraryPidfd) {
    if (!have_pidfds()) GTEST_SKIP() << "no pidfd_open here (valgrind; a kernel before 5.3): see WaitFallback";
    const int fds = count_open_fds();
    SYS_spawn_result dropped;
    ASSERT_EQ(start({"probe", "sleep", "200", "exit", "3"}, {}, &dropped), 0);
    SYS_spawn_result* one[] = {&dropped};
    size_t ended = 0;
    ASSERT_EQ(SYS_wait_any(one, 1, 0, &ended), 1);
    ASSERT_EQ(dropped.library_pidfd, 1);
    const int pidfd = dropped.pidfd;
    ASSERT_EQ(SYS_wait_process(dropped.pid, 0, 0, &dropped), 0) << dropped.message;
    EXPECT_EQ(dropped.exit_status, 3);
    EXPECT_EQ(dropped.pidfd, -1);
    EXPECT_EQ(fcntl(pidfd, F_GETFD), -1) << "the library's pidfd was lost open";
    EXPECT_EQ(count_open_fds(), fds);

    // A result that says so but whose descriptor is no pidfd of that child: not closed.
    SYS_spawn_result strange;
    ASSERT_EQ(start({"probe", "exit", "5"}, {}, &strange), 0);
    int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
    strange.pidfd = other;
    strange.library_pidfd = 1;
    ASSERT_EQ(SYS_wait_process(strange.pid, 0, 0, &strange), 0) << strange.message;
    EXPECT_EQ(fcntl(other, F_GETFD), FD_CLOEXEC) << "a descriptor that is not the child's pidfd was closed";
    close(other);
    EXPECT_EQ(count_open_fds(), fds);
}

// The refusals of SYS_wait_ended, each with its message; nothing is touched.
TEST_F(WaitAny, WaitEndedRefusals) {
    SYS_spawn_result running;
    ASSERT_EQ(start({"probe", "sleep", "200", "exit", "1"}, {}, &running), 0);
    SYS_spawn_result odd;
    odd.pid = running.pid;
    odd.library_pidfd = 2;
    size_t ended[4], got = 7;
    struct Row {
        const char* what;
        std::vector<SYS_spawn_result*> list;
        bool null_list, null_ended, null_got;
        size_t max_ended;
        int timeout_ms;
    } rows[] = {
        {"ended is null", {&running}, false, true, false, 4, 0},
        {"n_ended is null", {&running}, false, false, true, 4, 0},
        {"max_ended is 0", {&running}, false, false, false, 0, 0},
        {"jobs is null", {&running}, true, false, false, 4, 0},
        {"timeout_ms cannot be below -1", {&running}, false, false, false, 4, -2},
        {"jobs[1] is null", {&running, nullptr}, false, false, false, 4, 0},
        {"jobs[0] has a library_pidfd this library did not write", {&odd, &running}, false, false, false, 4, 0},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        StderrCapture err;
        errno = 0;
        EXPECT_EQ(SYS_wait_ended(row.null_list ? nullptr : row.list.data(), row.list.size(), row.timeout_ms,
                                 row.null_ended ? nullptr : ended, row.max_ended, row.null_got ? nullptr : &got),
                  -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(err.text(), std::string("SYS_wait_ended: ERROR: ") + row.what + "\n");
    }
    SYS_spawn_result* one[] = {&running};
    ASSERT_EQ(SYS_wait_ended(one, 1, -1, ended, 4, &got), 0) << "a refused call touched the job";
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(running.exit_status, 1);
    errno = 0;
    EXPECT_EQ(SYS_wait_ended(one, 1, -1, ended, 4, &got), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
