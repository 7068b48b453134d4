// SPDX-License-Identifier: MIT
// The deadline's wait on a kernel without pidfd_open: naps and looks.
#include <gtest/gtest.h>

#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

#include "support/launch_support.h"
#include "sysspawn.h"

extern "C" int no_pidfd_opens();
extern "C" int no_pidfd_kills();

using namespace testing_support;

namespace {

TEST(WaitFallback, DeadlineStillEndsOrReportsTheChild) {
    struct Row {
        const char* command;
        int timed_out, exited, exit_status, term_signal;
    };
    const Row rows[] = {
        {"probe exit 7", 0, 1, 7, 0},
        {"probe sleep 30000", 1, 0, 0, SIGTERM},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        SYS_spawn_options o;
        o.timeout_ms = 200;
        o.kill_after_ms = 5000;
        SYS_spawn_result r;
        ASSERT_EQ(SYS_spawn_process_opts(row.command, &o, &r), 0) << r.message;
        EXPECT_EQ(r.timed_out, row.timed_out);
        EXPECT_EQ(r.exited, row.exited);
        EXPECT_EQ(r.exit_status, row.exit_status);
        EXPECT_EQ(r.term_signal, row.term_signal);
    }
    EXPECT_GT(no_pidfd_opens(), 0);  // the fallback was the path taken
}

// A child the system reaped is gone: the wait says so at once, and its pid,
// which another process may have by now, is never signalled.
TEST(WaitFallback, ChildReapedBySystemIsNotSignalled) {
    ASSERT_EQ(SYS_no_zombies(), 0);
    const int kills_before = no_pidfd_kills();
    SYS_spawn_options o;
    o.timeout_ms = 30000;
    o.quiet = 1;
    SYS_spawn_result r;
    // Still running when the wait begins, so that it ends inside the fallback's naps.
    EXPECT_EQ(SYS_spawn_process_opts("probe sleep 100", &o, &r), -1);
    EXPECT_EQ(r.error, ECHILD);
    EXPECT_EQ(r.timed_out, 0);
    EXPECT_EQ(no_pidfd_kills(), kills_before);
    EXPECT_GT(no_pidfd_opens(), 0);
}

// Without pidfds SYS_wait_any looks every 10 ms: ends and deadlines as with
// them, and a note in the message says so; want_pidfd tells why it has none.
TEST(WaitFallback, WaitAnyLooks) {
    struct Row {
        std::vector<const char*> argv;
        int timed_out, exited, exit_status, term_signal;
    };
    const Row rows[] = {
        {{"probe", "exit", "7", nullptr}, 0, 1, 7, 0},
        {{"probe", "sleep", "30000", nullptr}, 1, 0, 0, SIGTERM},
    };
    std::vector<SYS_spawn_result> results(std::size(rows));
    std::vector<SYS_spawn_result*> list;
    for (size_t i = 0; i < results.size(); ++i) {
        SYS_spawn_options o;
        o.no_wait = 1;
        o.want_pidfd = 1;
        o.timeout_ms = 200;
        o.kill_after_ms = 5000;
        ASSERT_EQ(SYS_spawn_argv_opts(rows[i].argv.data(), &o, &results[i]), 0) << results[i].message;
        EXPECT_EQ(results[i].pidfd, -1);
        EXPECT_EQ(results[i].pidfd_error, ENOSYS);
        list.push_back(&results[i]);
    }
    size_t ended;
    int handed_out = 0;
    while (SYS_wait_any(list.data(), list.size(), -1, &ended) == 0) ++handed_out;
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(handed_out, 2);
    for (size_t i = 0; i < results.size(); ++i) {
        const SYS_spawn_result& r = results[i];
        SCOPED_TRACE(rows[i].argv[1]);
        EXPECT_EQ(r.timed_out, rows[i].timed_out);
        EXPECT_EQ(r.exited, rows[i].exited);
        EXPECT_EQ(r.exit_status, rows[i].exit_status);
        EXPECT_EQ(r.term_signal, rows[i].term_signal);
        EXPECT_EQ(std::string(r.message),
                  "SYS_wait_any: no pidfd for pid " + std::to_string(r.pid) + ": its end was looked for every 10 ms\n");
    }
}

}  // namespace
