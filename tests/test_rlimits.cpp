// SPDX-License-Identifier: MIT
// Resource limits per job: what the child sees, in the order given; the
// lists refused before anything starts; a limit the child may not set.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/launch_support.h"
#include "support/opts_support.h"
#include "support/reliability.h"
#include "sysspawn.h"

using namespace testing_support;

namespace {

SYS_rlimit limit(int resource, uint64_t soft, uint64_t hard) {
    SYS_rlimit l;
    l.resource = resource;
    l.soft = soft;
    l.hard = hard;
    return l;
}

std::string line(uint64_t soft, uint64_t hard) {
    auto text = [](uint64_t v) { return v == RLIM_INFINITY ? std::string("inf") : std::to_string(v); };
    return text(soft) + " " + text(hard) + "\n";
}

std::string res(int resource) { return std::to_string(resource); }

class Rlimits : public ::testing::TestWithParam<OptsLauncher> {
protected:
    void TearDown() override { reap_children(); }
};

// Valgrind answers the child's prlimit64 itself (its own emulated limits),
// so what the kernel sets for the program is seen only without it.
#define SKIP_UNDER_VALGRIND()                                                                  \
    if (running_under_valgrind())                                                              \
    GTEST_SKIP() << "under valgrind the child's prlimit64 sets valgrind's emulated limits, not the kernel's"

// Only lowered limits, so any user may set them; a later entry for the same
// resource wins. The streams are placed before the limits, so a descriptor
// limit below the log's number still leaves the log as fd 1.
TEST_P(Rlimits, TheChildSeesItsLimitsInOrder) {
    SKIP_UNDER_VALGRIND();
    rlimit core{}, stack{};
    getrlimit(RLIMIT_CORE, &core);
    getrlimit(RLIMIT_STACK, &stack);
    const uint64_t stack_hard = std::min<uint64_t>(stack.rlim_max, 64 << 20);
    struct Row {
        const char* what;
        std::vector<SYS_rlimit> limits;
        std::vector<std::string> words;
        std::string seen;
    };
    const Row rows[] = {
        {"nofile 16", {limit(RLIMIT_NOFILE, 16, 16)}, {"probe", "limit", res(RLIMIT_NOFILE)}, line(16, 16)},
        {"several at once",
         {limit(RLIMIT_NOFILE, 16, 32), limit(RLIMIT_CORE, 0, core.rlim_max), limit(RLIMIT_STACK, 1 << 20, stack_hard)},
         {"probe", "limit", res(RLIMIT_NOFILE), res(RLIMIT_CORE), res(RLIMIT_STACK)},
         line(16, 32) + line(0, core.rlim_max) + line(1 << 20, stack_hard)},
        {"the later wins", {limit(RLIMIT_NOFILE, 16, 64), limit(RLIMIT_NOFILE, 32, 64)},
         {"probe", "limit", res(RLIMIT_NOFILE)}, line(32, 64)},
        {"the later wins, reversed", {limit(RLIMIT_NOFILE, 32, 64), limit(RLIMIT_NOFILE, 16, 64)},
         {"probe", "limit", res(RLIMIT_NOFILE)}, line(16, 64)},
        {"none", {}, {"probe", "exit", "0"}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SYS_spawn_options o;
        o.rlimits = row.limits.empty() ? nullptr : row.limits.data();
        o.rlimit_count = row.limits.size();
        Logged ran = run_logged(GetParam(), row.words, o);
        ASSERT_EQ(ran.rc, 0) << ran.result.message;
        EXPECT_EQ(ran.result.exit_status, 0);
        EXPECT_EQ(ran.out, row.seen);
    }
}

// A caller holding more inheritable descriptors than the limit: they are
// closed before the limit is set, so the child's loader still finds a number
// below 16 for each library it opens (with them left open it could not).
TEST_P(Rlimits, NofileBelowTheCallersOpenDescriptors) {
    SKIP_UNDER_VALGRIND();
    std::vector<int> held;
    for (int i = 0; i < 40; ++i) held.push_back(dup(2));
    SYS_spawn_options o;
    o.close_other_fds = 1;
    SYS_rlimit nofile = limit(RLIMIT_NOFILE, 16, 16);
    o.rlimits = &nofile;
    o.rlimit_count = 1;
    o.capture_out = 1;
    SYS_spawn_result r;
    int rc = GetParam().launch({"probe", "limit", res(RLIMIT_NOFILE)}, &o, &r);
    for (int fd : held) close(fd);
    ASSERT_EQ(rc, 0) << r.message;
    EXPECT_EQ(std::string(r.out ? r.out : ""), line(16, 16));
    SYS_spawn_result_release(&r);
}

// Refused before anything starts: no child, no log truncated, errno and the
// result's error EINVAL, the message naming the entry.
TEST_P(Rlimits, BadListsAreRefused) {
    const std::string name = GetParam().name;
    struct Row {
        const char* what;
        std::vector<SYS_rlimit> limits;
        bool null_list;
        std::string message;
    };
    SYS_rlimit reserved = limit(RLIMIT_NOFILE, 16, 16);
    reserved.reserved_4 = 1;
    const SYS_rlimit good = limit(RLIMIT_NOFILE, 16, 16);
    const std::string top = std::to_string(RLIM_NLIMITS - 1);
    const Row rows[] = {
        {"null list", {good, good}, true, "rlimits is null but rlimit_count is not zero"},
        {"negative resource", {good, limit(-1, 1, 1)}, false,
         "rlimits[1].resource -1 is not a resource: it must be from 0 to " + top},
        {"resource past the last", {good, limit(RLIM_NLIMITS, 1, 1)}, false,
         "rlimits[1].resource " + std::to_string(RLIM_NLIMITS) + " is not a resource: it must be from 0 to " + top},
        {"reserved_4 set", {good, reserved}, false, "rlimits[1].reserved_4 must be zero"},
        {"soft above hard", {good, limit(RLIMIT_NOFILE, 17, 16)}, false, "rlimits[1].soft is above its hard limit"},
        {"infinite soft, finite hard", {limit(RLIMIT_CORE, RLIM_INFINITY, 0)}, false,
         "rlimits[0].soft is above its hard limit"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchDir dir;
        const std::string log = dir.file("log");
        write_file(log, "kept");
        SYS_spawn_options o;
        o.logfile = log.c_str();
        o.rlimits = row.null_list ? nullptr : row.limits.data();
        o.rlimit_count = row.limits.size();
        SYS_spawn_result r;
        StderrCapture err;
        errno = 0;
        EXPECT_EQ(GetParam().launch({"probe", "exit", "0"}, &o, &r), -1);
        EXPECT_EQ(errno, EINVAL);
        const std::string message = name + ": ERROR: " + row.message + "\n";
        EXPECT_EQ(err.text(), message);
        EXPECT_EQ(r.message, message);
        EXPECT_EQ(r.error, EINVAL);
        EXPECT_EQ(read_file(log), "kept");
        EXPECT_TRUE(children_of_self().empty());
    }
}

int nr_open() { return std::atoi(read_file("/proc/sys/fs/nr_open").c_str()); }

// A limit the kernel refuses in the child fails the start, naming the step;
// past fs.nr_open even root may not raise RLIMIT_NOFILE. The batch says the
// same in the job's result.
TEST_P(Rlimits, ALimitTheChildMayNotSetFailsTheStart) {
    SKIP_UNDER_VALGRIND();
    const uint64_t past = static_cast<uint64_t>(nr_open()) + 1;
    ASSERT_GT(past, 1u);
    SYS_rlimit limits[] = {limit(RLIMIT_CORE, 0, 0), limit(RLIMIT_NOFILE, past, past)};
    SYS_spawn_options o;
    o.rlimits = limits;
    o.rlimit_count = 2;
    o.quiet = 1;
    SYS_spawn_result r;
    EXPECT_EQ(GetParam().launch({"probe", "exit", "0"}, &o, &r), -1);
    EXPECT_EQ(r.error, EPERM);
    EXPECT_EQ(r.message,
              start_message(GetParam().name, "probe", std::string("prlimit64 error=1 (") + std::strerror(EPERM) + ")"));
    EXPECT_TRUE(children_of_self().empty());

    const char* argv[] = {"probe", "exit", "0", nullptr};
    SYS_job_spec entry;
    entry.argv = argv;
    entry.options = &o;
    SYS_spawn_result in_batch;
    ASSERT_EQ(SYS_run_jobs(&entry, 1, nullptr, &in_batch), 0);
    EXPECT_EQ(in_batch.error, EPERM);
    EXPECT_EQ(in_batch.message, start_message("SYS_run_jobs", "probe", std::string("prlimit64 error=1 (") +
                                                                          std::strerror(EPERM) + ")"));
    EXPECT_TRUE(children_of_self().empty());
}

// Raising a hard limit needs privilege: the case runs as a user without it,
// in a process of its own.
TEST_P(Rlimits, AHardRaiseWithoutPrivilegeFailsTheStart) {
    SKIP_UNDER_VALGRIND();
    const OptsLauncher launcher = GetParam();
    std::string seen = run_in_own_process([&](CaseReport& report) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            report.check(false, std::string("cannot become nobody: ") + std::strerror(errno));
            return;
        }
        rlimit now{};
        getrlimit(RLIMIT_NOFILE, &now);
        SYS_rlimit raised = limit(RLIMIT_NOFILE, now.rlim_cur, now.rlim_max + 1);
        if (now.rlim_max == RLIM_INFINITY) return;  // nothing above it to ask for
        SYS_spawn_options o;
        o.rlimits = &raised;
        o.rlimit_count = 1;
        o.quiet = 1;
        SYS_spawn_result r;
        int rc = launcher.launch({"probe", "exit", "0"}, &o, &r);
        report.check(rc == -1, "rc " + std::to_string(rc));
        report.check(r.error == EPERM, "error " + std::to_string(r.error));
        report.check(r.message == start_message(launcher.name, "probe",
                                                std::string("prlimit64 error=1 (") + std::strerror(EPERM) + ")"),
                     std::string("message: ") + r.message);
    });
    EXPECT_EQ(seen, "");
}

INSTANTIATE_TEST_SUITE_P(Launchers, Rlimits, ::testing::ValuesIn(opts_launchers),
                         [](const ::testing::TestParamInfo<OptsLauncher>& info) {
                             return std::string(info.param.text ? "Text" : "Argv");
                         });

}  // namespace
