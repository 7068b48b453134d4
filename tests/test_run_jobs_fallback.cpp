// SPDX-License-Identifier: MIT
// The batch runner where the kernel has no pidfd_open (forced by a shim):
// each running job is looked at every 10 ms, and jobs that are over by their
// first look still leave the rest of the batch to run.
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include <string>
#include <vector>

#include "support/launch_support.h"
#include "sysspawn.h"

using namespace testing_support;

extern "C" int no_pidfd_opens();

namespace {

struct Jobs {
    explicit Jobs(const std::vector<std::vector<const char*>>& words) : argv(words) {
        for (auto& w : argv) w.push_back(nullptr);
        for (auto& w : argv) entries.push_back(SYS_job_spec{nullptr, w.data(), &options});
        results.assign(entries.size(), SYS_spawn_result{});
    }
    std::vector<std::vector<const char*>> argv;
    SYS_spawn_options options;
    std::vector<SYS_job_spec> entries;
    std::vector<SYS_spawn_result> results;
};

// Each callback takes 100 ms, so every job started in the same burst is over
// by the time it is first looked at.
int slow_callback(size_t, const SYS_spawn_result*, void*) {
    timespec pause{0, 100000000};
    while (nanosleep(&pause, &pause) != 0) {
    }
    return 0;
}

TEST(RunJobsWithoutPidfd, JobsOverByTheirFirstLookLeaveTheRestToRun) {
    const char* exit0[] = {"probe-static", "exit", "0"};
    Jobs jobs({{exit0, exit0 + 3}, {"no-such-program-sysspawn"}, {exit0, exit0 + 3}, {exit0, exit0 + 3},
               {"probe-static", "exit", "5"}});
    jobs.options.quiet = 1;
    SYS_run_options run;
    run.max_running = 3;
    run.on_end = slow_callback;
    ASSERT_EQ(SYS_run_jobs(jobs.entries.data(), jobs.entries.size(), &run, jobs.results.data()), 0);
    for (size_t i : {0, 2, 3}) EXPECT_EQ(jobs.results[i].error, 0) << i << ": " << jobs.results[i].message;
    EXPECT_EQ(jobs.results[4].error, 0) << jobs.results[4].message;
    EXPECT_EQ(jobs.results[4].exit_status, 5);
    EXPECT_GT(no_pidfd_opens(), 0);
}

TEST(RunJobsWithoutPidfd, DeadlinesAndEndsAreSeen) {
    Jobs jobs({{"probe-static", "sleep", "10000"}, {"probe-static", "exit", "3"}, {"probe-static", "kill", "9"}});
    jobs.options.timeout_ms = 50;
    SYS_run_options run;
    ASSERT_EQ(SYS_run_jobs(jobs.entries.data(), jobs.entries.size(), &run, jobs.results.data()), 0);
    EXPECT_EQ(jobs.results[0].timed_out, 1);
    EXPECT_EQ(jobs.results[0].term_signal, SIGTERM);
    EXPECT_EQ(jobs.results[1].exit_status, 3);
    EXPECT_EQ(jobs.results[2].term_signal, SIGKILL);
    EXPECT_TRUE(children_of_self().empty());
}

}  // namespace
