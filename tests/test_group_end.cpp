// SPDX-License-Identifier: MIT
// How what is left of a job's process group is ended, with no cgroup: every
// waiting call returns only once no member is alive, a member gets its whole
// grace from its own SIGTERM, and the look through /proc for members never
// holds back another job's pipe or deadline.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/launch_support.h"
#include "support/opts_support.h"
#include "sysspawn.h"

using namespace testing_support;

namespace {

constexpr int kDeadlineMs = 300;
constexpr int kGraceMs = 150;
constexpr int64_t kMs = 1000000;


// Processes that only sleep, so that a look through /proc has many to read;
// ended and reaped by their pids.
class Crowd {
public:
    explicit Crowd(size_t n) {
        std::vector<std::string> words = {"probe-static", "sleep", "600000"};
        std::vector<char*> argv = argv_pointers(words);
        for (size_t i = 0; i < n; ++i) {
            pid_t pid;
            if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) break;
            pids_.push_back(pid);
        }
    }
    ~Crowd() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_)
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;
    size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

enum class Call { launch, batch, wait_any };
enum class End { deadline, end_group, stop };

// One way a group is ended: the waiting call, and what ends it.
struct Way {
    const char* what;
    Call call;
    End end;
};

const Way kWays[] = {
    {"waiting launch, deadline", Call::launch, End::deadline},
    {"waiting launch, end_group_on_exit", Call::launch, End::end_group},
    {"batch, deadline", Call::batch, End::deadline},
    {"batch, end_group_on_exit", Call::batch, End::end_group},
    {"batch, stopped", Call::batch, End::stop},
    {"SYS_wait_any, deadline", Call::wait_any, End::deadline},
    {"SYS_wait_any, end_group_on_exit", Call::wait_any, End::end_group},
};

std::string join(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

// Starts `member` (the probe's prefix that forks the group's member) in a
// group of its own, its leader sleeping into the deadline or exiting at once,
// and waits the way `way` says. The result of the group's leader.
SYS_spawn_result end_group_by(const Way& way, std::vector<std::string> member) {
    std::vector<std::string> words = {"probe"};
    words.insert(words.end(), member.begin(), member.end());
    if (way.end == End::end_group) {
        words.insert(words.end(), {"exit", "0"});
    } else {
        words.insert(words.end(), {"sleep", "30000"});
    }
    SYS_spawn_options o;
    o.new_process_group = 1;
    o.end_group_on_exit = way.end == End::end_group;
    o.timeout_ms = way.end == End::deadline ? kDeadlineMs : way.end == End::stop ? 30000 : 0;
    o.kill_after_ms = kGraceMs;
    SYS_spawn_result r;
    if (way.call == Call::launch) {
        EXPECT_EQ(argv_launcher.launch(words, &o, &r), 0) << r.message;
    } else if (way.call == Call::wait_any) {
        o.no_wait = 1;
        if (argv_launcher.launch(words, &o, &r) != 0) {
            ADD_FAILURE() << r.message;
            return r;
        }
        SYS_spawn_result* list[] = {&r};
        size_t ended = 1;
        int rc;
        while ((rc = SYS_wait_any(list, 1, 200, &ended)) == 1) {
        }
        EXPECT_EQ(rc, 0) << r.message;
    } else {
        // A second job that fails at the deadline's time stops the batch (fail_fast).
        std::string text = join(words);
        SYS_spawn_options quick;
        const char* failing = "probe sleep 300 exit 1";
        SYS_job_spec jobs[2];
        jobs[0].text = text.c_str();
        jobs[0].options = &o;
        jobs[1].text = failing;
        jobs[1].options = &quick;
        SYS_run_options run;
        run.max_running = 2;
        run.fail_fast = way.end == End::stop;
        SYS_spawn_result results[2];
        EXPECT_EQ(SYS_run_jobs(jobs, way.end == End::stop ? 2 : 1, &run, results), 0);
        r = results[0];
        SYS_spawn_result_release(&results[1]);
    }
    return r;
}

class GroupEnd : public ::testing::Test {
protected:
    void TearDown() override { reap_children(); }
};

// A member that ignores SIGTERM and holds 512 MiB takes a while to die after
// the SIGKILL: the call returns only once it has, on every path.
TEST_F(GroupEnd, ReturnsOnlyOnceNoMemberIsAlive) {
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.what);
        SYS_spawn_result r = end_group_by(way, {"member", "512"});
        std::vector<pid_t> left = live_in_group(r.pid);
        EXPECT_TRUE(left.empty()) << left.size() << " alive in the group as the call returned, the first " << left[0];
        EXPECT_EQ(r.error, way.end == End::stop ? ECANCELED : 0) << r.message;
        if (way.end == End::end_group) {
            EXPECT_EQ(r.exited, 1);
        } else {
            EXPECT_EQ(r.term_signal, SIGTERM);
        }
        EXPECT_EQ(r.timed_out, way.end == End::deadline ? 1 : 0);
        SYS_spawn_result_release(&r);
    }
}

// A member that handles SIGTERM and runs on is killed no sooner than the
// grace after its own SIGTERM, though /proc holds two thousand processes more
// to read (the look's cost must not come out of the grace).
TEST_F(GroupEnd, MemberGetsItsWholeGraceFromItsSigterm) {
    if (running_under_valgrind()) GTEST_SKIP() << "a grace measured to the millisecond is a matter of speed, which valgrind takes";
    Crowd crowd(2000);
    ASSERT_EQ(crowd.size(), 2000u);
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.what);
        ScratchDir dir;
        std::string stamps = dir.file("stamps");
        SYS_spawn_result r = end_group_by(way, {"graced", stamps});
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long returned = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
        EXPECT_TRUE(live_in_group(r.pid).empty()) << "returned with a live member";
        long long term = 0, last = 0;
        ASSERT_EQ(std::sscanf(read_file(stamps).c_str(), "%lld %lld", &term, &last), 2) << "no SIGTERM came";
        // The call returns only once the member is gone. Its stamps are when
        // its handler ran and when it last ran, which lag on a busy machine by
        // some milliseconds: a grace counted from before a pass over /proc
        // lacks the pass (17 ms and more with the crowd).
        EXPECT_GE(returned - term, (kGraceMs - 10) * kMs) << "the grace was cut short";
        EXPECT_GE(last - term, (kGraceMs - 12) * kMs) << "the member was killed before its grace ended";
        EXPECT_LT(last - term, (kGraceMs + 1500) * kMs) << "no SIGKILL at the grace's end";
        SYS_spawn_result_release(&r);
    }
}

// One job writes 50 MB with a 2 s deadline, in a batch of 400 more that lead
// groups of their own and end them as they exit, four at once: the looks for
// their members never keep the big job's pipe waiting into its deadline.
TEST_F(GroupEnd, LooksForMembersHoldBackNoOtherJob) {
    if (running_under_valgrind()) GTEST_SKIP() << "50 MB against a 2 s deadline is a matter of speed, which valgrind takes";
    constexpr size_t kSmall = 400;
    constexpr unsigned long long kBytes = 50ull << 20;
    SYS_spawn_options big;
    big.capture_out = 1;
    big.timeout_ms = 2000;
    SYS_spawn_options small;
    small.new_process_group = 1;
    small.end_group_on_exit = 1;
    std::string spew = "probe-static spew " + std::to_string(kBytes);
    std::vector<SYS_job_spec> jobs(kSmall + 1);
    jobs[0].text = spew.c_str();
    jobs[0].options = &big;
    for (size_t i = 1; i <= kSmall; ++i) {
        jobs[i].text = "/bin/true";
        jobs[i].options = &small;
    }
    SYS_run_options run;
    run.max_running = 4;
    std::vector<SYS_spawn_result> results(jobs.size());
    int64_t start = now_ns();
    ASSERT_EQ(SYS_run_jobs(jobs.data(), jobs.size(), &run, results.data()), 0);
    std::printf("the batch took %.0f ms\n", static_cast<double>(now_ns() - start) / kMs);
    EXPECT_EQ(results[0].timed_out, 0) << "the 50 MB job was held back into its deadline";
    EXPECT_EQ(results[0].exited, 1);
    EXPECT_EQ(results[0].out_total, kBytes);
    for (size_t i = 1; i <= kSmall; ++i) {
        EXPECT_EQ(results[i].exited, 1) << "job " << i << ": " << results[i].message;
        EXPECT_EQ(results[i].exit_status, 0) << "job " << i;
    }
    for (SYS_spawn_result& r : results) SYS_spawn_result_release(&r);
}

}  // namespace
