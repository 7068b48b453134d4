// SPDX-License-Identifier: MIT
// What a waited-for job cost: its start on both clocks, its wall time and
// the kernel's CPU times and peak RSS for it, through every way of waiting;
// and its end as waitpid gives it, whichever wait reaped it.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/launch_support.h"
#include "support/opts_support.h"
#include "sysspawn.h"

using namespace testing_support;

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kMiB = int64_t{1} << 20;

int64_t clock_ns(clockid_t id) {
    timespec t;
    clock_gettime(id, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// This process's peak resident set so far, in bytes (VmHWM).
int64_t own_peak_rss() {
    std::string status = read_file("/proc/self/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + 6) * 1024;
}

std::vector<const char*> argv_of(const std::vector<std::string>& words) {
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    return argv;
}

int launch(const std::vector<std::string>& words, const SYS_spawn_options& o, SYS_spawn_result* r) {
    return SYS_spawn_argv_opts(argv_of(words).data(), &o, r);
}

int waiting(const std::vector<std::string>& words, SYS_spawn_options o, SYS_spawn_result* r) {
    return launch(words, o, r);
}

// A capture makes the launch wait in the poll loop, so the reap goes through the pidfd.
int capturing(const std::vector<std::string>& words, SYS_spawn_options o, SYS_spawn_result* r) {
    o.capture_out = 1;
    int rc = launch(words, o, r);
    SYS_spawn_result_release(r);
    return rc;
}

int batch(const std::vector<std::string>& words, SYS_spawn_options o, SYS_spawn_result* r) {
    std::vector<const char*> argv = argv_of(words);
    SYS_job_spec entry;
    entry.argv = argv.data();
    entry.options = &o;
    if (SYS_run_jobs(&entry, 1, nullptr, r) != 0) return -2;
    return r->error != 0 ? -1 : 0;
}

int wait_any(const std::vector<std::string>& words, SYS_spawn_options o, SYS_spawn_result* r) {
    o.no_wait = 1;
    if (int rc = launch(words, o, r); rc != 0) return rc;
    SYS_spawn_result* list[] = {r};
    size_t ended = 99;
    int got;
    while ((got = SYS_wait_any(list, 1, -1, &ended)) == 1) {
    }
    return got;
}

// SYS_wait_process takes its own deadline, not the one the launch kept.
int wait_process(const std::vector<std::string>& words, SYS_spawn_options o, SYS_spawn_result* r) {
    const int timeout_ms = o.timeout_ms;
    o.timeout_ms = 0;
    o.no_wait = 1;
    if (int rc = launch(words, o, r); rc != 0) return rc;
    return SYS_wait_process(r->pid, timeout_ms, 0, r);
}

struct WaitPath {
    const char* name;
    int (*run)(const std::vector<std::string>& words, SYS_spawn_options o, SYS_spawn_result* r);
    bool knows_start;  // SYS_wait_process has no start: it counts from its own call
};

const WaitPath kPaths[] = {
    {"waiting launch", waiting, true},   {"waiting launch with a capture", capturing, true},
    {"SYS_run_jobs", batch, true},       {"SYS_wait_any", wait_any, true},
    {"SYS_wait_process", wait_process, false},
};

// The same job through every path: the start stamped within the call on
// both clocks, the wall time at least the job's own and no more than the
// call's, the CPU it burnt (no more than the wall: one thread), and a peak
// RSS of about the caller's own peak or more, whose memory the child started in.
TEST(JobCost, EveryWaitFillsTheCost) {
    struct Job {
        const char* what;
        std::vector<std::string> words;
        int timeout_ms;
        int64_t min_wall_ns;
        bool timed_out;
    };
    const Job jobs[] = {
        {"sleeps 200 ms, burns 300 ms of processor time", {"probe", "sleep", "200", "burn", "300"}, 0, 500 * kMs, false},
        {"burns 300 ms, times out at 2 s", {"probe", "burn", "300", "sleep", "30000"}, 2000, 2000 * kMs, true},
    };
    for (const Job& job : jobs) {
        for (const WaitPath& path : kPaths) {
            SCOPED_TRACE(std::string(path.name) + ": " + job.what);
            SYS_spawn_options o;
            o.timeout_ms = job.timeout_ms;
            SYS_spawn_result r;
            const int64_t peak_before = own_peak_rss();
            const int64_t real_before = clock_ns(CLOCK_REALTIME), mono_before = clock_ns(CLOCK_MONOTONIC);
            ASSERT_EQ(path.run(job.words, o, &r), 0) << r.message;
            const int64_t mono_after = clock_ns(CLOCK_MONOTONIC);
            EXPECT_EQ(r.timed_out, job.timed_out ? 1 : 0);
            EXPECT_EQ(r.exited, job.timed_out ? 0 : 1);
            if (path.knows_start) {
                EXPECT_GE(r.start_monotonic_ns, mono_before);
                EXPECT_LE(r.start_monotonic_ns, mono_after);
                EXPECT_LT(std::llabs(r.start_realtime_ns - real_before), 1000 * kMs);
            } else {
                EXPECT_EQ(r.start_monotonic_ns, 0);
                EXPECT_EQ(r.start_realtime_ns, 0);
            }
            // Counted from SYS_wait_process's call, after the child had begun.
            EXPECT_GE(r.wall_ns, path.knows_start ? job.min_wall_ns : job.min_wall_ns / 2);
            EXPECT_LE(r.wall_ns, mono_after - mono_before);
            EXPECT_GE(r.user_ns, 250 * kMs);
            EXPECT_LE(r.user_ns + r.system_ns, r.wall_ns + 50 * kMs);
            EXPECT_GE(r.peak_rss, peak_before / 2);  // the kernel's page counts are close, not exact
        }
    }
    EXPECT_TRUE(children_of_self().empty());
}

// What waitpid says of the same program run by hand, in a folder of its own
// so a core can be written there.
int reference_status(const std::vector<std::string>& words) {
    ScratchDir dir;
    std::vector<std::string> copy = words;
    std::vector<char*> argv = argv_pointers(copy);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    pid_t pid;
    int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    if (err != 0 || waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

// An exit, a signal and a core dump read the same whichever wait reaped the
// child: the pidfd's siginfo is turned into the status waitpid gives.
TEST(JobCost, EveryWaitGivesTheEndAsWaitpid) {
    const std::vector<std::vector<std::string>> rows = {
        {"probe", "exit", "0"},    {"probe", "exit", "7"},  {"probe", "exit", "255"},
        {"probe", "kill", "9"},    {"probe", "kill", "15"}, {"probe", "corelimit", "0", "kill", "6"},
        {"probe", "corelimit", "max", "kill", "6"},
    };
    for (const auto& words : rows) {
        const int status = reference_status(words);
        ASSERT_NE(status, -1);
        for (const WaitPath& path : kPaths) {
            SCOPED_TRACE(std::string(path.name) + ": " + words[words.size() - 2] + " " + words.back());
            ScratchDir dir;
            SYS_spawn_options o;
            o.workdir = dir.path().c_str();  // where a core goes
            SYS_spawn_result r;
            ASSERT_EQ(path.run(words, o, &r), 0) << r.message;
            EXPECT_EQ(r.exited, WIFEXITED(status) ? 1 : 0);
            EXPECT_EQ(r.exit_status, WIFEXITED(status) ? WEXITSTATUS(status) : 0);
            EXPECT_EQ(r.term_signal, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            EXPECT_EQ(r.core_dumped, WIFSIGNALED(status) && WCOREDUMP(status) ? 1 : 0);
        }
    }
}

// The child's own pages, from a caller much smaller than they are.
TEST(JobCost, PeakRssCountsWhatTheChildTouched) {
    if (own_peak_rss() > 100 * kMiB)
        GTEST_SKIP() << "this process's peak is " << own_peak_rss() / kMiB
                     << " MiB already, which the child's peak would include";
    SYS_spawn_options o;
    SYS_spawn_result r;
    ASSERT_EQ(launch({"probe", "touch", "200"}, o, &r), 0) << r.message;
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_GE(r.peak_rss, 200 * kMiB);
    EXPECT_LT(r.peak_rss, 400 * kMiB);
}

// The child starts in the caller's memory, so its peak includes the caller's
// 512 MiB though it touches nothing itself, as the header says.
TEST(JobCost, PeakRssIncludesTheCallersMemory) {
    const size_t size = 512 * kMiB;
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED) << std::strerror(errno);
    for (size_t at = 0; at < size; at += 4096) static_cast<volatile char*>(block)[at] = 1;
    SYS_spawn_options o;
    SYS_spawn_result r;
    int rc = launch({"probe"}, o, &r);
    munmap(block, size);
    ASSERT_EQ(rc, 0) << r.message;
    EXPECT_GE(r.peak_rss, 512 * kMiB);
    std::printf("[peak] a 512 MiB caller's probe that does nothing: %lld bytes\n", static_cast<long long>(r.peak_rss));
}

}  // namespace
