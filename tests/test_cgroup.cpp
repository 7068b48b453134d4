// SPDX-License-Identifier: MIT
// A job in a cgroup of its own: everything it started ends with it, whatever
// it did with sessions and groups, and its folder goes when it ends.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cgroup_support.h"
#include "support/launch_support.h"
#include "sysspawn.h"

namespace {

using testing_support::cgroup_mount;
using testing_support::cgroup_unwritable;
using testing_support::folders_of;
using testing_support::now_ns;
using testing_support::own_cgroup;
using testing_support::ScratchDir;

// Alive: there and not a zombie (a zombie's parent may be an init that never reaps).
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' && text[paren + 2] != 'X';
}

std::vector<pid_t> pids_in(const std::string& path) {
    std::vector<pid_t> pids;
    std::ifstream in(path);
    long pid;
    while (in >> pid) pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

std::vector<long long> stamps_in(const std::string& path) {
    std::vector<long long> stamps;
    std::ifstream in(path);
    long long ns;
    while (in >> ns) stamps.push_back(ns);
    return stamps;
}


class Cgroup : public ::testing::Test {
protected:
    void SetUp() override {
        parent_ = own_cgroup();
        if (parent_.empty()) GTEST_SKIP() << "no cgroup v2 mount holds this process";
        if (std::string why = cgroup_unwritable(parent_); !why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override {
        if (!parent_.empty()) {
            EXPECT_EQ(folders_of(parent_, getpid()), std::vector<std::string>{}) << "a job's folder was left";
        }
    }
    std::string parent_;
};

// A shell job whose members each write their pid to `pids`: one that leaves
// its session, a double fork, one that ignores SIGTERM, a stopped one, one
// holding memory that ignores SIGTERM.
std::string fighters(const std::string& pids, int hold_mib) {
    std::string p = "probe pidfile " + pids + "_";
    return "setsid " + p + "1 sleep 300000 & "
           "(" + p + "2 sleep 300000 &) & "
           + p + "3 ignore 15 sleep 300000 & "
           + p + "4 stop sleep 300000 & "
           "probe ignore 15 touch " + std::to_string(hold_mib) + " pidfile " + pids + "_5 sleep 300000 & "
           "while [ ! -s " + pids + "_1 ] || [ ! -s " + pids + "_2 ] || [ ! -s " + pids + "_3 ] || [ ! -s " + pids +
           "_4 ] || [ ! -s " + pids + "_5 ]; do sleep 0.01; done; ";
}

std::vector<pid_t> members(const std::string& pids) {
    std::vector<pid_t> all;
    for (int i = 1; i <= 5; ++i)
        for (pid_t pid : pids_in(pids + "_" + std::to_string(i))) all.push_back(pid);
    return all;
}

TEST_F(Cgroup, NothingOfTheJobOutlivesTheCallOnEitherPath) {
    struct Row {
        const char* name;
        bool deadline;  // else the program ends and end_group_on_exit ends the rest
    } rows[] = {{"deadline", true}, {"end_group_on_exit", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        std::string pids = dir.file("pid");
        // The deadline row's members must be up before it falls, so it holds less.
        std::string script = fighters(pids, row.deadline ? 256 : 2048) + (row.deadline ? "sleep 300" : "exit 3");
        const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
        SYS_spawn_options o;
        o.cgroup = 1;
        o.kill_after_ms = 300;
        if (row.deadline) o.timeout_ms = 3000;  // by then every member has written its pid: the shell waits for that
        else o.end_group_on_exit = 1;
        SYS_spawn_result r;
        ASSERT_EQ(SYS_spawn_argv_opts(argv, &o, &r), 0) << r.message;
        std::vector<pid_t> all = members(pids);
        ASSERT_EQ(all.size(), 5u);
        for (pid_t pid : all) EXPECT_FALSE(alive(pid)) << "member " << pid << " lives on";
        EXPECT_EQ(r.timed_out, row.deadline ? 1 : 0);
        if (!row.deadline) {
            EXPECT_EQ(r.exit_status, 3);
        }
        EXPECT_EQ(r.signals_partial, 0);
        EXPECT_EQ(folders_of(parent_, getpid()), std::vector<std::string>{});
    }
}

// The grace is the whole kill_after_ms from the SIGTERM each member got.
TEST_F(Cgroup, AMemberThatHandlesSigtermGetsItsWholeGrace) {
    ScratchDir dir;
    std::string stamps = dir.file("term");
    std::string script = "setsid probe termstamp " + stamps + " sleep 300000 & probe termstamp " + stamps +
                         " sleep 300000 & sleep 300";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    SYS_spawn_options o;
    o.cgroup = 1;
    o.timeout_ms = 400;
    o.kill_after_ms = 300;
    SYS_spawn_result r;
    ASSERT_EQ(SYS_spawn_argv_opts(argv, &o, &r), 0) << r.message;
    long long returned = now_ns();
    std::vector<long long> got = stamps_in(stamps);
    ASSERT_EQ(got.size(), 2u) << "each member stamps its SIGTERM";
    // A member stamps its SIGTERM when the handler runs, which a loaded machine delays by some ms
    // after the send: 20 ms of room still catches a grace counted from before the freeze.
    for (long long term : got) EXPECT_GE(returned - term, 280000000LL) << "a grace cut short";
    EXPECT_EQ(r.timed_out, 1);
}

TEST_F(Cgroup, WaitAnyAndABatchEndTheirJobsCgroupsWhole) {
    ScratchDir dir;
    std::string pids = dir.file("pid");
    std::string wait_any_script = fighters(pids + "w", 16) + "sleep 300";
    std::string batch_script = fighters(pids + "b", 16) + "exit 0";
    const char* argv_w[] = {"sh", "-c", wait_any_script.c_str(), nullptr};
    const char* argv_b[] = {"sh", "-c", batch_script.c_str(), nullptr};

    SYS_spawn_options o;
    o.cgroup = 1;
    o.no_wait = 1;
    o.timeout_ms = 2000;
    o.kill_after_ms = 100;
    SYS_spawn_result r;
    ASSERT_EQ(SYS_spawn_argv_opts(argv_w, &o, &r), 0) << r.message;
    EXPECT_GE(r.cgroup_fd, 0);
    SYS_spawn_result* list[] = {&r};
    size_t ended = 99;
    ASSERT_EQ(SYS_wait_any(list, 1, -1, &ended), 0);
    EXPECT_EQ(r.timed_out, 1);
    EXPECT_EQ(r.cgroup_fd, -1);
    for (pid_t pid : members(pids + "w")) EXPECT_FALSE(alive(pid)) << "wait_any: member " << pid << " lives on";

    SYS_spawn_options b;
    b.cgroup = 1;
    b.end_group_on_exit = 1;
    b.kill_after_ms = 100;
    SYS_job_spec jobs[3];
    SYS_spawn_result results[3];
    const char* quick[] = {"probe", "exit", "4", nullptr};
    jobs[0].argv = argv_b;
    jobs[1].argv = quick;
    jobs[2].argv = quick;
    for (SYS_job_spec& j : jobs) j.options = &b;
    SYS_run_options run;
    run.max_running = 3;
    ASSERT_EQ(SYS_run_jobs(jobs, 3, &run, results), 0);
    EXPECT_EQ(results[0].exit_status, 0) << results[0].message;
    EXPECT_EQ(results[1].exit_status, 4);
    for (pid_t pid : members(pids + "b")) EXPECT_FALSE(alive(pid)) << "batch: member " << pid << " lives on";
}

// What a cgroup job leaves without end_group_on_exit runs on; its folder
// goes once it is empty, at a later job's start.
TEST_F(Cgroup, WhatAJobLeavesRunsOnAndItsFolderGoesLater) {
    ScratchDir dir;
    std::string pid_file = dir.file("left");
    std::string script = "setsid probe pidfile " + pid_file + " sleep 300000 & while [ ! -s " + pid_file +
                         " ]; do sleep 0.01; done";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    SYS_spawn_options o;
    o.cgroup = 1;
    SYS_spawn_result r;
    ASSERT_EQ(SYS_spawn_argv_opts(argv, &o, &r), 0) << r.message;
    std::vector<pid_t> left = pids_in(pid_file);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(alive(left[0]));
    EXPECT_EQ(folders_of(parent_, getpid()).size(), 1u);
    kill(left[0], SIGKILL);
    for (int i = 0; i < 200 && alive(left[0]); ++i) usleep(5000);
    const char* quick[] = {"probe", "exit", "0", nullptr};
    ASSERT_EQ(SYS_spawn_argv_opts(quick, &o, &r), 0) << r.message;
}

// A job may make cgroups of its own below its folder: a member moved there
// gets the deadline's SIGTERM too, and the folders go deepest first.
TEST_F(Cgroup, FoldersTheJobMadeBelowItsOwnGoWithIt) {
    ScratchDir dir;
    std::string stamps = dir.file("term");
    std::string script = "own=" + cgroup_mount() + "$(sed -n 's/^0:://p' /proc/self/cgroup); mkdir \"$own/sub\" \"$own/sub/deeper\" && "
                         "sh -c 'echo $$ > \"$0/sub/deeper/cgroup.procs\" && exec probe termstamp " + stamps +
                         " sleep 300000' \"$own\" & sleep 300";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    SYS_spawn_options o;
    o.cgroup = 1;
    o.timeout_ms = 500;
    o.kill_after_ms = 200;
    SYS_spawn_result r;
    ASSERT_EQ(SYS_spawn_argv_opts(argv, &o, &r), 0) << r.message;
    EXPECT_EQ(r.timed_out, 1);
    EXPECT_EQ(stamps_in(stamps).size(), 1u) << "the member below got no SIGTERM";
}

// The CPU of a process the program never waited for, a setsid one, is the job's.
TEST_F(Cgroup, TheCgroupCountsTheCpuOfEveryProcess) {
    ScratchDir dir;
    std::string done = dir.file("burnt");
    std::string script = "(setsid probe burn 300 pidfile " + done + " &); while [ ! -e " + done + " ]; do sleep 0.01; done";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    SYS_spawn_options o;
    o.cgroup = 1;
    SYS_spawn_result r;
    ASSERT_EQ(SYS_spawn_argv_opts(argv, &o, &r), 0) << r.message;
    EXPECT_GE(r.cgroup_user_ns + r.cgroup_system_ns, 250000000LL);
}

TEST_F(Cgroup, AFolderThatCannotServeIsRefusedBeforeAnythingStarts) {
    ScratchDir dir;
    std::string marker = dir.file("ran");
    const char* argv[] = {"probe", "pidfile", marker.c_str(), nullptr};
    std::string missing = parent_ + "/no-such-folder-" + std::to_string(getpid());
    struct Row {
        const char* parent;
        int64_t memory_max;
        int error;
        const char* says;
    } rows[] = {
        {"/tmp", 0, ENOTSUP, "not a cgroup v2 folder"},
        {missing.c_str(), 0, ENOENT, missing.c_str()},
        {nullptr, 1 << 30, 0, "memory.max"},  // the caller's own cgroup gives no limits
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.says);
        SYS_spawn_options o;
        o.cgroup = 1;
        o.quiet = 1;
        o.cgroup_parent = row.parent;
        o.memory_max = row.memory_max;
        SYS_spawn_result r;
        if (!row.parent) {
            std::ifstream control(parent_ + "/cgroup.subtree_control");
            std::string enabled;
            std::getline(control, enabled);
            if (enabled.find("memory") != std::string::npos) continue;  // a parent that does give it
        }
        EXPECT_EQ(SYS_spawn_argv_opts(argv, &o, &r), -1);
        if (row.error) {
            EXPECT_EQ(r.error, row.error);
        }
        EXPECT_NE(std::strstr(r.message, row.says), nullptr) << r.message;
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the program ran";
    }
}

// A dead caller's folders go at the next start; a live caller's stay.
TEST_F(Cgroup, FoldersOfADeadCallerAreSweptDeepestFirst) {
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    std::string stale = parent_ + "/sysspawn-" + std::to_string(dead) + "-1-1";
    pid_t living = fork();
    if (living == 0) {
        pause();
        _exit(0);
    }
    std::ifstream stat("/proc/" + std::to_string(living) + "/stat");
    std::string text;
    std::getline(stat, text);
    std::istringstream after(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && after >> field; ++i) {
    }
    std::string kept = parent_ + "/sysspawn-" + std::to_string(living) + "-" + field + "-1";
    ASSERT_EQ(mkdir(stale.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((stale + "/below").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(kept.c_str(), 0755), 0);
    const char* quick[] = {"probe", "exit", "0", nullptr};
    SYS_spawn_options o;
    o.cgroup = 1;
    SYS_spawn_result r;
    EXPECT_EQ(SYS_spawn_argv_opts(quick, &o, &r), 0) << r.message;
    EXPECT_NE(access(stale.c_str(), F_OK), 0) << "a dead caller's folder stayed";
    EXPECT_EQ(access(kept.c_str(), F_OK), 0) << "a live caller's folder went";
    rmdir(kept.c_str());
    rmdir((stale + "/below").c_str());
    rmdir(stale.c_str());
    kill(living, SIGKILL);
    waitpid(living, nullptr, 0);
}

TEST_F(Cgroup, ManyThreadsGetFoldersOfTheirOwn) {
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            const char* argv[] = {"probe", "exit", "5", nullptr};
            SYS_spawn_options o;
            o.cgroup = 1;
            for (int i = 0; i < 20; ++i) {
                SYS_spawn_result r;
                if (SYS_spawn_argv_opts(argv, &o, &r) != 0 || r.exit_status != 5) ++failures[t];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
