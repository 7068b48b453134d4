// SPDX-License-Identifier: MIT
// How a launch ends: the deadline that ends the child's whole group, the
// wait for a pid from a no_wait launch, and a status that tells an exit
// from a signal. Time bounds are loose on purpose: a loaded two-core
// machine must pass, so no bound is tighter than a second and a half.
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_shim.h"
#include "support/fixtures.h"
#include "support/launch_support.h"
#include "support/opts_support.h"
#include "support/reliability.h"
#include "sysspawn.h"

using namespace testing_support;

namespace {

constexpr int kDeadlineMs = 300;
// Seconds past deadline and kill_after that still pass: a group end looks over /proc, which
// valgrind on a small machine slows past the usual room.
const double kSlack = running_under_valgrind() ? 4.5 : 1.5;

bool alive(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

// True once every writer of the pipe has closed it, within `ms`.
bool reaches_end_within(int read_fd, int ms) {
    pollfd p{read_fd, POLLIN, 0};
    while (poll(&p, 1, ms) > 0) {
        char buf[256];
        ssize_t n = read(read_fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
    return false;
}

class Deadline : public ::testing::TestWithParam<OptsLauncher> {
protected:
    void TearDown() override { reap_children(); }
};

// The grandchild holds the log file and a pipe; the deadline still returns,
// and nothing of the group is left.
TEST_P(Deadline, EndsTheChildsWholeGroup) {
    const OptsLauncher& launcher = GetParam();
    struct Row {
        const char* what;
        std::vector<std::string> words;
        bool group;
        int kill_after_ms;
        int term_signal;  // 0: SIGTERM or SIGKILL, whichever came first
    } rows[] = {
        {"both end at SIGTERM", {"probe", "grandchild", "30000", "sleep", "30000"}, true, 200, SIGTERM},
        {"both ignore SIGTERM", {"probe", "ignore", "15", "grandchild", "30000", "sleep", "30000"}, true, 200,
         SIGKILL},
        {"the grandchild outlives SIGTERM",
         {"probe", "ignore", "15", "grandchild", "30000", "default", "15", "sleep", "30000"}, true, 200, SIGTERM},
        {"SIGKILL at once", {"probe", "grandchild", "30000", "sleep", "30000"}, true, 0, 0},
        {"a child alone that ignores SIGTERM", {"probe", "ignore", "15", "sleep", "30000"}, false, 200, SIGKILL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchDir dir;
        std::string log = dir.file("log");
        Pipe err;
        SYS_spawn_options o;
        o.logfile = log.c_str();
        o.pipe_err = err.fd;
        o.new_process_group = row.group;
        o.timeout_ms = kDeadlineMs;
        o.kill_after_ms = row.kill_after_ms;
        SYS_spawn_result r;
        timespec start = monotonic_now();
        ASSERT_EQ(launcher.launch(row.words, &o, &r), 0) << r.message;
        double took = seconds_since(start);
        EXPECT_EQ(r.timed_out, 1);
        EXPECT_EQ(r.exited, 0);
        if (row.term_signal) {
            EXPECT_EQ(r.term_signal, row.term_signal);
        } else {
            EXPECT_TRUE(r.term_signal == SIGTERM || r.term_signal == SIGKILL) << r.term_signal;
        }
        // SIGKILL only once kill_after_ms have passed since the SIGTERM.
        const int earliest_ms = kDeadlineMs + (row.term_signal == SIGKILL ? row.kill_after_ms : 0);
        EXPECT_GE(took, earliest_ms / 1000.0 - 0.01);
        EXPECT_LT(took, (kDeadlineMs + row.kill_after_ms) / 1000.0 + kSlack);
        err.close_end(1);
        EXPECT_TRUE(reaches_end_within(err.fd[0], 5000)) << "a process still holds the pipe";
        if (row.group) {
            EXPECT_TRUE(group_gone_within(r.pid, 5000)) << live_in_group(r.pid).size() << " left";
        }
    }
}

// The leader ends at the SIGTERM; a member whose handler cleans up for
// 100 ms gets the same grace and finishes, and the call returns once it did,
// long before kill_after_ms.
TEST_P(Deadline, GroupMembersGetTheGrace) {
    ScratchDir dir;
    std::string marker = dir.file("cleaned");
    SYS_spawn_options o;
    o.new_process_group = 1;
    o.timeout_ms = kDeadlineMs;
    o.kill_after_ms = 5000;
    SYS_spawn_result r;
    timespec start = monotonic_now();
    ASSERT_EQ(GetParam().launch({"probe", "onterm", "100", marker, "grandchild", "30000", "default", "15", "sleep",
                                 "30000"},
                                &o, &r),
              0)
        << r.message;
    double took = seconds_since(start);
    EXPECT_EQ(r.timed_out, 1);
    EXPECT_EQ(r.term_signal, SIGTERM);
    EXPECT_EQ(read_file(marker), "done") << "the member's cleanup was cut short";
    EXPECT_GE(took, (kDeadlineMs + 100) / 1000.0 - 0.01);
    EXPECT_LT(took, kDeadlineMs / 1000.0 + kSlack);
    EXPECT_TRUE(live_in_group(r.pid).empty()) << "returned with a live member";
}

// A stopped job gets SIGCONT with its SIGTERM, so it ends at the SIGTERM
// instead of waiting for the SIGKILL.
TEST_P(Deadline, StoppedJobEndsAtTheSigterm) {
    for (int group : {0, 1}) {
        SCOPED_TRACE(group ? "group" : "alone");
        SYS_spawn_options o;
        o.new_process_group = group;
        o.timeout_ms = kDeadlineMs;
        o.kill_after_ms = 20000;
        SYS_spawn_result r;
        timespec start = monotonic_now();
        ASSERT_EQ(GetParam().launch({"probe", "stop", "sleep", "30000"}, &o, &r), 0) << r.message;
        EXPECT_LT(seconds_since(start), kDeadlineMs / 1000.0 + kSlack);
        EXPECT_EQ(r.timed_out, 1);
        EXPECT_EQ(r.term_signal, SIGTERM);
    }
}

// A child that ends first is reaped as it ends, and nothing is signalled:
// its grandchild lives on.
TEST_P(Deadline, ChildEndingFirstIsNotSignalled) {
    Pipe err;
    SYS_spawn_options o;
    o.pipe_err = err.fd;
    o.new_process_group = 1;
    o.timeout_ms = 20000;
    o.kill_after_ms = 100;
    SYS_spawn_result r;
    timespec start = monotonic_now();
    ASSERT_EQ(GetParam().launch({"probe", "grandchild", "1000", "sleep", "100", "exit", "3"}, &o, &r), 0);
    EXPECT_LT(seconds_since(start), 10.0);
    EXPECT_EQ(r.timed_out, 0);
    EXPECT_EQ(r.exited, 1);
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(live_in_group(r.pid).size(), 1u) << "the grandchild was ended";
    err.close_end(1);
    EXPECT_TRUE(reaches_end_within(err.fd[0], 10000));
}

// How it ended, never mixed up: exit 9 is not signal 9.
TEST_P(Deadline, ExitAndSignalAreToldApart) {
    struct Row {
        std::vector<std::string> words;
        int exited, exit_status, term_signal;
    } rows[] = {
        {{"probe", "exit", "9"}, 1, 9, 0},
        {{"probe", "kill", "9"}, 0, 0, 9},
        {{"probe", "exit", "0"}, 1, 0, 0},
        {{"probe", "kill", "15"}, 0, 0, 15},
        {{"probe", "exit", "255"}, 1, 255, 0},
    };
    for (const Row& row : rows) {
        for (int no_wait : {0, 1}) {
            SCOPED_TRACE(row.words[1] + " " + row.words[2] + (no_wait ? " through SYS_wait_process" : ""));
            SYS_spawn_options o;
            o.no_wait = no_wait;
            SYS_spawn_result r;
            ASSERT_EQ(GetParam().launch(row.words, &o, &r), 0) << r.message;
            if (no_wait) {
                ASSERT_EQ(SYS_wait_process(r.pid, 0, 0, &r), 0) << r.message;
            }
            EXPECT_EQ(r.exited, row.exited);
            EXPECT_EQ(r.exit_status, row.exit_status);
            EXPECT_EQ(r.term_signal, row.term_signal);
            EXPECT_EQ(r.core_dumped, 0);
            EXPECT_EQ(r.timed_out, 0);
        }
    }
}

// Whether this system writes a core for `words` started in `dir`, seen on a
// child started without the library.
bool dumps_core_in(std::vector<std::string> words, const std::string& dir) {
    std::vector<char*> argv = argv_pointers(words);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid;
    int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (err != 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFSIGNALED(status) && WCOREDUMP(status);
}

// A child that aborts with its core limit raised, in a scratch folder of its
// own: the result says it dumped core, through the waiting launch and
// SYS_wait_process alike.
TEST_P(Deadline, CoreDumpIsReported) {
    const std::vector<std::string> words = {"probe", "corelimit", "max", "kill", "6"};
    ScratchDir control;
    if (!dumps_core_in(words, control.path())) {
        rlimit core{};
        getrlimit(RLIMIT_CORE, &core);
        std::string pattern = read_file("/proc/sys/kernel/core_pattern");
        if (!pattern.empty() && pattern.back() == '\n') pattern.pop_back();
        GTEST_SKIP() << "no core is made here: core_pattern '" << pattern << "', RLIMIT_CORE hard limit "
                     << core.rlim_max;
    }
    for (int no_wait : {0, 1}) {
        SCOPED_TRACE(no_wait ? "SYS_wait_process" : "waiting launch");
        ScratchDir dir;
        SYS_spawn_options o;
        o.workdir = dir.path().c_str();
        o.no_wait = no_wait;
        SYS_spawn_result r;
        ASSERT_EQ(GetParam().launch(words, &o, &r), 0) << r.message;
        if (no_wait) {
            ASSERT_EQ(SYS_wait_process(r.pid, 0, 0, &r), 0) << r.message;
        }
        EXPECT_EQ(r.exited, 0);
        EXPECT_EQ(r.term_signal, SIGABRT);
        EXPECT_EQ(r.core_dumped, 1);
    }
}

// A pid from the non-blocking launch, with and without a deadline; a group
// leader is ended with its group.
TEST_P(Deadline, WaitProcessTakesANoWaitChild) {
    struct Row {
        std::vector<std::string> words;
        bool group;
        int timeout_ms;
        int exited, exit_status, term_signal, timed_out;
    } rows[] = {
        {{"probe", "sleep", "50", "exit", "4"}, false, 0, 1, 4, 0, 0},
        {{"probe", "sleep", "50", "exit", "4"}, false, 20000, 1, 4, 0, 0},
        {{"probe", "sleep", "30000"}, false, kDeadlineMs, 0, 0, SIGTERM, 1},
        {{"probe", "grandchild", "30000", "sleep", "30000"}, true, kDeadlineMs, 0, 0, SIGTERM, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.words[1] + (row.group ? " group" : "") + " timeout " + std::to_string(row.timeout_ms));
        Pipe err;
        SYS_spawn_options o;
        o.no_wait = 1;
        o.new_process_group = row.group;
        o.pipe_err = err.fd;
        SYS_spawn_result r;
        ASSERT_EQ(GetParam().launch(row.words, &o, &r), 0) << r.message;
        err.close_end(1);
        pid_t pid = r.pid;
        timespec start = monotonic_now();
        ASSERT_EQ(SYS_wait_process(pid, row.timeout_ms, 100, &r), 0) << r.message;
        EXPECT_LT(seconds_since(start), row.timed_out ? (kDeadlineMs + 100) / 1000.0 + kSlack : 10.0);
        EXPECT_EQ(r.pid, pid);
        EXPECT_EQ(r.exited, row.exited);
        EXPECT_EQ(r.exit_status, row.exit_status);
        EXPECT_EQ(r.term_signal, row.term_signal);
        EXPECT_EQ(r.timed_out, row.timed_out);
        EXPECT_TRUE(reaches_end_within(err.fd[0], 5000));
    }
}

// A pid that is not ours is refused before any signal is sent.
TEST(WaitProcess, RefusesWhatIsNotItsChild) {
    Pipe report(O_CLOEXEC);
    pid_t helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {  // leaves an orphan that is not our child
        pid_t orphan = fork();
        if (orphan == 0) {
            execlp("probe", "probe", "sleep", "30000", static_cast<char*>(nullptr));
            _exit(127);
        }
        write_all(report.fd[1], std::to_string(orphan));
        _exit(0);
    }
    report.close_end(1);
    ASSERT_EQ(waitpid(helper, nullptr, 0), helper);
    pid_t stranger = static_cast<pid_t>(std::atol(read_all(report.fd[0]).c_str()));
    ASSERT_GT(stranger, 0);
    // A signal takes a moment to end the stranger, so it is watched for a while
    // afterwards: through a pidfd, or where there is none (valgrind) by looking.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, stranger, 0));
    for (int timeout_ms : {0, 100}) {
        SCOPED_TRACE(timeout_ms);
        SYS_spawn_result r;
        StderrCapture err;
        EXPECT_EQ(SYS_wait_process(stranger, timeout_ms, 0, &r), -1);
        std::string message = "SYS_wait_process: ERROR: cannot wait for pid " + std::to_string(stranger) + ": " +
                              std::strerror(ECHILD) + "\n";
        EXPECT_EQ(err.text(), message);
        EXPECT_EQ(r.message, message);
        EXPECT_EQ(r.error, ECHILD);
        EXPECT_EQ(r.timed_out, 0);
    }
    bool ended = false;
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        ended = poll(&p, 1, 200) != 0;
        close(pidfd);
    }
    for (int waited = 0; pidfd < 0 && waited < 200 && !ended; waited += 10) {
        usleep(10000);
        ended = !alive(stranger);
    }
    EXPECT_FALSE(ended) << "the stranger was signalled";
    kill(stranger, SIGKILL);

    struct Row {
        pid_t pid;
        int timeout_ms, kill_after_ms;
        const char* what;
    } rows[] = {
        {0, 0, 0, "the pid must be a child's, above 0"},
        {-1, 0, 0, "the pid must be a child's, above 0"},
        {stranger, -1, 0, "timeout_ms and kill_after_ms cannot be negative"},
        {stranger, 0, -1, "timeout_ms and kill_after_ms cannot be negative"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SYS_spawn_result r;
        StderrCapture err;
        EXPECT_EQ(SYS_wait_process(row.pid, row.timeout_ms, row.kill_after_ms, &r), -1);
        std::string message = std::string("SYS_wait_process: ERROR: ") + row.what + "\n";
        EXPECT_EQ(err.text(), message);
        EXPECT_EQ(r.message, message);
        EXPECT_EQ(r.error, EINVAL);
    }
}

// A handler without SA_RESTART, hit every few milliseconds, cuts no wait
// short and loses no byte of input or output; the caller's SIGCHLD action and
// mask, and its other children, stay.
TEST(Deadline, SignalsAndOtherChildrenAreLeftAlone) {
    ScopedDisposition usr1(SIGUSR1, [](int) {});
    std::vector<std::string> other_words = {"probe", "exit", "5"};
    std::vector<char*> other_argv = argv_pointers(other_words);
    pid_t other;
    ASSERT_EQ(posix_spawnp(&other, "probe", nullptr, nullptr, other_argv.data(), environ), 0);
    struct sigaction chld_before, chld_after;
    sigaction(SIGCHLD, nullptr, &chld_before);
    sigset_t mask_before, mask_after;
    sigemptyset(&mask_before);  // the kernel fills only the first 8 bytes
    sigemptyset(&mask_after);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);

    std::atomic<bool> done{false};
    pthread_t waiter = pthread_self();
    std::thread nag([&] {
        while (!done.load()) {
            pthread_kill(waiter, SIGUSR1);
            usleep(2000);
        }
    });
    SYS_spawn_options o;
    o.timeout_ms = 20000;
    SYS_spawn_result ended, timed;
    int rc_ended = SYS_spawn_process_opts("probe sleep 300 exit 2", &o, &ended);
    o.timeout_ms = kDeadlineMs;
    int rc_timed = SYS_spawn_process_opts("probe sleep 30000", &o, &timed);
    const std::string input(1 << 20, 'i');
    SYS_spawn_options fed;
    fed.input = input.data();
    fed.input_size = input.size();
    fed.capture_out = 1;
    fed.timeout_ms = 20000;
    SYS_spawn_result catted;
    int rc_catted = SYS_spawn_process_opts("probe sleep 100 cat", &fed, &catted);
    done = true;
    nag.join();
    ASSERT_EQ(rc_catted, 0) << catted.message;
    EXPECT_EQ(catted.timed_out, 0);
    EXPECT_EQ(catted.out_size, input.size());
    EXPECT_TRUE(catted.out && std::string(catted.out, catted.out_size) == input);
    SYS_spawn_result_release(&catted);

    ASSERT_EQ(rc_ended, 0) << ended.message;
    EXPECT_EQ(ended.exited, 1);
    EXPECT_EQ(ended.exit_status, 2);
    EXPECT_EQ(ended.timed_out, 0);
    ASSERT_EQ(rc_timed, 0) << timed.message;
    EXPECT_EQ(timed.timed_out, 1);
    EXPECT_EQ(timed.term_signal, SIGTERM);
    sigaction(SIGCHLD, nullptr, &chld_after);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
    EXPECT_EQ(chld_after.sa_handler, chld_before.sa_handler);
    EXPECT_EQ(chld_after.sa_flags, chld_before.sa_flags);
    for (int sig = 1; sig < SIGRTMIN; ++sig)
        EXPECT_EQ(sigismember(&mask_after, sig), sigismember(&mask_before, sig)) << sig;
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other) << "another child was taken";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5);
}

// Measured with this test's own clock from before the call, no deadline
// ends a job before its time: the library's clock runs in nanoseconds and
// its waits are never rounded down.
TEST(Deadline, NoneFiresEarly) {
    const char* argv[] = {"probe-static", "sleep", "30000", nullptr};
    int early = 0, not_timed_out = 0;
    double earliest = 1;
    for (int i = 0; i < 1000; ++i) {
        SYS_spawn_options o;
        o.timeout_ms = 1;
        SYS_spawn_result r;
        timespec start = monotonic_now();
        ASSERT_EQ(SYS_spawn_argv_opts(argv, &o, &r), 0) << r.message;
        double took = seconds_since(start);
        earliest = std::min(earliest, took);
        early += took < 0.001;
        not_timed_out += r.timed_out != 1;
    }
    EXPECT_EQ(early, 0) << "earliest return after " << earliest * 1000 << " ms";
    EXPECT_EQ(not_timed_out, 0);
}

// A poll that fails (ENOMEM) becomes a bounded nap: the job is not taken
// for timed out, its output still arrives, and a real deadline still acts.
TEST(Deadline, PollFailureIsNotTheDeadline) {
    fault_reset();
    fault_arm_times("ppoll", ENOMEM, 1000000);
    SYS_spawn_options o;
    o.timeout_ms = 10000;
    o.capture_out = 1;
    SYS_spawn_result r;
    const char* argv[] = {"probe", "sleep", "200", "write", "1", "hi", nullptr};
    ASSERT_EQ(SYS_spawn_argv_opts(argv, &o, &r), 0) << r.message;
    EXPECT_EQ(r.timed_out, 0);
    EXPECT_EQ(r.exited, 1);
    EXPECT_EQ(std::string(r.out ? r.out : "(null)"), "hi");
    SYS_spawn_result_release(&r);
    EXPECT_GT(fault_calls("ppoll"), 1);

    SYS_spawn_options timed;
    timed.timeout_ms = kDeadlineMs;
    timed.kill_after_ms = 100;
    const char* sleeper[] = {"probe", "ignore", "15", "sleep", "30000", nullptr};
    timespec start = monotonic_now();
    ASSERT_EQ(SYS_spawn_argv_opts(sleeper, &timed, &r), 0) << r.message;
    double took = seconds_since(start);
    EXPECT_EQ(r.timed_out, 1);
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_GE(took, (kDeadlineMs + 100) / 1000.0);
    EXPECT_LT(took, (kDeadlineMs + 100) / 1000.0 + kSlack);
    fault_reset();
}

// Kernels before 5.3 have no pidfd_open: a filter makes it fail with ENOSYS
// in a process of its own, and the bounded polling loop takes over.
TEST(Deadline, WorksWithoutPidfd) {
    std::string seen = run_in_own_process([](CaseReport& report) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (!report.check(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                              prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0,
                          std::string("cannot install the filter: ") + std::strerror(errno)))
            return;
        report.check(syscall(SYS_pidfd_open, getpid(), 0) < 0 && errno == ENOSYS, "pidfd_open still works");
        SYS_spawn_options o;
        o.timeout_ms = 10000;
        SYS_spawn_result r;
        int rc = SYS_spawn_process_opts("probe sleep 50 exit 6", &o, &r);
        report.check(rc == 0 && r.exited && r.exit_status == 6 && !r.timed_out,
                     "ended first: rc " + std::to_string(rc) + ", status " + std::to_string(r.exit_status));
        o.timeout_ms = kDeadlineMs;
        o.kill_after_ms = 100;
        timespec start = monotonic_now();
        rc = SYS_spawn_process_opts("probe ignore 15 sleep 30000", &o, &r);
        double took = seconds_since(start);
        report.check(rc == 0 && r.timed_out && r.term_signal == SIGKILL,
                     "timed out: rc " + std::to_string(rc) + ", signal " + std::to_string(r.term_signal));
        report.check(took >= (kDeadlineMs + 100) / 1000.0 - 0.01 && took < (kDeadlineMs + 100) / 1000.0 + kSlack,
                     "took " + std::to_string(took) + " s");
        // A child the system reaped is gone at once: no waiting out the deadline, no signal to its old pid.
        SYS_no_zombies();
        o.timeout_ms = 20000;
        o.quiet = 1;
        start = monotonic_now();
        rc = SYS_spawn_process_opts("probe exit 0", &o, &r);
        took = seconds_since(start);
        report.check(rc == -1 && r.error == ECHILD,
                     "after SYS_no_zombies: rc " + std::to_string(rc) + ", " + r.message);
        report.check(took < 10, "after SYS_no_zombies the wait took " + std::to_string(took) + " s");
    }, 40);
    EXPECT_EQ(seen, "");
}

// The system reaps the child first, so the wait fails as the 1.x one does.
TEST(Deadline, AfterNoZombiesTheWaitFails) {
    ASSERT_EQ(SYS_no_zombies(), 0);
    struct Row {
        const char* text;
        int timeout_ms;
    } rows[] = {{"probe exit 0", 0}, {"probe sleep 50", 20000}, {"probe sleep 30000", kDeadlineMs}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        SYS_spawn_options o;
        o.timeout_ms = row.timeout_ms;
        SYS_spawn_result r;
        StderrCapture err;
        EXPECT_EQ(SYS_spawn_process_opts(row.text, &o, &r), -1);
        std::string message = "SYS_spawn_process_opts: ERROR: cannot wait for pid " + std::to_string(r.pid) + ": " +
                              std::strerror(ECHILD) + "\n";
        EXPECT_EQ(err.text(), message);
        EXPECT_EQ(r.message, message);
        EXPECT_EQ(r.error, ECHILD);
    }
    EXPECT_TRUE(no_children_within(5000));
}

INSTANTIATE_TEST_SUITE_P(Opts, Deadline, ::testing::ValuesIn(opts_launchers),
                         [](const ::testing::TestParamInfo<OptsLauncher>& info) {
                             return std::string(info.param.text ? "Text" : "Argv");
                         });

}  // namespace
