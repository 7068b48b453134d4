// SPDX-License-Identifier: MIT
// The 1.2 launchers under the fault shim: every refused call of the start
// gives its message naming the program, nothing is left behind on any path,
// and the child's set-up comes in the order that keeps the streams:
// placements, then closing, then the directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_shim.h"
#include "support/fixtures.h"
#include "support/launch_support.h"
#include "support/opts_support.h"
#include "sysspawn.h"

using namespace testing_support;

namespace {

class OptsRelease : public ::testing::TestWithParam<OptsLauncher> {
protected:
    void SetUp() override {
        fault_reset();
        log_ = dir_.file("log");
    }
    void TearDown() override {
        fault_reset();
        reap_children();
    }

    // Every setting that adds an action or an attribute.
    SYS_spawn_options everything() {
        SYS_spawn_options o;
        o.logfile = log_.c_str();
        o.pipe_err = err_.fd;
        o.null_stdin = 1;
        o.workdir = dir_.path().c_str();
        o.close_other_fds = 1;
        o.new_process_group = 1;
        return o;
    }

    void expect_balanced() {
        EXPECT_EQ(fault_live_actions(), 0) << fault_trace();
        EXPECT_EQ(fault_live_attrs(), 0) << fault_trace();
        EXPECT_EQ(fault_stray_destroys(), 0) << fault_trace();
    }

    ScratchDir dir_;
    std::string log_;
    Pipe err_;
};

// The calls of the start path that can be made to fail from outside: the
// child's stack (mapped on a thread's first start, so each row runs on a
// thread of its own), the copy of a pipe end that a closed standard stream
// put below 3. glibc's clone is never called, on either path: the fallback
// makes the clone system call itself, as sanitizers treat clone() as a fork.
TEST_P(OptsRelease, RefusedCallsGiveTheirMessage) {
    const OptsLauncher& launcher = GetParam();
    struct Row {
        const char* function;
        int error;
        const char* call;       // as the message names it
        bool fails = true;      // false: the call is not on this start path
        bool low_pipe = false;  // pipe_err's write end is the caller's fd 0
    } rows[] = {
        {"mmap", ENOMEM, "mmap"},
        {"mprotect", ENOMEM, "mmap"},
        {"fcntl", EMFILE, "fcntl F_DUPFD_CLOEXEC", true, true},
        {"clone", EAGAIN, "clone", false},
    };
    const int fds = count_open_fds();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.function);
        fault_reset();
        SYS_spawn_options o = everything();
        int low[2] = {-1, -1};
        const int stdin_copy = row.low_pipe ? dup(0) : -1;
        if (row.low_pipe) {
            ASSERT_EQ(pipe(low), 0);
            ASSERT_EQ(dup2(low[1], 0), 0);
            close(low[1]);
            low[1] = 0;
            o.pipe_err = low;
        }
        fault_arm(row.function, row.error, 1);
        SYS_spawn_result r;
        int rc = 0;
        std::string seen;
        std::thread([&] {
            StderrCapture err;
            rc = launcher.launch({"probe", "exit", "0"}, &o, &r);
            seen = err.text();
        }).join();
        if (row.low_pipe) {
            dup2(stdin_copy, 0);
            close(stdin_copy);
            close(low[0]);
        }
        if (!row.fails) {
            EXPECT_EQ(rc, 0) << r.message;
            EXPECT_EQ(fault_calls(row.function), 0);
        } else {
            const std::string message =
                start_message(launcher.name, "probe",
                              std::string(row.call) + " error=" + std::to_string(row.error) + " (" +
                                  std::strerror(row.error) + ")");
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(seen, message);
            EXPECT_EQ(r.message, message);
            EXPECT_EQ(r.error, row.error);
            EXPECT_EQ(r.pid, 0);
            EXPECT_TRUE(children_of_self().empty());
        }
        EXPECT_EQ(fault_calls("posix_spawnp"), 0) << "a per-launch function went through posix_spawn";
        EXPECT_EQ(count_open_fds(), fds) << "the log or a copy of a descriptor was left open";
    }
}

// Started, refused before the start, or failed in it: nothing is left.
TEST_P(OptsRelease, EveryPathDestroysWhatItMade) {
    const OptsLauncher& launcher = GetParam();
    std::string missing = dir_.file("missing");
    struct Row {
        const char* what;
        std::vector<std::string> words;
        const char* workdir;
        int timeout_ms;
    } rows[] = {
        {"started", {"probe", "exit", "0"}, nullptr, 0},
        {"timed out", {"probe", "sleep", "30000"}, nullptr, 100},
        {"missing program", {"no-such-program-sysspawn"}, nullptr, 0},
        {"missing directory", {"probe", "exit", "0"}, missing.c_str(), 0},
    };
    const int fds = count_open_fds();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fault_reset();
        SYS_spawn_options o = everything();
        if (row.workdir) o.workdir = row.workdir;
        o.timeout_ms = row.timeout_ms;
        o.quiet = 1;
        launcher.launch(row.words, &o, nullptr);
        expect_balanced();
        EXPECT_EQ(count_open_fds(), fds);
    }
}

// The child's set-up in its order, as the child shows it: its streams are
// placed before the other descriptors are closed (the other way round, the
// pipe ends would be gone: dup2 error=9), its directory is changed before
// the program is looked up ("./probe" is found there) and it leads a group.
TEST_P(OptsRelease, ActionsComeInTheirOrder) {
    const OptsLauncher& launcher = GetParam();
    struct Row {
        std::vector<std::string> words;
        std::string out;  // pipe ends as "pipe"
    } rows[] = {
        {{"./probe", "fds"}, "0 /dev/null r\n1 pipe w\n2 pipe w\n"},
        {{"./probe", "cwd"}, std::string(SYSSPAWN_PROBE_DIR) + "\n"},
        {{"./probe", "pgrp"}, "leads its group\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.words[1]);
        Pipe out, err;
        SYS_spawn_options o;
        o.pipe_out = out.fd;
        o.pipe_err = err.fd;
        o.null_stdin = 1;
        o.close_other_fds = 1;
        o.workdir = SYSSPAWN_PROBE_DIR;
        o.new_process_group = 1;
        SYS_spawn_result r;
        ASSERT_EQ(launcher.launch(row.words, &o, &r), 0) << r.message;
        EXPECT_EQ(r.exit_status, 0);
        out.close_end(1);
        std::string text = read_all(out.fd[0]);
        for (size_t at; (at = text.find("pipe:[")) != std::string::npos;)
            text.replace(at, text.find(']', at) + 1 - at, "pipe");
        long pid = 0, group = 0;
        if (row.words[1] == "pgrp" && std::sscanf(text.c_str(), "%ld %ld", &pid, &group) == 2 && pid == group &&
            pid == r.pid)
            text = "leads its group\n";
        EXPECT_EQ(text, row.out);
    }
}

INSTANTIATE_TEST_SUITE_P(Opts, OptsRelease, ::testing::ValuesIn(opts_launchers),
                         [](const ::testing::TestParamInfo<OptsLauncher>& info) {
                             return std::string(info.param.text ? "Text" : "Argv");
                         });

}  // namespace
