// SPDX-License-Identifier: MIT
// Every refused spawn call gives its message and -1, and every file-actions
// object is destroyed on every path; a long run of launches leaks neither
// heap nor descriptors. The fault shim makes the calls fail on demand.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

#include "support/fault_shim.h"
#include "support/fixtures.h"
#include "support/launch_support.h"
#include "sysspawn.h"

using namespace testing_support;

namespace {

constexpr const char* kInit = "posix_spawn_file_actions_init";
constexpr const char* kAddOpen = "posix_spawn_file_actions_addopen";
constexpr const char* kAddDup2 = "posix_spawn_file_actions_adddup2";
constexpr const char* kAddClose = "posix_spawn_file_actions_addclose";
constexpr const char* kSpawnp = "posix_spawnp";

enum class Redirect { None, Log, PipeIn, PipeOut, BothPipes, LogAndPipes };

class Release : public ::testing::Test {
protected:
    void SetUp() override { fault_reset(); }
    void TearDown() override {
        fault_reset();
        reap_children();
    }

    // With `pid`, a non-blocking launch goes through the launcher that hands it back.
    int launch(bool blocking, Redirect redirect, const char* command, int* status = nullptr, pid_t* pid = nullptr) {
        bool log = redirect == Redirect::Log || redirect == Redirect::LogAndPipes;
        bool with_in = redirect == Redirect::PipeIn || redirect == Redirect::BothPipes || redirect == Redirect::LogAndPipes;
        bool with_out = redirect == Redirect::PipeOut || redirect == Redirect::BothPipes || redirect == Redirect::LogAndPipes;
        std::string logfile = dir.file("log");
        if (blocking) return SYS_spawn_process(command, log ? logfile.c_str() : nullptr, status);
        if (pid)
            return SYS_spawn_process_non_block_pid(command, log ? logfile.c_str() : nullptr, with_in ? in.fd : nullptr,
                                                   with_out ? out.fd : nullptr, pid);
        return SYS_spawn_process_non_block(command, log ? logfile.data() : nullptr, with_in ? in.fd : nullptr,
                                           with_out ? out.fd : nullptr);
    }

    // Each object initialised was destroyed exactly once.
    void expect_balanced(int inits) {
        EXPECT_EQ(fault_live_actions(), 0) << fault_trace();
        EXPECT_EQ(fault_stray_destroys(), 0) << fault_trace();
        EXPECT_EQ(fault_calls("posix_spawn_file_actions_destroy"), inits) << fault_trace();
    }

    ScratchDir dir;
    Pipe in, out;
};

TEST_F(Release, RefusedCallsGiveTheirMessage) {
    const std::string b = "SYS_spawn_process";
    const std::string nb = "SYS_spawn_process_non_block";
    struct Row {
        bool blocking;
        Redirect redirect;
        const char* function;
        int nth;
        int error;
        std::string message;
    };
    const Row rows[] = {
        {true, Redirect::None, kInit, 1, ENOMEM, b + ": ERROR: posix_spawn_file_actions_init error=12\n"},
        {true, Redirect::Log, kAddOpen, 1, ENOMEM, b + ": ERROR: posix_spawn_file_actions_addopen for STDOUT(1) error=12\n"},
        {true, Redirect::Log, kAddDup2, 1, EINVAL, b + ": ERROR: posix_spawn_file_actions_adddup2 for STDERR(2) error=22\n"},
        {true, Redirect::Log, kSpawnp, 1, EAGAIN, "\nWARNING: child EXEC failed\n" + b + ": posix_spawnp error=11\n"},
        {false, Redirect::BothPipes, kInit, 1, ENOMEM, nb + ": ERROR: posix_spawn_file_actions_init error=12\n"},
        {false, Redirect::Log, kAddOpen, 1, ENOMEM, nb + ": ERROR: posix_spawn_file_actions_addopen for STDOUT(1) error=12\n"},
        {false, Redirect::Log, kAddDup2, 1, EINVAL, nb + ": ERROR: posix_spawn_file_actions_adddup2 for STDERR(2) error=22\n"},
        {false, Redirect::LogAndPipes, kAddDup2, 1, EINVAL, nb + ": ERROR: posix_spawn_file_actions_adddup2 for STDERR(2) error=22\n"},
        {false, Redirect::PipeIn, kAddDup2, 1, ENOMEM, nb + ": ERROR: posix_spawn_file_actions_adddup2 error=12\n"},
        {false, Redirect::PipeOut, kAddDup2, 1, ENOMEM, nb + ": ERROR: posix_spawn_file_actions_adddup2 error=12\n"},
        {false, Redirect::BothPipes, kAddDup2, 2, EBADF, nb + ": ERROR: posix_spawn_file_actions_adddup2 error=9\n"},
        {false, Redirect::PipeIn, kAddClose, 1, ENOMEM, nb + ": ERROR: posix_spawn_file_actions_addclose error=12\n"},
        {false, Redirect::PipeOut, kAddClose, 1, ENOMEM, nb + ": ERROR: posix_spawn_file_actions_addclose error=12\n"},
        {false, Redirect::BothPipes, kAddClose, 2, EBADF, nb + ": ERROR: posix_spawn_file_actions_addclose error=9\n"},
        {false, Redirect::BothPipes, kSpawnp, 1, EAGAIN, "\nWARNING: child EXEC failed\n" + nb + ": posix_spawnp error=11\n"},
    };
    for (const Row& row : rows) {
        // The non-blocking rows again through the launcher that hands back the
        // pid: the same message but for its name, and the pid left alone.
        for (bool with_pid : {false, true}) {
            if (with_pid && row.blocking) continue;
            std::string message = row.message;
            if (with_pid) message.insert(message.find(nb) + nb.size(), "_pid");
            SCOPED_TRACE(message);
            fault_reset();
            fault_arm(row.function, row.error, row.nth);
            StderrCapture err;
            int status = -12345;
            pid_t pid = -12345;
            EXPECT_EQ(launch(row.blocking, row.redirect, "probe exit 0", &status, with_pid ? &pid : nullptr), -1);
            EXPECT_EQ(err.text(), message);
            EXPECT_EQ(status, -12345);
            EXPECT_EQ(pid, -12345);
            EXPECT_TRUE(children_of_self().empty());
            expect_balanced(row.function == kInit ? 0 : 1);
        }
    }
}

// The paths that fail, or succeed, without an armed fault release too; a
// failed substitution comes before any file actions exist.
TEST_F(Release, EveryPathDestroysTheFileActions) {
    std::string many_words;
    for (int i = 0; i < 301; ++i) many_words += "w ";
    struct Row {
        const char* what;
        bool blocking;
        Redirect redirect;
        std::string command;
        int rc;
        int inits;
    };
    // 0 where posix_spawnp starts the child anyway, which exits 127 (see spawn_error).
    const int missing_rc = spawn_error({"no-such-program-sysspawn"}) != 0 ? -1 : 0;
    const Row rows[] = {
        {"started, log", true, Redirect::Log, "probe exit 0", 0, 1},
        {"started, pipes", false, Redirect::BothPipes, "probe exit 0", 0, 1},
        {"substitution", false, Redirect::BothPipes, "probe SUB[", -1, 0},
        {"splitting, log", true, Redirect::Log, many_words, -1, 1},
        {"splitting, pipes", false, Redirect::BothPipes, many_words, -1, 1},
        {"missing program, log", true, Redirect::Log, "no-such-program-sysspawn", missing_rc, 1},
        {"missing program, pipes", false, Redirect::BothPipes, "no-such-program-sysspawn", missing_rc, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fault_reset();
        StderrCapture err;
        EXPECT_EQ(launch(row.blocking, row.redirect, row.command.c_str()), row.rc);
        EXPECT_EQ(fault_calls(kInit), row.inits);
        expect_balanced(row.inits);
    }
}

// A wait that fails comes after the start; the actions are gone by then too.
TEST_F(Release, FailedWaitDestroysTheFileActions) {
    ASSERT_EQ(SYS_no_zombies(), 0);
    StderrCapture err;
    EXPECT_EQ(launch(true, Redirect::Log, "probe exit 0"), -1);
    EXPECT_NE(err.text().find("Failed to wait"), std::string::npos);
    expect_balanced(1);
}

// The log file: one truncating open for fd 1, and fd 2 a duplicate of it.
TEST_F(Release, LogFileActions) {
    std::string log = dir.file("log");
    char flags_octal[32];
    std::snprintf(flags_octal, sizeof flags_octal, "%o", O_WRONLY | O_CREAT | O_TRUNC);
    std::string open_line = "addopen 1 " + log + " " + flags_octal + " 600\n";
    ASSERT_EQ(launch(true, Redirect::Log, "probe exit 0"), 0);
    EXPECT_EQ(std::string(fault_trace()), "init\n" + open_line + "adddup2 1 2\nspawnp probe\ndestroy\n");
}

// Heap in use and open descriptors after a warm-up, then after each of a few
// rounds of launches: any growth shows as a rise round after round.
TEST_F(Release, NoGrowthOverManyLaunches) {
    // mallinfo2 cannot see valgrind's heap, valgrind finds leaks itself, and
    // thousands of starts under it take minutes.
    if (running_under_valgrind()) GTEST_SKIP() << "under valgrind";
    constexpr int kWarmUp = 100;
    constexpr int kRounds = 4;
    constexpr int kPerRound = 500;
    constexpr size_t kSlackBytes = 4096;  // the allocator's own bookkeeping may shift a little
    StderrCapture err;  // the failing starts' messages
    struct Row {
        const char* what;
        bool blocking;
        Redirect redirect;
        const char* command;
    };
    const Row rows[] = {
        {"log file", true, Redirect::Log, "probe exit 0"},
        {"pipes", false, Redirect::BothPipes, "probe exit 0"},
        {"failed start with pipes", false, Redirect::BothPipes, "no-such-program-sysspawn"},
        {"failed start with log file", true, Redirect::Log, "no-such-program-sysspawn"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto one = [&] {
            launch(row.blocking, row.redirect, row.command);
            if (!row.blocking) reap_children();
        };
        for (int i = 0; i < kWarmUp; ++i) one();
        size_t heap = mallinfo2().uordblks;
        int fds = count_open_fds();
        for (int round = 1; round <= kRounds; ++round) {
            for (int i = 0; i < kPerRound; ++i) one();
            SCOPED_TRACE(round);
            EXPECT_LE(mallinfo2().uordblks, heap + kSlackBytes);
            EXPECT_EQ(count_open_fds(), fds);
        }
    }
}

}  // namespace
