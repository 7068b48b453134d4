// The sysrun tool, run as a user would run it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/launch_support.h"

using namespace testing_support;

namespace {

Ran sysrun(std::vector<std::string> args) {
    args.insert(args.begin(), SYSRUN_PATH);
    return run_program(args);
}

TEST(Sysrun, ShowsHowTextIsRead) {
    ScopedEnv value("SYSSPAWN_T_V", "x  y");
    ScopedEnv shell("ZELK_REMOTE_SHELL", "ssh -x");
    ScopedEnv copy("ZELK_REMOTE_COPY", std::nullopt);
    struct Row {
        std::vector<std::string> args;
        std::string out;
    };
    const Row rows[] = {
        {{"--subs", "a SUB[SYSSPAWN_T_V] SUB[SYSSPAWN_T_NONE] b"}, "a x  y UNDEFINED b\n"},
        {{"--split", R"( a  "b c" SUB[SYSSPAWN_T_V] )"}, "[]\n[a]\n[\"b c\"]\n[x]\n[y]\n[]\n"},
        {{"--remote"}, "remote shell: ssh -x\nremote copy: rcp\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0]);
        Ran ran = sysrun(row.args);
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(ran.out, row.out);
        EXPECT_EQ(ran.err, "");
    }
}

TEST(Sysrun, HelpNamesEveryOption) {
    Ran ran = sysrun({"--help"});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out.rfind("usage: sysrun", 0), 0u) << ran.out;
    for (const char* option : {"--log", "--no-wait", "--subs", "--split", "--remote", "--help"})
        EXPECT_NE(ran.out.find(option), std::string::npos) << option;
}

TEST(Sysrun, ExitsWithTheProgramsStatus) {
    ScratchDir dir;
    std::string log = dir.file("log");
    struct Row {
        std::vector<std::string> args;
        int status;
    };
    const Row rows[] = {
        {{"probe exit 7"}, 7},
        {{"probe kill 15"}, 15},
        {{"--log", log, "probe write 1 abc 2 X"}, 0},
        {{"--no-wait", "probe sleep 50 exit 3"}, 0},
        {{"--", "--no-wait"}, 127},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.back());
        EXPECT_EQ(sysrun(row.args).status, row.status);
    }
    EXPECT_EQ(read_file(log), "abcX");
}

TEST(Sysrun, FailedLaunchExits127AfterTheLibrarysMessage) {
    const std::string head = "\nWARNING: child EXEC failed\nSYS_spawn_process: posix_spawnp error=";
    Ran ran = sysrun({"no-such-program-sysspawn x"});
    EXPECT_EQ(ran.status, 127);
    EXPECT_EQ(ran.err.substr(0, head.size()), head);
    // 0 where this process runs under valgrind (see spawn_error); sysrun
    // itself runs without it.
    if (int error = spawn_error({"no-such-program-sysspawn"}); error != 0) {
        EXPECT_EQ(ran.err, head + std::to_string(error) + "\n");
    }

    ran = sysrun({"--no-wait", "echo SUB[X"});
    EXPECT_EQ(ran.status, 127);
    EXPECT_EQ(ran.err,
              "SYS_spawn_process_non_block ERROR: Failed to substitute for environment variables in command line:\n"
              "echo SUB[X\n");
}

TEST(Sysrun, BadArgumentsExit2WithUsage) {
    const std::vector<std::string> rows[] = {
        {}, {"--log"}, {"--bogus", "true"}, {"true", "false"}, {"--subs"},
        {"--split", "a", "b"}, {"--remote", "x"}, {"--log", "f"},
    };
    for (const auto& args : rows) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0] + " ...");
        Ran ran = sysrun(args);
        EXPECT_EQ(ran.status, 2);
        EXPECT_EQ(ran.out, "");
        EXPECT_NE(ran.err.find("usage: sysrun"), std::string::npos) << ran.err;
    }
}

}  // namespace
