// The sysrun tool, run as a user would run it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/launch_support.h"

using namespace testing_support;

namespace {

const std::string kUsage =
    "usage: sysrun [--log FILE] [--no-wait] [--] TEXT\n"
    "       sysrun --subs|--split [--] TEXT | --remote | --help\n";

Ran sysrun(std::vector<std::string> args) {
    args.insert(args.begin(), SYSRUN_PATH);
    return run_program(args);
}

// sysrun with its stdout sent elsewhere by a shell redirection, e.g. ">/dev/full".
Ran sysrun_with_stdout(const std::string& redirection, std::vector<std::string> args) {
    args.insert(args.begin(), {"sh", "-c", "exec \"$0\" \"$@\" " + redirection, SYSRUN_PATH});
    return run_program(args);
}

std::string joined(const std::vector<std::string>& args) {
    std::string out = args.empty() ? "(none)" : "";
    for (const std::string& a : args) out += (out.empty() ? "" : " ") + ("'" + a + "'");
    return out;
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
        {{"-s", "SUB[SYSSPAWN_T_V]"}, "x  y\n"},
        {{"-w", "a b"}, "[a]\n[b]\n"},
        {{"-r"}, "remote shell: ssh -x\nremote copy: rcp\n"},
        {{"--subs", "--", "-x SUB[SYSSPAWN_T_V]"}, "-x x  y\n"},
        {{"-w", "--", "--log f"}, "[--log]\n[f]\n"},
        {{"--sub", "abbreviated"}, "abbreviated\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(joined(row.args));
        Ran ran = sysrun(row.args);
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(ran.out, row.out);
        EXPECT_EQ(ran.err, "");
    }
}

// Substitution has no length limit of its own; only the split does.
TEST(Sysrun, SubsAndSplitFailuresExit1) {
    const std::string long_text(1100, 'a');
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string err_start;
    };
    const Row rows[] = {
        {{"--subs", long_text}, 0, ""},
        {{"--split", long_text}, 1, "ERROR: Maximum command line length (1024) exceeded\n"},
        {{"--subs", "echo SUB[X"}, 1, "sysrun: unclosed SUB[ reference, or the text grows past the limits\n"},
        {{"--split", "echo SUB[X"}, 1, "sysrun: unclosed SUB[ reference, or the text grows past the limits\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0] + " " + row.args[1].substr(0, 20));
        Ran ran = sysrun(row.args);
        EXPECT_EQ(ran.status, row.status);
        EXPECT_EQ(ran.out, row.status == 0 ? long_text + "\n" : "");
        EXPECT_EQ(ran.err.substr(0, row.err_start.size()), row.err_start);
        if (row.err_start.empty()) {
            EXPECT_EQ(ran.err, "");
        }
    }
}

TEST(Sysrun, HelpNamesEveryOption) {
    for (const char* help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        Ran ran = sysrun({help});
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(ran.err, "");
        EXPECT_EQ(ran.out.rfind(kUsage, 0), 0u) << ran.out;
        for (const char* option : {"--log", "--no-wait", "--subs", "--split", "--remote", "--help", "-l,", "-n,",
                                   "-s,", "-w,", "-r,", "-h,", "\n  --  ", "print its pid", "status passes through"})
            EXPECT_NE(ran.out.find(option), std::string::npos) << option;
    }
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
        {{"probe exit 2"}, 2},
        {{"probe exit 127"}, 127},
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

TEST(Sysrun, EveryFormOfTheLogOption) {
    ScratchDir dir;
    const std::string log = dir.file("log");
    const std::vector<std::string> forms[] = {
        {"--log", log}, {"--log=" + log}, {"-l", log}, {"-l" + log}, {"--lo", log},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(joined(form));
        std::vector<std::string> args = form;
        args.push_back("probe write 1 abc 2 X");
        Ran ran = sysrun(args);
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(ran.out + ran.err, "");
        EXPECT_EQ(read_file(log), "abcX");
        unlink(log.c_str());
    }
}

// The pid printed is the child's own, and that child is still running when
// sysrun has exited.
TEST(Sysrun, NoWaitPrintsTheChildsPid) {
    ScratchDir dir;
    for (const char* option : {"--no-wait", "-n"}) {
        SCOPED_TRACE(option);
        const std::string pidfile = dir.file(std::string("pid") + option);
        Ran ran = sysrun({option, "probe pidfile " + pidfile + " sleep 5000"});
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(ran.err, "");
        ASSERT_FALSE(ran.out.empty());
        EXPECT_EQ(ran.out.find('\n'), ran.out.size() - 1) << ran.out;
        pid_t pid = static_cast<pid_t>(std::atol(ran.out.c_str()));
        ASSERT_GT(pid, 0) << ran.out;
        EXPECT_EQ(kill(pid, 0), 0) << "pid " << pid << " is not running";
        std::string reported = read_file(pidfile);
        for (int waited = 0; waited < 5000 && (reported.empty() || reported.back() != '\n'); waited += 10) {
            usleep(10000);
            reported = read_file(pidfile);
        }
        EXPECT_EQ(reported, ran.out);
        kill(pid, SIGKILL);
    }
}

TEST(Sysrun, FailedLaunchExits127AfterTheLibrarysMessage) {
    const std::string head = "\nWARNING: child EXEC failed\nSYS_spawn_process: posix_spawnp error=";
    Ran ran = sysrun({"no-such-program-sysspawn x"});
    EXPECT_EQ(ran.status, 127);
    EXPECT_EQ(ran.err.substr(0, head.size()), head);
    // 0 where this process runs under valgrind (see spawn_error); sysrun
    // itself runs without it.
    if (int error = spawn_error({"no-such-program-sysspawn"}); error != 0) {
        EXPECT_EQ(ran.err,
                  head + std::to_string(error) + "\nsysrun: could not start program 'no-such-program-sysspawn'\n");
    }

    ran = sysrun({"--no-wait", "echo SUB[X"});
    EXPECT_EQ(ran.status, 127);
    EXPECT_EQ(ran.err,
              "SYS_spawn_process_non_block_pid ERROR: Failed to substitute for environment variables in command line:\n"
              "echo SUB[X\n");
    EXPECT_EQ(ran.out, "");
}

// sysrun's line names the program word as the library split it, and says
// nothing where no program was tried.
TEST(Sysrun, FailedLaunchNamesTheProgramWord) {
    ScopedEnv prog("SYSSPAWN_T_PROG", "no-such-program-sysspawn");
    std::string too_many = "probe";
    for (int i = 0; i < 300; ++i) too_many += " w";
    struct Row {
        std::vector<std::string> args;
        std::string last_line;  // "" for none of sysrun's own
    };
    const Row rows[] = {
        {{"SUB[SYSSPAWN_T_PROG] a"}, "sysrun: could not start program 'no-such-program-sysspawn'\n"},
        {{"-n", R"("no such" x)"}, "sysrun: could not start program '\"no such\"'\n"},
        {{" probe exit 0"}, "sysrun: could not start program ''\n"},
        {{too_many}, ""},
        {{"-n", "echo SUB[X"}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(joined(row.args));
        Ran ran = sysrun(row.args);
        EXPECT_EQ(ran.status, 127);
        ASSERT_FALSE(ran.err.empty());
        if (row.last_line.empty()) {
            EXPECT_EQ(ran.err.find("sysrun:"), std::string::npos) << ran.err;
        } else {
            ASSERT_GT(ran.err.size(), row.last_line.size());
            EXPECT_EQ(ran.err.substr(ran.err.size() - row.last_line.size()), row.last_line) << ran.err;
            EXPECT_EQ(ran.err.find("sysrun:"), ran.err.size() - row.last_line.size()) << ran.err;
        }
    }
}

// An inherited ignored SIGCHLD lets the system reap the child first: the
// line must not claim that the program did not start.
TEST(Sysrun, SaysWhyItCannotWaitWhenSigchldIsIgnored) {
    Ran ran = run_program({"env", "--ignore-signal=CHLD", SYSRUN_PATH, "probe exit 0"});
    EXPECT_EQ(ran.status, 127);
    EXPECT_EQ(ran.err,
              "SYS_spawn_process ERROR: Failed to wait: No child processes\n"
              "sysrun: SIGCHLD is ignored, so sysrun cannot wait for program 'probe'\n");
}

// A log file that cannot be opened fails the start with the same errors as a
// missing or unrunnable program; sysrun tells them apart beforehand, without
// creating or truncating anything.
TEST(Sysrun, FailedLaunchSaysWhetherTheLogFileIsTheCause) {
    ScratchDir dir;
    chmod(dir.path().c_str(), 0755);  // searchable by the unprivileged user the permission rows run as
    mkdir(dir.file("folder").c_str(), 0755);
    mkdir(dir.file("locked").c_str(), 0555);
    write_file(dir.file("file"), "kept");
    write_file(dir.file("read-only"), "kept", 0444);
    // Permissions bind root only through a read-only mount, so as root those
    // rows run sysrun as nobody.
    const bool root = geteuid() == 0;
    struct Row {
        std::string log;
        std::string reason;  // after "is the likely cause: "; "" where the log is fine
        bool needs_permissions;
    };
    const Row rows[] = {
        {dir.file("none/log"), "folder '" + dir.file("none") + "' does not exist", false},
        {dir.file("folder"), "it is a folder", false},
        {dir.file("new/"), "its name ends in '/', so it names a folder", false},
        {dir.file("file/log"), "'" + dir.file("file") + "' is not a folder", false},
        {dir.file("read-only"), "it cannot be written: Permission denied", true},
        {dir.file("locked/log"), "it cannot be created in folder '" + dir.file("locked") + "': Permission denied",
         true},
        {dir.file("fine"), "", false},
    };
    for (const Row& row : rows) {
        for (bool wait : {true, false}) {
            SCOPED_TRACE(row.log + (wait ? "" : " --no-wait"));
            std::vector<std::string> args = {SYSRUN_PATH, "--log", row.log};
            if (!wait) args.push_back("--no-wait");
            args.push_back(row.reason.empty() ? "no-such-program-sysspawn" : "probe exit 0");
            if (row.needs_permissions && root)
                args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
            Ran ran = run_program(args);
            if (ran.status == -1 && row.needs_permissions && root) {
                std::fprintf(stderr, "no setpriv to run as nobody: row left out\n");
                continue;
            }
            EXPECT_EQ(ran.status, 127);
            EXPECT_EQ(ran.out, "");
            std::string line = row.reason.empty()
                                   ? "sysrun: could not start program 'no-such-program-sysspawn'; log file '" +
                                         row.log + "' looks writable, so the program is the cause\n"
                                   : "sysrun: could not start program 'probe'; log file '" + row.log +
                                         "' is the likely cause: " + row.reason + "\n";
            std::string library = std::string("\nWARNING: child EXEC failed\n") +
                                  (wait ? "SYS_spawn_process" : "SYS_spawn_process_non_block_pid") +
                                  ": posix_spawnp error=";
            EXPECT_EQ(ran.err.rfind(library, 0), 0u) << ran.err;
            ASSERT_GT(ran.err.size(), line.size());
            EXPECT_EQ(ran.err.substr(ran.err.size() - line.size()), line) << ran.err;
        }
    }
    EXPECT_EQ(access(dir.file("none").c_str(), F_OK), -1);
    EXPECT_EQ(access(dir.file("new").c_str(), F_OK), -1);
    EXPECT_EQ(read_file(dir.file("file")), "kept");
    EXPECT_EQ(read_file(dir.file("read-only")), "kept");
    EXPECT_EQ(access(dir.file("locked/log").c_str(), F_OK), -1);
}

// Output that never arrived is not a success.
TEST(Sysrun, FailedWriteOfItsOwnOutputExits1) {
    const std::vector<std::string> rows[] = {
        {"--subs", "x"}, {"--split", "x y"}, {"--remote"}, {"--help"}, {"--no-wait", "probe exit 0"},
    };
    struct Target {
        const char* redirection;
        const char* error;
    };
    const Target targets[] = {{">/dev/full", "No space left on device"}, {">&-", "Bad file descriptor"}};
    for (const Target& target : targets) {
        for (const auto& args : rows) {
            SCOPED_TRACE(joined(args) + " " + target.redirection);
            Ran ran = sysrun_with_stdout(target.redirection, args);
            EXPECT_EQ(ran.status, 1);
            EXPECT_EQ(ran.err, std::string("sysrun: cannot write to standard output: ") + target.error + "\n");
        }
    }
}

TEST(Sysrun, BadArgumentsExit2WithUsage) {
    struct Row {
        std::vector<std::string> args;
        std::string why;
    };
    const std::string after_text = "' after TEXT: quote the whole command as one TEXT, and put options before it";
    const Row rows[] = {
        {{}, "missing TEXT"},
        {{"--log"}, "option --log needs a FILE"},
        {{"-l"}, "option --log needs a FILE"},
        {{"--log=", "true"}, "option --log needs a FILE, not an empty name"},
        {{"--bogus", "true"}, "unknown option --bogus"},
        {{"--frobnicate=1", "true"}, "unknown option --frobnicate"},
        {{"-x", "ls"}, "unknown option -x"},
        {{"-nx", "ls"}, "unknown option -x"},
        {{"--s", "x"}, "ambiguous option --s"},
        {{"--no-wait=1", "true"}, "option --no-wait takes no value"},
        {{"true", "false"}, "unexpected 'false" + after_text},
        {{"probe args", "-n"}, "unexpected '-n" + after_text},
        {{"--subs"}, "--subs needs a TEXT"},
        {{"--split", "a", "b"}, "unexpected 'b" + after_text},
        {{"--remote", "x"}, "--remote takes no TEXT, but got 'x'"},
        {{"--log", "f"}, "missing TEXT"},
        {{"--log", "y", "--split", "x"}, "--log only goes with running TEXT, not with --split"},
        {{"-n", "-r"}, "--no-wait only goes with running TEXT, not with --remote"},
        {{"--subs", "--split", "x"}, "--subs and --split cannot be used together"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(joined(row.args));
        Ran ran = sysrun(row.args);
        EXPECT_EQ(ran.status, 2);
        EXPECT_EQ(ran.out, "");
        EXPECT_NE(ran.err.find("usage: sysrun"), std::string::npos) << ran.err;
        EXPECT_EQ(ran.err, "sysrun: " + row.why + "\n" + kUsage);
    }
}

}  // namespace
