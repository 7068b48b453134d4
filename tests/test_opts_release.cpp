// SPDX-License-Identifier: MIT
// The 1.2 launchers under the fault shim: every refused spawn call gives its
// message naming the program, every file-actions and attributes object is
// destroyed on every path, and the child's set-up comes in the order that
// keeps the streams: placements, then closing, then the directory.
#include <gtest/gtest.h>

#include <string>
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

TEST_P(OptsRelease, RefusedCallsGiveTheirMessage) {
    const OptsLauncher& launcher = GetParam();
    struct Row {
        const char* function;
        const char* call;  // as the message names it
    } rows[] = {
        {"posix_spawn_file_actions_init", "posix_spawn_file_actions_init"},
        {"posix_spawn_file_actions_addopen", "posix_spawn_file_actions_addopen for STDIN(0)"},
        {"posix_spawn_file_actions_adddup2", "posix_spawn_file_actions_adddup2"},
        {"posix_spawn_file_actions_addclose", "posix_spawn_file_actions_addclose"},
        {"posix_spawn_file_actions_addclosefrom_np", "posix_spawn_file_actions_addclosefrom_np"},
        {"posix_spawn_file_actions_addchdir_np", "posix_spawn_file_actions_addchdir_np"},
        {"posix_spawnattr_init", "posix_spawnattr_init"},
        {"posix_spawnattr_setflags", "posix_spawnattr_setflags"},
        {"posix_spawnp", "posix_spawnp"},
    };
    const int fds = count_open_fds();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.function);
        fault_reset();
        fault_arm(row.function, ENOMEM, 1);
        SYS_spawn_options o = everything();
        SYS_spawn_result r;
        std::string seen;
        {
            StderrCapture err;
            EXPECT_EQ(launcher.launch({"probe", "exit", "0"}, &o, &r), -1);
            seen = err.text();
        }
        std::string message = start_message(launcher.name, "probe",
                                            std::string(row.call) + " error=12 (" + std::strerror(ENOMEM) + ")");
        EXPECT_EQ(seen, message);
        EXPECT_EQ(r.message, message);
        EXPECT_EQ(r.error, ENOMEM);
        EXPECT_EQ(r.pid, 0);
        EXPECT_TRUE(children_of_self().empty());
        expect_balanced();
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

// The order of the child's set-up, and no attributes object where no
// attribute is asked for.
TEST_P(OptsRelease, ActionsComeInTheirOrder) {
    const OptsLauncher& launcher = GetParam();
    SYS_spawn_options o = everything();
    ASSERT_EQ(launcher.launch({"probe", "exit", "0"}, &o, nullptr), 0);
    const std::string trace = fault_trace();
    const std::vector<std::string> in_order = {
        "init\n",     "addopen 0 /dev/null 0 0\n", "adddup2 ",         "addclosefrom 3\n",
        "addchdir " + dir_.path() + "\n",         "attrinit\n",       "setflags 0xe\n",
        "spawnp probe\n", "attrdestroy\n",           "destroy\n",
    };
    size_t at = 0;
    for (const std::string& step : in_order) {
        size_t found = trace.find(step, at);
        EXPECT_NE(found, std::string::npos) << step << " not in its place in\n" << trace;
        if (found != std::string::npos) at = found + step.size();
    }

    struct Row {
        const char* what;
        int inherit_signals, new_process_group;
        const char* flags;  // null: no attributes object
    } rows[] = {
        {"defaults", 0, 0, "setflags 0xc\n"},
        {"inherit_signals", 1, 0, nullptr},
        {"inherit_signals and a group", 1, 1, "setflags 0x2\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fault_reset();
        SYS_spawn_options plain;
        plain.inherit_signals = row.inherit_signals;
        plain.new_process_group = row.new_process_group;
        ASSERT_EQ(launcher.launch({"probe", "exit", "0"}, &plain, nullptr), 0);
        const std::string t = fault_trace();
        if (row.flags) {
            EXPECT_NE(t.find(row.flags), std::string::npos) << t;
        } else {
            EXPECT_EQ(t, "init\nspawnp probe\ndestroy\n");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Opts, OptsRelease, ::testing::ValuesIn(opts_launchers),
                         [](const ::testing::TestParamInfo<OptsLauncher>& info) {
                             return std::string(info.param.text ? "Text" : "Argv");
                         });

}  // namespace
