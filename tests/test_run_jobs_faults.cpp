// SPDX-License-Identifier: MIT
// The batch runner when the system says no: a pidfd_open short of a
// descriptor, a start out of memory (faults armed through the shim).
#include <gtest/gtest.h>

#include <time.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/fault_shim.h"
#include "support/fixtures.h"
#include "support/launch_support.h"
#include "sysspawn.h"

using namespace testing_support;

namespace {


// Each row a text or a word list, all with the same options.
struct Jobs {
    explicit Jobs(const std::vector<std::pair<const char*, std::vector<const char*>>>& rows) {
        for (const auto& row : rows) {
            argv.push_back(row.second);
            argv.back().push_back(nullptr);
        }
        for (size_t i = 0; i < rows.size(); ++i)
            entries.push_back(SYS_job_spec{rows[i].first, rows[i].first ? nullptr : argv[i].data(), &options});
        results.assign(entries.size(), SYS_spawn_result{});
    }
    ~Jobs() {
        for (SYS_spawn_result& r : results) SYS_spawn_result_release(&r);
    }
    int run(size_t max_running) {
        SYS_run_options run;
        run.max_running = max_running;
        return SYS_run_jobs(entries.data(), entries.size(), &run, results.data());
    }
    std::vector<std::vector<const char*>> argv;
    SYS_spawn_options options;
    std::vector<SYS_job_spec> entries;
    std::vector<SYS_spawn_result> results;
};

// Three of four jobs get no pidfd (EMFILE): they wait for the one that has
// one, and are looked at when it ends, not every 10 ms meanwhile.
TEST(RunJobsShort, PidfdWithoutDescriptorWaitsForAnEnd) {
    if (running_under_valgrind()) GTEST_SKIP() << "valgrind has no pidfd_open: every job is looked for every 10 ms there";
    const std::vector<const char*> sleep_exit = {"probe-static", "sleep", "400", "exit", "0"};
    Jobs jobs({{nullptr, sleep_exit}, {nullptr, sleep_exit}, {nullptr, sleep_exit}, {nullptr, sleep_exit}});
    fault_reset();
    fault_arm_times("pidfd_open", EMFILE, 3);
    int64_t start = now_ns();
    ASSERT_EQ(jobs.run(4), 0);
    int64_t took_ms = (now_ns() - start) / 1000000;
    int looks = fault_calls("waitid"), opens = fault_calls("pidfd_open");
    fault_reset();
    for (const SYS_spawn_result& r : jobs.results) {
        EXPECT_EQ(r.error, 0) << r.message;
        EXPECT_EQ(r.exited, 1);
        EXPECT_EQ(r.done, 1);
    }
    EXPECT_GT(opens, 4);  // tried again once the one with a pidfd ended
    EXPECT_LT(looks, 20) << "a look every 10 ms makes over a hundred";
    EXPECT_LT(took_ms, 5000);
    EXPECT_TRUE(children_of_self().empty());
}

// Every job short of a pidfd: nothing can wake the batch, so each is looked at
// every 10 ms, as where the kernel has no pidfd, and none is lost.
TEST(RunJobsShort, NoJobWithAPidfdStillEnds) {
    Jobs jobs({{nullptr, {"probe-static", "sleep", "100", "exit", "3"}}, {nullptr, {"probe-static", "exit", "4"}}});
    fault_reset();
    fault_arm_times("pidfd_open", EMFILE, 100);
    ASSERT_EQ(jobs.run(2), 0);
    fault_reset();
    EXPECT_EQ(jobs.results[0].exit_status, 3) << jobs.results[0].message;
    EXPECT_EQ(jobs.results[1].exit_status, 4) << jobs.results[1].message;
    EXPECT_TRUE(children_of_self().empty());
}

// A text whose substitution runs out of memory as it grows fails alone with
// ENOMEM, while the job started before it runs on and the one after it starts.
TEST(RunJobsShort, StartOutOfMemoryFailsThatJobAlone) {
    ScopedEnv zeros("SYSSPAWN_T_ZEROS", std::string(300, '0').c_str());
    Jobs jobs({{nullptr, {"probe-static", "sleep", "200", "exit", "5"}},
               {"probe-static exit SUB[SYSSPAWN_T_ZEROS]", {}},
               {nullptr, {"probe-static", "exit", "6"}}});
    jobs.options.quiet = 1;
    fault_reset();
    fault_arm("realloc", ENOMEM, 1);
    int rc = -2;
    EXPECT_NO_THROW(rc = jobs.run(3));
    bool reached = fault_calls("realloc") > 0;
    fault_reset();
    if (!reached) {
        GTEST_SKIP() << "the allocator of a sanitizer or valgrind comes before the shim's";
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(jobs.results[0].exit_status, 5) << jobs.results[0].message;
    EXPECT_EQ(jobs.results[1].error, ENOMEM);
    EXPECT_NE(std::strstr(jobs.results[1].message, "out of memory"), nullptr) << jobs.results[1].message;
    EXPECT_EQ(jobs.results[2].exit_status, 6) << jobs.results[2].message;
    EXPECT_TRUE(children_of_self().empty());
}

}  // namespace
