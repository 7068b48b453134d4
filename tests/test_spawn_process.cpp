// SPDX-License-Identifier: MIT
// The blocking launch, and what both launchers share: the child's arguments
// and environment, the diagnostics of a failed launch, and the log file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>

#include "support/fixtures.h"
#include "support/launch_support.h"
#include "sysspawn.h"

using namespace testing_support;

namespace {

std::string exec_failed(const char* procName, int err) {
    return "\nWARNING: child EXEC failed\n" + std::string(procName) + ": posix_spawnp error=" +
           std::to_string(err) + "\n";
}

TEST(SpawnProcess, StoresExitStatusOrSignal) {
    struct Row {
        const char* command;
        int status;
    };
    const Row rows[] = {
        {"true", 0},          {"false", 1},         {"probe exit 3", 3}, {"probe exit 255", 255},
        {"probe kill 15", 15}, {"probe kill 9", 9}, {"probe\texit  4", 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        int status = -1;
        EXPECT_EQ(SYS_spawn_process(row.command, nullptr, &status), 0);
        EXPECT_EQ(status, row.status);
    }
}

TEST(SpawnProcess, NullStatusPointerStillSucceeds) {
    EXPECT_EQ(SYS_spawn_process("probe exit 5", nullptr, nullptr), 0);
    EXPECT_EQ(SYS_spawn_process("probe kill 15", nullptr, nullptr), 0);
}

// The status of the program just started, never that of another child of
// the caller, whether it ended before the launch or during the wait; and
// neither other child is reaped.
TEST(SpawnProcess, ReportsItsOwnProgramAndLeavesOtherChildren) {
    pid_t ended_before = fork();
    if (ended_before == 0) _exit(3);
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, ended_before, &info, WEXITED | WNOWAIT), 0);  // a zombie, not reaped

    pid_t ends_during = fork();
    if (ends_during == 0) {
        usleep(50 * 1000);
        _exit(4);
    }

    int status = -1;
    ASSERT_EQ(SYS_spawn_process("probe sleep 300 exit 7", nullptr, &status), 0);
    EXPECT_EQ(status, 7);

    for (auto [pid, code] : {std::pair{ended_before, 3}, std::pair{ends_during, 4}}) {
        int w_status = 0;
        ASSERT_EQ(waitpid(pid, &w_status, 0), pid) << "another child was reaped by the launch";
        EXPECT_TRUE(WIFEXITED(w_status));
        EXPECT_EQ(WEXITSTATUS(w_status), code);
    }
}

volatile sig_atomic_t alarms = 0;

// A handler without SA_RESTART makes the wait fail with EINTR each time it
// runs; the launch must wait on.
TEST(SpawnProcess, SignalDuringWaitDoesNotFailTheLaunch) {
    struct sigaction act = {};
    act.sa_handler = [](int) { alarms = alarms + 1; };
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGALRM, &act, nullptr), 0);
    itimerval every_10ms{{0, 10000}, {0, 10000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_10ms, nullptr), 0);

    StderrCapture err;
    int status = -1;
    int rc = SYS_spawn_process("probe sleep 300 exit 4", nullptr, &status);

    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    // The counting handler stays: valgrind delivers signals late, and a last
    // SIGALRM under the default action would end the test process.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(status, 4);
    EXPECT_EQ(err.text(), "");
    EXPECT_GT(alarms, 0) << "the timer did not fire during the wait";
}

class BothLaunchers : public ::testing::TestWithParam<Launcher> {
protected:
    int launch(const char* command, const char* logfile = nullptr, int* status = nullptr) {
        return GetParam().launch(command, logfile, status);
    }
    std::string proc() const { return GetParam().procName; }
    ScratchDir dir;
};

// The whole road: references expanded, words split with their quotes kept,
// the caller's environment passed on.
TEST_P(BothLaunchers, ChildGetsSplitWordsAndEnvironment) {
    ScopedEnv word("SYSSPAWN_T_WORD", "x y");
    ScopedEnv seen("SYSSPAWN_T_SEEN", "in the child");
    std::string log = dir.file("log");
    int status = -1;
    ASSERT_EQ(launch(R"(probe args a  "b  c" SUB[SYSSPAWN_T_WORD] "" \)", log.c_str(), &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(log), "probe\nargs\na\n\"b  c\"\nx\ny\n\"\"\n\\\n");

    ASSERT_EQ(launch("probe env SYSSPAWN_T_SEEN", log.c_str(), &status), 0);
    EXPECT_EQ(read_file(log), "in the child\n");
}

TEST_P(BothLaunchers, FailuresPrintTheirMessageAndReturnMinusOne) {
    std::string not_executable = dir.file("plain-file");
    write_file(not_executable, "#!/bin/sh\nexit 0\n", 0644);
    std::string long_word(1100, 'w');
    ScopedEnv long_env("SYSSPAWN_T_LONG", long_word);
    std::string many_words;
    for (int i = 0; i < 300; ++i) many_words += " w";
    std::string too_long = "probe args " + long_word;
    std::string too_many = "probe" + many_words;

    struct Row {
        std::string command;
        std::string message;
        int start_error = -1;  // for a refused start: what posix_spawnp itself gives
    };
    const int empty_name = spawn_error({""});
    const int missing = spawn_error({"no-such-program-sysspawn"});
    const int no_exec = spawn_error({not_executable});
    const Row rows[] = {
        {"echo SUB[X", proc() + " ERROR: Failed to substitute for environment variables in command line:\necho SUB[X\n"},
        {" probe exit 0", exec_failed(GetParam().procName, empty_name), empty_name},
        {"no-such-program-sysspawn a", exec_failed(GetParam().procName, missing), missing},
        {not_executable, exec_failed(GetParam().procName, no_exec), no_exec},
        {"probe args SUB[SYSSPAWN_T_LONG]", "ERROR: Maximum command line length (1024) exceeded\n" + too_long +
                                                "\n\nFAILED to build spawn args for command: " + too_long + "\n"},
        {too_many, "ERROR: Maximum number of arguments (300) exceeded\n" + too_many +
                       "\n\nFAILED to build spawn args for command: " + too_many + "\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command.substr(0, 60));
        StderrCapture err;
        int status = -12345;
        int rc = launch(row.command.c_str(), nullptr, &status);
        if (row.start_error == 0) {
            // Started after all here, and the child exits 127 (see spawn_error).
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(status, 127);
            EXPECT_EQ(err.text(), "");
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err.text(), row.message);
        EXPECT_EQ(status, -12345);
    }
}

// Both streams share one offset in a truncated file, so nothing is
// overwritten and nothing of an older file is left behind.
TEST_P(BothLaunchers, LogFileTakesBothStreamsInOrder) {
    std::string log = dir.file("log");
    write_file(log, "an older, much longer log text\n");
    int status = -1;
    ASSERT_EQ(launch("probe write 1 abc 2 X 1 def", log.c_str(), &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(log), "abcXdef");

    ASSERT_EQ(launch("probe write 2 e", log.c_str(), &status), 0);
    EXPECT_EQ(read_file(log), "e");
}

TEST_P(BothLaunchers, LogFileIsCreatedWithMode0600) {
    mode_t old_mask = umask(0);
    std::string log = dir.file("new.log");
    int rc = launch("probe write 1 x", log.c_str());
    umask(old_mask);
    ASSERT_EQ(rc, 0);
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(log), "x");
}

// Standard input stays the caller's; 1 and 2 both write to the log file.
TEST_P(BothLaunchers, LogFileLeavesStdinInherited) {
    std::string log = dir.file("fds.log");
    ASSERT_EQ(launch("probe fds", log.c_str()), 0);
    EXPECT_EQ(standard_fds(read_file(log)), fd_line(0) + "1 " + log + " w\n2 " + log + " w\n");
}

// A launch splits into storage of its own call, not into the splitter's.
TEST_P(BothLaunchers, LeavesTheLastDirectSplitAlone) {
    char* args[301];
    ASSERT_EQ(SYS_build_spawn_args("alpha  beta", args), 0);
    int status = -1;
    ASSERT_EQ(launch("probe exit 3", nullptr, &status), 0);
    EXPECT_EQ(status, 3);
    std::string too_many = "probe";
    for (int i = 0; i < 300; ++i) too_many += " w";
    StderrCapture err;
    EXPECT_EQ(launch(too_many.c_str(), nullptr, &status), -1);
    EXPECT_STREQ(args[0], "alpha");
    EXPECT_STREQ(args[1], "beta");
    EXPECT_EQ(args[2], nullptr);
}

INSTANTIATE_TEST_SUITE_P(Launch, BothLaunchers,
                         ::testing::Values(blocking_launcher, non_blocking_launcher, non_blocking_pid_launcher),
                         [](const auto& info) { return info.param.name; });

}  // namespace
