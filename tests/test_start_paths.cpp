// SPDX-License-Identifier: MIT
// The per-launch functions' two start paths give the same results and the
// same children: start_cases runs one table of launches in a process of its
// own, once through clone3, once with the fallback forced, and once under a
// seccomp filter that refuses clone3 as container runtimes do.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/launch_support.h"

using namespace testing_support;

namespace {

// How a search of the caller's PATH for a name found nowhere ends here: EACCES
// where an entry cannot be searched (as for a user without root, with root's
// folders on its PATH), else ENOENT.
int missing_program_error() {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "/bin:/usr/bin";
    for (size_t at = 0;; ) {
        size_t end = rest.find(':', at);
        std::string entry = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
        std::string candidate = (entry.empty() ? "." : entry) + "/no-such-program-sysspawn";
        if (access(candidate.c_str(), X_OK) != 0 && errno == EACCES) return EACCES;
        if (end == std::string::npos) return ENOENT;
        at = end + 1;
    }
}

Ran start_cases(const ScratchDir& dir, std::vector<std::string> mode, bool fallback) {
    std::optional<ScopedEnv> start;
    if (fallback) start.emplace("SYSSPAWN_START", "fallback");
    else start.emplace("SYSSPAWN_START", std::nullopt);
    std::vector<std::string> argv = {START_CASES_PATH, dir.path()};
    argv.insert(argv.end(), mode.begin(), mode.end());
    return run_program(argv);
}

// What one case's report begins with on the clone3 path, so that both paths
// going wrong the same way cannot pass.
TEST(StartPaths, FallbackGivesWhatClone3Gives) {
    ScratchDir dir;
    const Ran clone3 = start_cases(dir, {}, false);
    ASSERT_EQ(clone3.status, 0) << clone3.err;
    const std::string d = dir.path();
    const int missing = missing_program_error();
    const std::string no_probe = "cannot start 'probe': execve error=2 (No such file or directory) on the child's PATH '" + d + "/none'";
    struct Expected {
        const char* name;
        std::string head;  // the lines after "== NAME"
    } expected[] = {
        {"missing program", "rc -1 error " + std::to_string(missing) + " exited 0 status 0 signal 0 timed_out 0 pidfd no\n"
                            "message SYS_spawn_argv_opts: ERROR: cannot start 'no-such-program-sysspawn': execve error=" +
                                std::to_string(missing) + " (" + std::strerror(missing) + ")\n"},
        {"missing program on the child's PATH", "rc -1 error 2 exited 0 status 0 signal 0 timed_out 0 pidfd no\n"
                                                "message SYS_spawn_argv_opts: ERROR: " + no_probe + "\n"},
        {"not executable", "rc -1 error 13 "},
        {"a directory", "rc -1 error 13 "},
        {"no #! and garbage", "rc -1 error 8 "},
        {"found before garbage on PATH", "rc -1 error 8 "},
        {"argument too long", "rc -1 error 7 "},
        {"missing working directory", "rc -1 error 2 exited 0 status 0 signal 0 timed_out 0 pidfd no\n"
                                      "message SYS_spawn_argv_opts: ERROR: cannot start 'probe': cannot use working directory '" + d + "/none': No such file or directory\n"},
        {"bad descriptor in pipe_out", "rc -1 error 9 exited 0 status 0 signal 0 timed_out 0 pidfd no\n"
                                       "message SYS_spawn_argv_opts: ERROR: cannot start 'probe': dup2 error=9 (Bad file descriptor)\n"},
        {"plain", "rc 0 error 0 exited 1 status 0 signal 0 timed_out 0 pidfd no\nmessage \nargv probe\nargv seen\n"},
        {"deadline", "rc 0 error 0 exited 0 status 0 signal 15 timed_out 1 "},
        {"killed", "rc 0 error 0 exited 0 status 0 signal 9 "},
        {"no_wait, want_pidfd", "rc 0 error 0 exited 1 status 0 signal 0 timed_out 0 pidfd yes\n"},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        const std::string head = "== " + std::string(e.name) + "\n" + e.head;
        EXPECT_NE(clone3.out.find(head), std::string::npos) << clone3.out;
    }
    const Ran fallback = start_cases(dir, {}, true);
    ASSERT_EQ(fallback.status, 0) << fallback.err;
    EXPECT_EQ(fallback.out, clone3.out);
}

// A filter that refuses clone3 (ENOSYS as before Linux 5.3, EPERM as some
// container runtimes answer): the fallback, taken once and remembered, and
// nothing else changes. The counting filter answers ENOSYS for a thread of
// the program's own, which sees every clone3 the launches make.
TEST(StartPaths, SeccompRefusalTakesTheFallbackOnce) {
    ScratchDir dir;
    const Ran clone3 = start_cases(dir, {}, false);
    ASSERT_EQ(clone3.status, 0) << clone3.err;
    struct Row {
        std::vector<std::string> mode;
        bool fallback;
        std::string err;
    } rows[] = {
        {{"refuse", std::to_string(ENOSYS)}, false, "clone3 gives -1, errno 38\n"},
        {{"refuse", std::to_string(EPERM)}, false, "clone3 gives -1, errno 1\n"},
        {{"count"}, false, "clone3 asked 1 times\n"},
        {{"count"}, true, "clone3 asked 0 times\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode[0] + (row.mode.size() > 1 ? " " + row.mode[1] : "") + (row.fallback ? ", fallback" : ""));
        const Ran ran = start_cases(dir, row.mode, row.fallback);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.err, row.err);
        EXPECT_EQ(ran.out, clone3.out);
    }
}

// What one launch from a fresh thread printed, against what it should have:
// empty when they agree.
std::string launch_args(const std::string& a, const std::string& b) {
    const char* argv[] = {SYSSPAWN_PROBE_DIR "/probe-static", "args", a.c_str(), b.c_str(), nullptr};
    SYS_spawn_options options;
    options.capture_out = 1;
    SYS_spawn_result result;
    if (SYS_spawn_argv_opts(argv, &options, &result) != 0) return result.message;
    std::string out(result.out ? result.out : "", result.out_size);
    SYS_spawn_result_release(&result);
    const std::string want = std::string(argv[0]) + "\nargs\n" + a + "\n" + b + "\n";
    return out == want ? "" : "printed '" + out + "'";
}

// Threads that launch once and exit hand their child stacks on: many at once
// never share one, and a fork() amid them starts children of its own. The
// sanitizers' allocators can deadlock a child forked while another thread
// allocates, and valgrind counts the other threads' blocks as lost in the
// forked child, so under them the fork follows the threads' end.
TEST(StartPaths, FreshThreadsAndForksShareNoChildStack) {
    constexpr int kRounds = 20, kThreads = 12;
    const bool kForkAmid = !under_address_sanitizer && !under_thread_sanitizer && !running_under_valgrind();
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::string> faults(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&faults, t, round] { faults[t] = launch_args(std::to_string(round), std::to_string(t)); });
        if (!kForkAmid)
            for (std::thread& thread : threads) thread.join();
        pid_t forked = fork();
        if (forked == 0) _exit(launch_args("fork", std::to_string(round)).empty() ? 0 : 1);
        if (kForkAmid)
            for (std::thread& thread : threads) thread.join();
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "round " << round << " thread " << t;
        ASSERT_GT(forked, 0);
        int status = 0;
        ASSERT_EQ(waitpid(forked, &status, 0), forked);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": status " << status;
    }
}

// Sets a signal's disposition for one test and puts the old one back.
class ScopedDisposition {
public:
    ScopedDisposition(int sig, void (*handler)(int)) : sig_(sig), old_(signal(sig, handler)) {}
    ~ScopedDisposition() { signal(sig_, old_); }
    ScopedDisposition(const ScopedDisposition&) = delete;
    ScopedDisposition& operator=(const ScopedDisposition&) = delete;

private:
    int sig_;
    void (*old_)(int);
};

// With SIGCHLD ignored the kernel reaps each child as it ends: a pidfd opened
// after the start often finds nobody, one from the start itself always names
// the child. Registered for both paths (fallback.* forces clone).
TEST(StartPaths, EveryNoWaitLaunchHasAPidfdWithSigchldIgnored) {
    ScopedDisposition ignored(SIGCHLD, SIG_IGN);
    const int rounds = running_under_valgrind() ? 100 : 2000;
    const char* argv[] = {SYSSPAWN_PROBE_DIR "/probe-static", "exit", "0", nullptr};
    int missing = 0, first_error = 0;
    for (int i = 0; i < rounds; ++i) {
        SYS_spawn_options options;
        options.no_wait = 1;
        options.want_pidfd = 1;
        SYS_spawn_result result;
        ASSERT_EQ(SYS_spawn_argv_opts(argv, &options, &result), 0) << result.message;
        if (result.pidfd < 0) {
            if (result.pidfd_error == ENOSYS) GTEST_SKIP() << "no pidfds here (valgrind; a kernel before 5.3)";
            if (missing++ == 0) first_error = result.pidfd_error;
            continue;
        }
        pollfd ended{result.pidfd, POLLIN, 0};
        EXPECT_EQ(poll(&ended, 1, 10000), 1);  // it names this child: readable once the child is gone
        close(result.pidfd);
    }
    EXPECT_EQ(missing, 0) << "of " << rounds << " launches; the first without one: pidfd_error " << first_error;
}

// A caller ignoring SIGTERM: the deadline's SIGTERM ends the child within
// the grace, unless the caller asked to pass its dispositions on.
TEST(StartPaths, DeadlineTermReachesChildOfCallerIgnoringIt) {
    ScopedDisposition ignored(SIGTERM, SIG_IGN);
    struct Row {
        int inherit_signals;
        int term_signal;
    } rows[] = {{0, SIGTERM}, {1, SIGKILL}};
    for (const Row& row : rows) {
        SCOPED_TRACE("inherit_signals " + std::to_string(row.inherit_signals));
        const char* argv[] = {SYSSPAWN_PROBE_DIR "/probe", "sleep", "30000", "exit", "0", nullptr};
        SYS_spawn_options options;
        options.inherit_signals = row.inherit_signals;
        options.timeout_ms = 100;
        options.kill_after_ms = 3000;
        SYS_spawn_result result;
        ASSERT_EQ(SYS_spawn_argv_opts(argv, &options, &result), 0) << result.message;
        EXPECT_EQ(result.exited, 0);
        EXPECT_EQ(result.term_signal, row.term_signal);
        EXPECT_EQ(result.timed_out, 1);
        if (row.term_signal == SIGTERM) {
            EXPECT_LT(result.wall_ns, int64_t{3100} * 1000000) << "the grace ran out";
        }
    }
}

}  // namespace
