// SPDX-License-Identifier: MIT
// A caller with a handler on every signal it can catch, signals arriving at
// 1 kHz, and 16 threads launching: the child shares the caller's memory until
// its execve, so a handler that ran there would record the child's pid.
// SYSSPAWN_T_STORM_LAUNCHES lowers the 10,000 launches where each costs more.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/launch_support.h"
#include "sysspawn.h"

using namespace testing_support;

namespace {

pid_t g_caller;
std::atomic<long> g_handled{0};
std::atomic<long> g_foreign_pid{0};  // the first pid other than the caller's that ran a handler

void record(int) {
    const long pid = syscall(SYS_getpid);  // the kernel's answer, in whatever process runs this
    if (pid != g_caller) {
        long none = 0;
        g_foreign_pid.compare_exchange_strong(none, pid);
    }
    g_handled.fetch_add(1, std::memory_order_relaxed);
}

// Signals the probe ignores by default after its execve, so that those sent
// to the whole group end no child; the rest go to this process only.
constexpr int kToGroup[] = {SIGCHLD, SIGURG, SIGWINCH};
constexpr int kToCaller[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGHUP, SIGTERM, SIGPIPE, SIGPROF, SIGVTALRM, SIGIO};

int launches() {
    if (const char* n = std::getenv("SYSSPAWN_T_STORM_LAUNCHES")) return std::atoi(n);
    return running_under_valgrind() ? 400 : 10000;
}

TEST(SignalStorm, NoHandlerRunsInAChildAndEveryResultIsRight) {
    ASSERT_EQ(setpgid(0, 0), 0) << "a group of its own, so signals to it reach only this test and its children";
    g_caller = getpid();
    struct sigaction act {};
    act.sa_handler = record;
    sigemptyset(&act.sa_mask);
    int installed = 0;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP || sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL ||
            sig == SIGABRT || sig == SIGTRAP || sig == SIGSYS)
            continue;  // a real fault must still end the test
        if (sigaction(sig, &act, nullptr) == 0) ++installed;
    }
    ASSERT_GT(installed, 40);

    std::atomic<bool> done{false};
    std::vector<std::atomic<pid_t>> tids(16);
    std::thread storm([&] {
        timespec tick{0, 1000000};
        for (unsigned n = 0; !done.load(); ++n) {
            kill(0, kToGroup[n % std::size(kToGroup)]);
            kill(g_caller, kToCaller[n % std::size(kToCaller)]);
            if (pid_t tid = tids[n % tids.size()].load()) syscall(SYS_tgkill, g_caller, tid, SIGRTMIN + static_cast<int>(n % 8));
            nanosleep(&tick, nullptr);
        }
    });

    const int total = launches();
    std::atomic<int> next{0}, wrong{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < tids.size(); ++t) {
        threads.emplace_back([&, t] {
            tids[t].store(static_cast<pid_t>(syscall(SYS_gettid)));
            for (int i; (i = next.fetch_add(1)) < total;) {
                SYS_spawn_options o;
                o.quiet = 1;
                o.inherit_signals = i % 2;
                o.new_process_group = i % 3 == 0;
                o.timeout_ms = i % 5 == 0 ? 30000 : 0;
                const std::string status = std::to_string(i % 100);
                const char* argv[] = {"probe-static", "exit", status.c_str(), nullptr};
                SYS_spawn_result r;
                if (SYS_spawn_argv_opts(argv, &o, &r) != 0 || r.exited != 1 || r.exit_status != i % 100) {
                    if (wrong.fetch_add(1) < 5)
                        ADD_FAILURE() << "launch " << i << ": rc error " << r.error << ", exited " << r.exited
                                      << " status " << r.exit_status << " signal " << r.term_signal << ": "
                                      << r.message;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    done = true;
    storm.join();
    EXPECT_EQ(g_foreign_pid.load(), 0) << "a handler of the caller ran in child " << g_foreign_pid.load();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(g_handled.load(), 0) << "no signal was handled: the storm did not blow";
    EXPECT_TRUE(children_of_self().empty());
}

}  // namespace
