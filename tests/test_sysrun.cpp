// SPDX-License-Identifier: MIT
// The sysrun tool, run as a user would run it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/cgroup_support.h"
#include "support/fixtures.h"
#include "support/launch_support.h"
#include "support/pseudo_terminal.h"

#include "sysrun_limits.h"

using namespace testing_support;

namespace {

const std::string kUsage =
    "usage: sysrun [OPTIONS] [--] TEXT\n"
    "       sysrun [OPTIONS] --argv [--] PROGRAM [ARG...]\n"
    "       sysrun [OPTIONS] [-j N] --jobs FILE|-\n"
    "       sysrun [OPTIONS] --host H | --hosts H1,H2,... | --hosts-file FILE [--] TEXT\n"
    "       sysrun [OPTIONS] --host H ... --argv [--] PROGRAM [ARG...]\n"
    "       sysrun [-t SECS] [-l FILE] --copy-to HOST:PATH | --copy-from HOST:PATH [--] FILE\n"
    "       sysrun --subs|--split [--] TEXT | --remote | --help | --version\n";

Ran sysrun(std::vector<std::string> args) {
    args.insert(args.begin(), SYSRUN_PATH);
    return run_program(args);
}

// sysrun with its stdout sent elsewhere by a shell redirection, e.g. ">/dev/full".
Ran sysrun_with_stdout(const std::string& redirection, std::vector<std::string> args) {
    args.insert(args.begin(), {"sh", "-c", "exec \"$0\" \"$@\" " + redirection, SYSRUN_PATH});
    return run_program(args);
}

// sysrun started in folder `dir`.
Ran sysrun_in(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "-C", dir, SYSRUN_PATH});
    return run_program(args);
}

// The library's line for a start refused before the program was tried.
std::string refused(const std::string& word, const std::string& what, const char* name = "SYS_spawn_process_opts") {
    return std::string(name) + ": ERROR: cannot start '" + word + "': " + what + "\n";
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
        {{"--version"}, "sysrun " SYSSPAWN_T_VERSION "\n"},
        {{"--vers"}, "sysrun " SYSSPAWN_T_VERSION "\n"},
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
        for (const char* option :
             {"--log", "--no-wait", "--subs", "--split", "--remote", "--help", "--argv", "--chdir", "--timeout",
              "--kill-after", "--close-fds", "--version", "-l,", "-n,", "-s,", "-w,", "-r,", "-h,", "-a,", "-C,",
              "-t,", "-k,", "\n  --  ", "print its pid", "status passes through", "128+N", "124", "passed on", "program alone",
              "ends by N", "--env", "--unset", "--ignore-environment", "-e,", "-u,", "-i,", "--jobs",
              "-j, --max-running", "--null", "--keep-order", "--tag", "--halt-on-error", "101", "255"})
            EXPECT_NE(ran.out.find(option), std::string::npos) << option;
    }
}

// The options of a job that ends whole, and the forms of what they print.
TEST(Sysrun, HelpNamesTheCgroupLimitAndLogOptions) {
    Ran ran = sysrun({"--help"});
    EXPECT_EQ(ran.status, 0);
    for (const char* text :
         {"--cgroup ", "--cgroup-parent DIR", "--limit NAME=SOFT[:HARD]", "nofile", "sigpending", "unlimited",
          "--memory-max BYTES", "--pids-max N", "--cpu-max QUOTA[/PERIOD]", "--usage", "--outlive", "--joblog FILE",
          "sysrun: usage: wall=S user=S system=S peak_rss=BYTES", "cgroup_user=S", "SIGKILL included",
          "Seq Host Starttime JobRuntime Send Receive\n", "%10.3f", "127 and 0"})
        EXPECT_NE(ran.out.find(text), std::string::npos) << text;
}

// Sets the soft core-file limit, for this process and what it starts, and restores it.
class ScopedCoreLimit {
public:
    explicit ScopedCoreLimit(rlim_t soft) {
        getrlimit(RLIMIT_CORE, &old_);
        rlimit limit = old_;
        limit.rlim_cur = std::min(soft, old_.rlim_max);
        ok_ = setrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_cur == soft;
    }
    ~ScopedCoreLimit() { setrlimit(RLIMIT_CORE, &old_); }
    ScopedCoreLimit(const ScopedCoreLimit&) = delete;
    ScopedCoreLimit& operator=(const ScopedCoreLimit&) = delete;

    bool ok() const { return ok_; }

private:
    rlimit old_{};
    bool ok_ = false;
};

// Statuses a shell would give: 128+N for signal N, 124 for a deadline.
TEST(Sysrun, ExitsWithTheProgramsStatus) {
    ScopedCoreLimit no_core(0);  // a SIGSEGV row writes no core here, and sysrun says nothing of one
    ScratchDir dir;
    std::string log = dir.file("log");
    struct Row {
        std::vector<std::string> args;
        int status;
    };
    const Row rows[] = {
        {{"probe exit 0"}, 0},
        {{"probe exit 1"}, 1},
        {{"probe exit 2"}, 2},
        {{"probe exit 9"}, 9},
        {{"probe exit 127"}, 127},
        {{"probe exit 255"}, 255},
        {{"probe kill 1"}, 129},
        {{"probe kill 2"}, 130},
        {{"probe kill 9"}, 137},
        {{"probe kill 11"}, 139},
        {{"probe kill 15"}, 143},
        {{"--timeout", "0.2", "probe sleep 30000"}, 124},
        {{"-t", "0.2", "-k", "0", "probe sleep 30000"}, 124},
        {{"--timeout", "5", "probe exit 3"}, 3},
        {{"--timeout", "0", "probe exit 4"}, 4},
        {{"--log", log, "probe write 1 abc 2 X"}, 0},
        {{"--no-wait", "probe sleep 50 exit 3"}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(joined(row.args));
        Ran ran = sysrun(row.args);
        EXPECT_EQ(ran.status, row.status);
        EXPECT_EQ(ran.err, "");
    }
    EXPECT_EQ(read_file(log), "abcX");
    Ran missing = sysrun({"--", "--no-wait"});
    EXPECT_EQ(missing.status, 127);
    EXPECT_NE(missing.err.find("cannot start '--no-wait'"), std::string::npos) << missing.err;
}

// Whether this system writes a core for the probe's SIGSEGV in `dir`, seen
// on a child of ours started without the library (and, under valgrind,
// without this process's own emulated signals).
bool dumps_core_in(const std::string& dir) {
    std::vector<std::string> argv = {"probe", "kill", "11"};
    std::vector<char*> ptrs = argv_pointers(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid;
    int err = posix_spawnp(&pid, ptrs[0], &actions, nullptr, ptrs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFSIGNALED(status) && WCOREDUMP(status);
}

TEST(Sysrun, SaysWhenTheProgramDumpedCore) {
    ScopedCoreLimit any_core(RLIM_INFINITY);
    if (!any_core.ok()) GTEST_SKIP() << "RLIMIT_CORE cannot be raised to unlimited here";
    // A sanitizer sets a sanitized sysrun's core limit, and so the program's, to 0 unless told not to.
    const char* asan = getenv("ASAN_OPTIONS");
    const char* tsan = getenv("TSAN_OPTIONS");
    ScopedEnv asan_core("ASAN_OPTIONS", std::string(asan ? asan : "") + ":disable_coredump=0");
    ScopedEnv tsan_core("TSAN_OPTIONS", std::string(tsan ? tsan : "") + ":disable_coredump=0");
    ScratchDir dir;
    const bool dumps = dumps_core_in(dir.path());
    Ran ran = sysrun({"-C", dir.path(), "probe pidfile " + dir.file("pid") + " kill 11"});
    EXPECT_EQ(ran.status, 139);
    std::string pid = read_file(dir.file("pid"));
    ASSERT_FALSE(pid.empty());
    pid.pop_back();
    EXPECT_EQ(ran.err, dumps ? "sysrun: pid " + pid + " ended by signal 11 (" + strsignal(SIGSEGV) + ") and dumped core\n"
                             : "")
        << "this system " << (dumps ? "dumps" : "does not dump") << " core";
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

// Polls until `path` holds a whole line, at most 5 s; its text.
std::string wait_for_line(const std::string& path) {
    std::string text = read_file(path);
    for (int waited = 0; waited < 5000 && (text.empty() || text.back() != '\n'); waited += 10) {
        usleep(10000);
        text = read_file(path);
    }
    return text;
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
        EXPECT_EQ(wait_for_line(pidfile), ran.out);
        kill(pid, SIGKILL);
    }
}

// A pid that never reached the caller would leave a process nobody tracks.
TEST(Sysrun, NoWaitEndsTheProgramWhenThePidCannotBeWritten) {
    struct Target {
        const char* redirection;
        const char* error;
    };
    const Target targets[] = {{">&-", "Bad file descriptor"}, {">/dev/full", "No space left on device"}};
    for (const Target& target : targets) {
        SCOPED_TRACE(target.redirection);
        Ran ran = sysrun_with_stdout(target.redirection, {"--no-wait", "probe sleep 30000"});
        EXPECT_EQ(ran.status, 1);
        const std::string head = std::string("sysrun: cannot write the pid to standard output: ") + target.error +
                                 "; ended pid ";
        ASSERT_EQ(ran.err.rfind(head, 0), 0u) << ran.err;
        pid_t pid = static_cast<pid_t>(std::atol(ran.err.c_str() + head.size()));
        ASSERT_GT(pid, 0) << ran.err;
        EXPECT_EQ(ran.err, head + std::to_string(pid) + " with SIGTERM\n");
        EXPECT_EQ(kill(pid, 0), -1) << "pid " << pid << " is still there";
    }
}

// The library's line names the program word as it split it and the error;
// sysrun adds no line of its own.
TEST(Sysrun, FailedLaunchSaysWhichProgramAndWhy) {
    ScopedEnv prog("SYSSPAWN_T_PROG", "no-such-program-sysspawn");
    std::string too_many = "probe";
    for (int i = 0; i < 300; ++i) too_many += " w";
    // 0 where this process runs under valgrind (see spawn_error); sysrun runs without it.
    int error = spawn_error({"no-such-program-sysspawn"});
    if (error == 0) error = ENOENT;
    const std::string missing = "execve error=" + std::to_string(error) + " (" + std::strerror(error) + ")";
    struct Row {
        std::vector<std::string> args;
        std::string err;  // "" where only its start is known: the splitter's lines
        std::string err_start;
    };
    const Row rows[] = {
        {{"no-such-program-sysspawn x"}, refused("no-such-program-sysspawn", missing), ""},
        {{"SUB[SYSSPAWN_T_PROG] a"}, refused("no-such-program-sysspawn", missing), ""},
        {{"-n", R"("no such" x)"}, refused("\"no such\"", missing), ""},
        {{" probe exit 0"}, refused("", "execve error=2 (No such file or directory)"), ""},
        {{"-a", "no such"}, refused("no such", missing, "SYS_spawn_argv_opts"), ""},
        {{"-n", "echo SUB[X"},
         "SYS_spawn_process_opts ERROR: Failed to substitute for environment variables in command line:\n"
         "echo SUB[X\n",
         ""},
        {{too_many}, "", "ERROR: Maximum number of arguments (300) exceeded\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(joined(row.args).substr(0, 60));
        Ran ran = sysrun(row.args);
        EXPECT_EQ(ran.status, 127);
        EXPECT_EQ(ran.out, "");
        if (row.err_start.empty()) {
            EXPECT_EQ(ran.err, row.err);
        } else {
            EXPECT_EQ(ran.err.rfind(row.err_start, 0), 0u) << ran.err;
            EXPECT_EQ(ran.err.find("sysrun:"), std::string::npos) << ran.err;
        }
    }
}

// An ignored SIGCHLD, inherited, neither hides a failed start nor reaches the program.
TEST(Sysrun, IgnoredSigchldChangesNothing) {
    ScratchDir dir;
    struct Row {
        std::string text;
        int status;
        std::string out;
    };
    const Row rows[] = {
        {"no-such-program-sysspawn", 127, ""},
        {"probe sigchld", 0, "SIG_DFL\n"},
        {"probe exit 5", 5, ""},
        {"probe write 1 made", 0, "made"},
    };
    for (const Row& row : rows) {
        for (const char* mode : {"", "-n", "-t"}) {
            SCOPED_TRACE(row.text + " " + mode);
            std::vector<std::string> args = {"env", "--ignore-signal=CHLD", SYSRUN_PATH, "--log", dir.file("log")};
            if (*mode == 'n') args.push_back("--no-wait");
            if (*mode == 't') args.insert(args.end(), {"--timeout", "30"});
            args.push_back(row.text);
            Ran ran = run_program(args);
            const bool started = row.status != 127;
            EXPECT_EQ(ran.status, *mode == 'n' && started ? 0 : row.status);
            if (started) {
                EXPECT_EQ(ran.err, "");
                if (*mode != 'n') {
                    EXPECT_EQ(read_file(dir.file("log")), row.out);
                }
            } else {
                EXPECT_EQ(ran.err.rfind("SYS_spawn_process_opts: ERROR: cannot start 'no-such-program-sysspawn': "
                                        "execve error=",
                                        0),
                          0u)
                    << ran.err;
            }
        }
    }
}

// What the library says of a log file it cannot open, for a waiting and a
// --no-wait run; nothing is created or truncated.
TEST(Sysrun, LogFileThatCannotBeOpened) {
    ScratchDir dir;
    mkdir(dir.file("folder").c_str(), 0755);
    write_file(dir.file("file"), "kept");
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    struct Row {
        std::string log;
        std::string reason;
    };
    const Row rows[] = {
        {dir.file("none/log"), "No such file or directory"},
        {dir.file("folder"), "Is a directory"},
        {dir.file("new/"), "Is a directory"},
        {dir.file("file/log"), "Not a directory"},
        {fifo, "No such device or address"},  // no reader: at once, where opening it in the child would block
    };
    for (const Row& row : rows) {
        for (bool wait : {true, false}) {
            SCOPED_TRACE(row.log + (wait ? "" : " --no-wait"));
            std::vector<std::string> args = {"--log", row.log};
            if (!wait) args.push_back("--no-wait");
            args.push_back("probe exit 0");
            Ran ran = sysrun(args);
            EXPECT_EQ(ran.status, 127);
            EXPECT_EQ(ran.out, "");
            EXPECT_EQ(ran.err, refused("probe", "cannot open log file '" + row.log + "': " + row.reason));
        }
    }
    EXPECT_EQ(access(dir.file("none").c_str(), F_OK), -1);
    EXPECT_EQ(access(dir.file("new").c_str(), F_OK), -1);
    EXPECT_EQ(read_file(dir.file("file")), "kept");
}

// A log that names sysrun's own stdout is that stdout, not a failed start.
TEST(Sysrun, LogToDevStdout) {
    Ran ran = sysrun({"--log", "/dev/stdout", "probe write 1 out 2 +err"});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "out+err");
    EXPECT_EQ(ran.err, "");
}

// A folder under TMPDIR (default /tmp) that user nobody can search, removed at the end.
class PublicDir {
public:
    PublicDir() {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/sysspawn-nobody-XXXXXX";
        if (mkdtemp(tmpl.data())) path_ = tmpl;
        else error_ = "cannot make a folder from " + tmpl + ": " + std::strerror(errno);
        if (!path_.empty()) chmod(path_.c_str(), 0755);
    }
    ~PublicDir() {
        if (!path_.empty()) std::system(("chmod -R u+w '" + path_ + "'; rm -rf '" + path_ + "'").c_str());
    }
    PublicDir(const PublicDir&) = delete;
    PublicDir& operator=(const PublicDir&) = delete;

    const std::string& error() const { return error_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    std::string error_;
};

// Permissions bind root only through a read-only mount, so as root the rows
// run as nobody, on copies of sysrun, the library and the probe that nobody
// can reach: the build tree may sit in a private folder.
class AsPermissionsBind {
public:
    AsPermissionsBind(const PublicDir& dir) : dir_(dir) {
        if (geteuid() != 0) return;
        // The library's watcher, which ends sysrun's program with it, is looked for beside the library.
        const std::string library = SYSSPAWN_T_LIBRARY;
        const std::string watcher = library.substr(0, library.rfind('/') + 1) + "sysspawn/sysspawn-watch";
        mkdir(dir_.file("sysspawn").c_str(), 0755);
        for (const auto& [from, to] : {std::pair<std::string, std::string>{SYSRUN_PATH, "sysrun"},
                                       {SYSSPAWN_T_LIBRARY, SYSSPAWN_T_SONAME},
                                       {watcher, "sysspawn/sysspawn-watch"},
                                       {std::string(SYSSPAWN_PROBE_DIR) + "/probe", "probe"}}) {
            std::string bytes = read_file(from);
            if (bytes.empty()) {
                skip_reason_ = "cannot read " + from;
                return;
            }
            write_file(dir_.file(to), bytes, 0755);
        }
        Ran ran = run_program(command({"--version"}));
        if (ran.status != 0 || ran.out.rfind("sysrun ", 0) != 0)
            skip_reason_ = "cannot run sysrun as nobody (status " + std::to_string(ran.status) + "): " + ran.err;
    }

    const std::string& skip_reason() const { return skip_reason_; }

    // sysrun with `args`, as nobody when we are root.
    std::vector<std::string> command(std::vector<std::string> args, const std::string& workdir = "/") const {
        std::vector<std::string> prefix;
        if (geteuid() == 0)
            prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "-C", workdir,
                      "PATH=" + dir_.file("") + ":/usr/bin:/bin", "LD_LIBRARY_PATH=" + dir_.file(""),
                      dir_.file("sysrun")};
        else
            prefix = {"env", "-C", workdir, SYSRUN_PATH};
        args.insert(args.begin(), prefix.begin(), prefix.end());
        return args;
    }

private:
    const PublicDir& dir_;
    std::string skip_reason_;
};

TEST(Sysrun, LogFileRefusedByPermissions) {
    PublicDir dir;
    ASSERT_EQ(dir.error(), "");
    mkdir(dir.file("locked").c_str(), 0555);
    write_file(dir.file("read-only"), "kept", 0444);
    AsPermissionsBind as(dir);
    if (!as.skip_reason().empty()) GTEST_SKIP() << "rows left out: " << as.skip_reason();
    struct Row {
        std::string log;
        std::string workdir;  // sysrun's own folder
    };
    const Row rows[] = {
        {dir.file("read-only"), "/"},
        {dir.file("locked/log"), "/"},
        {"out.log", dir.file("locked")},  // a bare name is opened in sysrun's own folder
    };
    for (const Row& row : rows) {
        for (bool wait : {true, false}) {
            SCOPED_TRACE(row.log + " in " + row.workdir + (wait ? "" : " --no-wait"));
            std::vector<std::string> args = {"--log", row.log};
            if (!wait) args.push_back("--no-wait");
            args.push_back("probe exit 0");
            Ran ran = run_program(as.command(args, row.workdir));
            EXPECT_EQ(ran.status, 127);
            EXPECT_EQ(ran.out, "");
            EXPECT_EQ(ran.err, refused("probe", "cannot open log file '" + row.log + "': Permission denied"));
        }
    }
    EXPECT_EQ(read_file(dir.file("read-only")), "kept");
    EXPECT_EQ(access(dir.file("locked/log").c_str(), F_OK), -1);
    EXPECT_EQ(access(dir.file("locked/out.log").c_str(), F_OK), -1);
}

// The program runs in DIR; sysrun's own paths (the log) stay relative to
// sysrun's folder, as a shell's redirection would be.
TEST(Sysrun, ChdirRunsTheProgramThere) {
    ScratchDir dir;
    mkdir(dir.file("work").c_str(), 0755);
    mkdir(dir.file("home").c_str(), 0755);
    write_file(dir.file("work/tool"), read_file(std::string(SYSSPAWN_PROBE_DIR) + "/probe"), 0755);
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.file("work").c_str(), real), nullptr);
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const Row rows[] = {
        {{"-C", dir.file("work"), "pwd"}, 0, std::string(real) + "\n", ""},
        {{"--chdir", "../work", "pwd"}, 0, std::string(real) + "\n", ""},
        {{"-C", "../work", "--log", "rel.log", "./tool write 1 relative"}, 0, "", ""},
        {{"--chdir=../work", "-a", "--", "./tool", "args", "a b"}, 0, "./tool\nargs\na b\n", ""},
        {{"-C", "../none", "--log", "untouched.log", "pwd"},
         127,
         "",
         refused("pwd", "cannot use working directory '../none': No such file or directory")},
        {{"-C", "../work/tool", "pwd"},
         127,
         "",
         refused("pwd", "cannot use working directory '../work/tool': Not a directory")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(joined(row.args));
        Ran ran = sysrun_in(dir.file("home"), row.args);
        EXPECT_EQ(ran.status, row.status);
        EXPECT_EQ(ran.out, row.out);
        EXPECT_EQ(ran.err, row.err);
    }
    EXPECT_EQ(read_file(dir.file("home/rel.log")), "relative");
    EXPECT_EQ(access(dir.file("work/rel.log").c_str(), F_OK), -1);
    EXPECT_EQ(access(dir.file("home/untouched.log").c_str(), F_OK), -1);  // the folder is checked first
}

// Words reach the program as they are: no splitting, no quote rules, no SUB[.
TEST(Sysrun, ArgvPassesTheWordsAsTheyAre) {
    ScopedEnv value("SYSSPAWN_T_V", "replaced");
    struct Row {
        std::vector<std::string> args;
        std::string out;
    };
    const Row rows[] = {
        {{"-a", "--", "probe", "args", "a b", " lead", "\"q\"", "it's", "SUB[SYSSPAWN_T_V]", ""},
         "probe\nargs\na b\n lead\n\"q\"\nit's\nSUB[SYSSPAWN_T_V]\n\n"},
        {{"--argv", "probe", "args", "-n", "--log", "x"}, "probe\nargs\n-n\n--log\nx\n"},
        {{"-a", "-t", "5", "probe", "args", "SUB["}, "probe\nargs\nSUB[\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(joined(row.args));
        Ran ran = sysrun(row.args);
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(ran.out, row.out);
        EXPECT_EQ(ran.err, "");
    }
}

TEST(Sysrun, CloseFdsLeavesOnlyTheStandardStreams) {
    for (bool close_fds : {false, true}) {
        SCOPED_TRACE(close_fds ? "--close-fds" : "inherited");
        std::vector<std::string> args = {"sh", "-c", "exec 7</dev/null; exec \"$0\" \"$@\"", SYSRUN_PATH};
        if (close_fds) args.push_back("--close-fds");
        args.push_back("probe fds");
        Ran ran = run_program(args);
        EXPECT_EQ(ran.status, 0);
        std::vector<ChildFd> fds = parse_fds(ran.out);
        EXPECT_EQ(find_fd(fds, 7) != nullptr, !close_fds) << ran.out;
        if (close_fds) {
            for (const ChildFd& fd : fds) EXPECT_LE(fd.fd, 2) << ran.out;
        }
    }
}

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// sysrun started with stdout on a pipe and stderr on /dev/null; the caller reads and waits.
struct Started {
    pid_t pid = -1;
    int out = -1;
};

Started start_sysrun(std::vector<std::string> args) {
    args.insert(args.begin(), SYSRUN_PATH);
    std::vector<char*> ptrs = argv_pointers(args);
    Started started;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return started;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&started.pid, ptrs[0], &actions, nullptr, ptrs.data(), environ) != 0) started.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    started.out = fds[0];
    return started;
}

int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Milliseconds until end of file on `fd`, or -1 if it has not come within
// `limit_ms`; what was read goes to `*text` if given.
int64_t ms_until_eof(int fd, int64_t since, int limit_ms, std::string* text = nullptr) {
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(since + limit_ms - now_ms());
        if (left <= 0 || poll(&p, 1, left) == 0) return -1;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) return now_ms() - since;
        if (n < 0 && errno != EINTR) return -1;
        if (n > 0 && text) text->append(buf, static_cast<size_t>(n));
    }
}

// A program and a grandchild of it. The grandchild ignores SIGTERM and holds
// stdout (and the log): the deadline ends it too, with the SIGKILL that ends
// the grace the whole group gets.
std::vector<std::string> program_with_grandchild(const std::string& pidfile) {
    return {"-a", "--", "sh", "-c",
            "trap '' TERM; probe sleep 30000 & trap - TERM; echo $$ >'" + pidfile + "'; exec probe sleep 30000"};
}

TEST(Sysrun, TimeoutEndsTheWholeGroup) {
    ScratchDir dir;
    for (bool with_log : {false, true}) {
        SCOPED_TRACE(with_log ? "--log" : "stdout");
        const std::string pidfile = dir.file(with_log ? "pid-log" : "pid");
        std::vector<std::string> args = {"--timeout", "0.3", "--kill-after", "0.5"};
        if (with_log) args.insert(args.end(), {"--log", dir.file("log")});
        for (const std::string& a : program_with_grandchild(pidfile)) args.push_back(a);
        const int64_t since = now_ms();
        Started sysrun = start_sysrun(args);
        ASSERT_GT(sysrun.pid, 0);
        int64_t eof_ms = ms_until_eof(sysrun.out, since, 20000);
        close(sysrun.out);
        EXPECT_EQ(wait_status(sysrun.pid), 124);
        int64_t took = now_ms() - since;
        EXPECT_NE(eof_ms, -1) << "stdout still open after 20 s";
        EXPECT_GE(took, 750) << "the grandchild was killed before its grace ended";
        EXPECT_LT(took, 2300) << "not ended soon after the grace";
        pid_t program = static_cast<pid_t>(std::atol(read_file(pidfile).c_str()));
        ASSERT_GT(program, 0);
        EXPECT_TRUE(group_gone_within(program, 2000)) << "left of group " << program << ": "
                                                     << live_in_group(program).size();
    }
}

// A SIGTERM to a waiting sysrun goes on to the program (its group with
// --timeout); sysrun then reports how it ended, and nothing is left.
TEST(Sysrun, SigtermIsPassedOnToTheProgram) {
    ScratchDir dir;
    struct Row {
        const char* name;
        std::vector<std::string> args;  // the pid file's path goes after them
    };
    const std::string pidfile = dir.file("pid");
    const std::vector<std::string> grouped = [&] {
        std::vector<std::string> args = {"--timeout", "60"};
        for (const std::string& a : program_with_grandchild(pidfile)) args.push_back(a);
        return args;
    }();
    const Row rows[] = {
        {"alone", {"probe pidfile " + pidfile + " sleep 30000"}},
        {"group", grouped},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        unlink(pidfile.c_str());
        Started sysrun = start_sysrun(row.args);
        ASSERT_GT(sysrun.pid, 0);
        pid_t program = static_cast<pid_t>(std::atol(wait_for_line(pidfile).c_str()));
        ASSERT_GT(program, 0);
        kill(sysrun.pid, SIGTERM);
        EXPECT_EQ(wait_status(sysrun.pid), 143);
        close(sysrun.out);
        EXPECT_TRUE(group_gone_within(program, 2000)) << "left of " << program << ": " << live_in_group(program).size();
        for (pid_t pid : live_in_group(program)) kill(pid, SIGKILL);
    }
}

// The program leads a group of its own only with --timeout, whose deadline
// ends the group; otherwise it stays in sysrun's, the terminal's foreground
// group, so that Ctrl-C and terminal reads work as for any program.
TEST(Sysrun, OnlyTimeoutGivesTheProgramAGroupOfItsOwn) {
    for (bool timeout : {false, true}) {
        SCOPED_TRACE(timeout ? "--timeout 5" : "no timeout");
        std::vector<std::string> args = {"probe pgrp"};
        if (timeout) args.insert(args.begin(), {"--timeout", "5"});
        Ran ran = sysrun(args);
        EXPECT_EQ(ran.status, 0);
        long pid = 0, pgid = 0;
        ASSERT_EQ(std::sscanf(ran.out.c_str(), "%ld %ld", &pid, &pgid), 2) << ran.out;
        EXPECT_EQ(pgid, timeout ? pid : static_cast<long>(getpgrp()));
    }
}

// How a wait status reads, for failure messages.
std::string describe(int status) {
    if (status == -1) return "still running";
    if (WIFSIGNALED(status))
        return std::string("killed by ") + strsignal(WTERMSIG(status)) + (WCOREDUMP(status) ? ", core dumped" : "");
    return "exit " + std::to_string(WEXITSTATUS(status));
}

// The raw wait status of `argv` run in folder `dir`, its standard streams on /dev/null.
int wait_status_of(std::vector<std::string> argv, const std::string& dir) {
    std::vector<char*> ptrs = argv_pointers(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid;
    int err = posix_spawnp(&pid, ptrs[0], &actions, nullptr, ptrs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

// The names in `dir` that begin with "core", as core_pattern "core" or "core.%p" makes them.
std::vector<std::string> cores_in(const std::string& dir) {
    std::vector<std::string> cores;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, "core", 4) == 0) cores.push_back(e->d_name);
        closedir(d);
    }
    return cores;
}

// A calling shell sees the program's death as sysrun's own (a loop stops at
// a Ctrl-C only for a child that died by SIGINT); sysrun itself dumps no
// core, even where one could be written in its folder.
TEST(Sysrun, EndsByTheSignalThatEndedTheProgram) {
    ScopedCoreLimit any_core(RLIM_INFINITY);  // where it cannot be raised, only the core file goes unchecked
    const char* asan = getenv("ASAN_OPTIONS");
    const char* tsan = getenv("TSAN_OPTIONS");
    ScopedEnv asan_core("ASAN_OPTIONS", std::string(asan ? asan : "") + ":disable_coredump=0");
    ScopedEnv tsan_core("TSAN_OPTIONS", std::string(tsan ? tsan : "") + ":disable_coredump=0");
    ScratchDir dir;
    const std::string own = dir.file("sysrun"), work = dir.file("program");
    mkdir(own.c_str(), 0755);
    mkdir(work.c_str(), 0755);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL, SIGUSR1, SIGSEGV, SIGABRT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"-t", "30"}}) {
            SCOPED_TRACE(joined(options));
            std::vector<std::string> argv = {SYSRUN_PATH, "-C", work};
            argv.insert(argv.end(), options.begin(), options.end());
            argv.push_back("probe kill " + std::to_string(sig));
            int status = wait_status_of(argv, own);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << describe(status);
            EXPECT_FALSE(WIFSIGNALED(status) && WCOREDUMP(status)) << describe(status);
        }
    }
    if (any_core.ok()) {
        EXPECT_EQ(joined(cores_in(own)), "(none)");
    }
    if (any_core.ok() && dumps_core_in(work)) {
        EXPECT_NE(cores_in(work).size(), 0u) << "the program's cores are its own business";
    }
    Ran shell = run_program({"sh", "-c", "\"$0\" 'probe kill 15'; echo $?", SYSRUN_PATH});
    EXPECT_EQ(shell.out, "143\n");
}

// As pid 1 of a pid namespace sysrun cannot die by a signal it sends itself,
// so it exits 128+N instead.
TEST(Sysrun, Exits128PlusNWhereTheSignalCannotEndIt) {
    std::vector<std::string> unshare = {"unshare", "--pid", "--fork"};
    if (wait_status_of({"unshare", "--pid", "--fork", "true"}, "/") != 0)
        unshare = {"unshare", "--user", "--map-root-user", "--pid", "--fork"};
    std::vector<std::string> probe = unshare;
    probe.push_back("true");
    if (wait_status_of(probe, "/") != 0) GTEST_SKIP() << "unshare cannot make a pid namespace here";
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        std::vector<std::string> argv = unshare;
        argv.insert(argv.end(), {SYSRUN_PATH, "probe kill " + std::to_string(sig)});
        int status = wait_status_of(argv, "/");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << describe(status);
    }
}

// The full path of `name` on PATH, or "".
std::string on_path(const std::string& name) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string file = dirs.substr(start, end - start) + "/" + name;
        if (end > start && access(file.c_str(), X_OK) == 0) return file;
        start = end + 1;
    }
    return "";
}

// The loop of a shell on a terminal ends at a Ctrl-C during sysrun, as it
// does during any program: with the program in sysrun's group the terminal
// signals it, with --timeout sysrun passes the signal on; either way sysrun
// dies by SIGINT, and so bash does.
TEST(Sysrun, CtrlCOnATerminalEndsTheShellsLoop) {
    const std::string bash = on_path("bash");
    if (bash.empty()) GTEST_SKIP() << "no bash on PATH";
    ScratchDir dir;
    const std::string pidfile = dir.file("pid");
    for (const char* options : {"", "-t 10 "}) {
        SCOPED_TRACE(*options ? options : "no options");
        unlink(pidfile.c_str());
        const std::string loop = std::string("for i in 1 2 3; do \"$0\" ") + options + "'probe pidfile " + pidfile +
                                 " sleep 2000'; echo \"next $i rc=$?\"; done";
        OnTerminal term({bash, "-c", loop, SYSRUN_PATH});
        ASSERT_TRUE(term.started());
        ASSERT_GT(std::atol(wait_for_line(pidfile).c_str()), 0) << "the program did not start";
        EXPECT_EQ(term.foreground(), term.pid()) << "bash is not in the terminal's foreground group";
        term.type("\x03");
        int status = term.finish(10000);
        EXPECT_EQ(term.output().find("next"), std::string::npos) << term.output();
        EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << describe(status);
    }
}

// A program that handles SIGINT gets one per Ctrl-C: in sysrun's group the
// terminal's own, which sysrun does not repeat; in a group of its own
// (--timeout) the one sysrun passes on. A repeat that comes while the first
// is still pending merges with it, so the shared group is tried three times,
// with a program that takes a signal the moment it comes.
TEST(Sysrun, CtrlCReachesTheProgramOnce) {
    ScratchDir dir;
    const std::string pidfile = dir.file("pid");
    struct Row {
        bool timeout;
        int tries;
    };
    for (const Row& row : {Row{false, 3}, Row{true, 1}}) {
        for (int attempt = 1; attempt <= row.tries; ++attempt) {
            SCOPED_TRACE(std::string(row.timeout ? "--timeout 10" : "no timeout") + ", try " +
                         std::to_string(attempt));
            unlink(pidfile.c_str());
            std::vector<std::string> argv = {SYSRUN_PATH};
            if (row.timeout) argv.insert(argv.end(), {"--timeout", "10"});
            argv.push_back("probe catch 2 pidfile " + pidfile + " spin 800 caught");
            OnTerminal term(argv);
            ASSERT_TRUE(term.started());
            ASSERT_GT(std::atol(wait_for_line(pidfile).c_str()), 0) << "the program did not start";
            term.type("\x03");
            int status = term.finish(10000);
            EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
            const std::string& out = term.output();
            size_t at = out.find("caught ");
            ASSERT_NE(at, std::string::npos) << out;
            EXPECT_EQ(out.substr(at, out.find('\r', at) - at), "caught 1") << out;
        }
    }
}

// Whether process `pid` is stopped within `ms` milliseconds (state T in /proc).
bool stopped_within(pid_t pid, int ms) {
    for (int waited = 0;; waited += 10) {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T') return true;
        if (waited >= ms) return false;
        usleep(10000);
    }
}

// The wait status of child `pid` once it ended, or -1 (and it is killed) if it outlasts `ms`.
int wait_within(pid_t pid, int ms) {
    for (int waited = 0;; waited += 10) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        if (waited >= ms) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        usleep(10000);
    }
}

// Once the program ended at the SIGTERM, a member of its group whose handler
// cleans up for 100 ms has the same grace and finishes, and sysrun returns
// once it did, long before --kill-after; whether the SIGTERM came from the
// deadline or was passed on.
TEST(Sysrun, GroupMembersGetTheGrace) {
    ScratchDir dir;
    struct Row {
        const char* name;
        const char* timeout;
        bool pass_sigterm;
        int status;
    };
    const Row rows[] = {
        {"deadline", "0.3", false, 124},
        {"SIGTERM passed on", "60", true, 143},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string marker = dir.file(std::string("cleaned-") + row.timeout);
        const std::string pidfile = dir.file(std::string("pid-") + row.timeout);
        Started sysrun = start_sysrun({"-t", row.timeout, "-k", "20", "-a", "--", "probe", "onterm", "100", marker,
                                       "grandchild", "30000", "default", "15", "pidfile", pidfile, "sleep", "30000"});
        ASSERT_GT(sysrun.pid, 0);
        pid_t program = static_cast<pid_t>(std::atol(wait_for_line(pidfile).c_str()));
        ASSERT_GT(program, 0);
        const int64_t since = now_ms();
        if (row.pass_sigterm) kill(sysrun.pid, SIGTERM);
        int status = wait_within(sysrun.pid, 30000);
        close(sysrun.out);
        EXPECT_EQ(status == -1 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), row.status)
            << describe(status);
        EXPECT_LT(now_ms() - since, 10000) << "waited for --kill-after, not for the group";
        EXPECT_EQ(read_file(marker), "done") << "the member's cleanup was cut short";
        EXPECT_TRUE(live_in_group(program).empty()) << "returned with a live member";
        for (pid_t pid : live_in_group(program)) kill(pid, SIGKILL);
    }
}

// The deadline's SIGTERM comes with SIGCONT, so a stopped program ends at it
// instead of waiting for the SIGKILL.
TEST(Sysrun, StoppedProgramEndsAtTheDeadlinesSigterm) {
    const int64_t since = now_ms();
    Ran ran = sysrun({"-t", "0.3", "-k", "20", "probe stop sleep 30000"});
    EXPECT_EQ(ran.status, 124);
    EXPECT_LT(now_ms() - since, 10000) << "it waited for the SIGKILL";
}

// --end-group: what the program left in its group is ended when it ends, so
// "out=$(sysrun ...)" does not wait for a leftover that holds its stdout;
// one that ignores SIGTERM gets SIGKILL --kill-after later. Without it the
// leftover lives on.
TEST(Sysrun, EndGroupEndsWhatTheProgramLeft) {
    struct Row {
        const char* name;
        std::vector<std::string> options;
        const char* script;
        bool ended;
        int at_least_ms, below_ms;
    };
    const Row rows[] = {
        {"ends at SIGTERM", {"-t", "5", "--end-group", "-k", "20"}, "sleep 101 & echo $!", true, 0, 10000},
        {"ignores SIGTERM", {"-t", "5", "--end-group", "-k", "0.5"}, "trap '' TERM; sleep 101 & echo $!", true, 450,
         10000},
        {"without --end-group", {"-t", "5"}, "sleep 101 >/dev/null & echo $!", false, 0, 10000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = row.options;
        args.insert(args.end(), {"-a", "--", "sh", "-c", row.script});
        const int64_t since = now_ms();
        Started sysrun = start_sysrun(args);
        ASSERT_GT(sysrun.pid, 0);
        std::string out;
        const int64_t eof_ms = ms_until_eof(sysrun.out, since, 20000, &out);
        close(sysrun.out);
        int status = wait_within(sysrun.pid, 20000);
        const int64_t took = now_ms() - since;
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
        EXPECT_NE(eof_ms, -1) << "stdout still held after 20 s";
        EXPECT_GE(took, row.at_least_ms) << "the leftover's grace was cut short";
        EXPECT_LT(took, row.below_ms);
        pid_t leftover = static_cast<pid_t>(std::atol(out.c_str()));
        ASSERT_GT(leftover, 0) << out;
        if (row.ended) {
            EXPECT_TRUE(group_gone_within(leftover, 2000)) << "the leftover " << leftover << " lives on";
        } else {
            EXPECT_EQ(kill(leftover, 0), 0) << "the leftover was ended without --end-group";
            kill(leftover, SIGKILL);
        }
    }
}

// A member that ignores SIGTERM and holds 512 MiB dies a while after its
// SIGKILL (it holds no pipe of the test, whose end would wait for it): sysrun
// exits only once it has, at the deadline and with --end-group.
TEST(Sysrun, ExitsOnlyOnceNoMemberIsAlive) {
    struct Row {
        const char* name;
        std::vector<std::string> options;
        const char* then;
    } rows[] = {
        {"deadline", {"-t", "0.3", "-k", "0.15"}, "sleep 30000"},
        {"--end-group", {"-t", "30", "--end-group", "-k", "0.15"}, "exit 0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = row.options;
        std::string script = std::string("echo $$; exec >/dev/null; exec probe member 512 ") + row.then;
        args.insert(args.end(), {"-a", "--", "sh", "-c", script});
        Started sysrun = start_sysrun(args);
        ASSERT_GT(sysrun.pid, 0);
        std::string out;
        ms_until_eof(sysrun.out, now_ms(), 20000, &out);
        close(sysrun.out);
        int status = wait_within(sysrun.pid, 20000);
        std::vector<pid_t> left = live_in_group(static_cast<pid_t>(std::atol(out.c_str())));
        EXPECT_TRUE(left.empty()) << left.size() << " alive in the group as sysrun exited";
        EXPECT_TRUE(status != -1 && WIFEXITED(status)) << describe(status);
    }
}

// With --timeout, a signal passed on is followed by SIGKILL --kill-after
// later if the program is still there, as at the deadline; the program died
// by SIGKILL, and so does sysrun.
TEST(Sysrun, KillAfterFollowsASignalPassedOn) {
    ScratchDir dir;
    const std::string pidfile = dir.file("pid");
    const std::string ignoring = "probe ignore 15 pidfile " + pidfile + " sleep 30000";
    struct Row {
        const char* name;
        std::string kill_after;
        std::string program;
        bool no_pidfd;  // the wait's fallback for kernels without pidfd_open
        int at_least_ms, below_ms;
    };
    const Row rows[] = {
        {"ignores SIGTERM", "1", ignoring, false, 1000, 10000},
        {"ignores SIGTERM, no pidfd", "1", ignoring, true, 1000, 10000},
        {"stopped", "1", "probe pidfile " + pidfile + " kill 19", false, 1000, 10000},
        {"-k 0: at once, not the default 2 s", "0", ignoring, false, 0, 1900},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        unlink(pidfile.c_str());
        const char* asan = getenv("ASAN_OPTIONS");
        std::optional<ScopedEnv> preload, asan_order, start;
        if (row.no_pidfd) {
            preload.emplace("LD_PRELOAD", SYSSPAWN_T_NO_PIDFD_SHIM);
            start.emplace("SYSSPAWN_START", "fallback");  // a kernel without pidfd_open has no clone3 either
            asan_order.emplace("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
        }
        Started sysrun = start_sysrun({"-t", "60", "-k", row.kill_after, row.program});
        ASSERT_GT(sysrun.pid, 0);
        pid_t program = static_cast<pid_t>(std::atol(wait_for_line(pidfile).c_str()));
        ASSERT_GT(program, 0);
        if (row.program.find("kill 19") != std::string::npos) {
            ASSERT_TRUE(stopped_within(program, 5000));
        }
        usleep(300000);  // so a kill-after counted from the start would show
        const int64_t sent = now_ms();
        kill(sysrun.pid, SIGTERM);
        int status = wait_within(sysrun.pid, row.below_ms + 1000);
        const int64_t took = now_ms() - sent;
        close(sysrun.out);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << describe(status);
        EXPECT_GE(took, row.at_least_ms);
        EXPECT_LT(took, row.below_ms);
        EXPECT_TRUE(group_gone_within(program, 2000)) << "left of " << program << ": " << live_in_group(program).size();
        for (pid_t pid : live_in_group(program)) kill(pid, SIGKILL);
    }
}

// Output that never arrived is not a success.
TEST(Sysrun, FailedWriteOfItsOwnOutputExits1) {
    const std::vector<std::string> rows[] = {
        {"--subs", "x"}, {"--split", "x y"}, {"--remote"}, {"--help"}, {"--version"},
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

// -i, then -u, then -e, whatever their order, for the program alone: SUB[NAME]
// reads sysrun's own, and the program is looked up on the PATH it gets.
TEST(Sysrun, EnvironmentFlagsChangeTheProgramsOnly) {
    ScopedEnv a("SYSSPAWN_T_A", "a");
    const std::string probe_path = std::string("PATH=") + SYSSPAWN_PROBE_DIR;
    const std::string no_probe = refused("probe", std::string("execve error=2 (") + std::strerror(ENOENT) +
                                                      ") on the child's PATH '/bin:/usr/bin' (PATH is unset there: "
                                                      "the default)");
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const Row rows[] = {
        {{"-e", "SYSSPAWN_T_A=new", "probe env SYSSPAWN_T_A"}, 0, "new\n", ""},
        {{"--env=SYSSPAWN_T_C=c=d", "probe env SYSSPAWN_T_C"}, 0, "c=d\n", ""},
        {{"-e", "SYSSPAWN_T_C=1", "-e", "SYSSPAWN_T_C=2", "probe env SYSSPAWN_T_C"}, 0, "2\n", ""},
        {{"-u", "SYSSPAWN_T_A", "probe env SYSSPAWN_T_A"}, 0, "(unset)\n", ""},
        {{"-e", "SYSSPAWN_T_A=set", "--unset", "SYSSPAWN_T_A", "probe env SYSSPAWN_T_A"}, 0, "set\n", ""},
        {{"-e", "SYSSPAWN_T_A=child", "probe args SUB[SYSSPAWN_T_A]"}, 0, "probe\nargs\na\n", ""},
        {{"-e", "SYSSPAWN_T_B=b", "-i", "-e", probe_path, "probe environ"}, 0, "SYSSPAWN_T_B=b\n" + probe_path + "\n",
         ""},
        {{"--ignore-environment", "-u", "PATH", "-a", "true"}, 0, "", ""},  // /bin:/usr/bin
        {{"-i", "probe exit 0"}, 127, "", no_probe},
        {{"-u", "PATH", "probe exit 0"}, 127, "", no_probe},
        {{"-n", "-u", "PATH", "probe exit 0"}, 127, "", no_probe},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(joined(row.args));
        Ran ran = sysrun(row.args);
        EXPECT_EQ(ran.status, row.status);
        EXPECT_EQ(ran.out, row.out);
        EXPECT_EQ(ran.err, row.err);
    }
}

TEST(Sysrun, BadArgumentsExit2WithUsage) {
    struct Row {
        std::vector<std::string> args;
        std::string why;
    };
    const std::string after_text =
        "' after TEXT: quote the whole command as one TEXT, put options before it, or use --argv";
    const std::string seconds = " needs a number of seconds (at most 24 days), not '";
    const Row rows[] = {
        {{}, "missing TEXT"},
        {{"--log"}, "option --log needs a FILE"},
        {{"-l"}, "option --log needs a FILE"},
        {{"--log=", "true"}, "option --log needs a FILE, not an empty name"},
        {{"-C"}, "option --chdir needs a DIR"},
        {{"--chdir=", "true"}, "option --chdir needs a DIR, not an empty name"},
        {{"-t"}, "option --timeout needs a number of seconds"},
        {{"-t", "soon", "true"}, "option --timeout" + seconds + "soon'"},
        {{"-t", "-1", "true"}, "option --timeout" + seconds + "-1'"},
        {{"-t", "1x", "true"}, "option --timeout" + seconds + "1x'"},
        {{"-t", "nan", "true"}, "option --timeout" + seconds + "nan'"},
        {{"-t", "25d", "true"}, "option --timeout" + seconds + "25d'"},
        {{"-t", "1", "-k", "", "true"}, "option --kill-after" + seconds + "'"},
        {{"-k", "1", "true"}, "--kill-after only goes with --timeout"},
        {{"--end-group", "true"}, "--end-group only goes with --timeout"},
        {{"-n", "-t", "1", "true"}, "--timeout only goes with a run that waits, not with --no-wait"},
        {{"-a"}, "--argv needs a PROGRAM"},
        {{"-a", "--"}, "--argv needs a PROGRAM"},
        {{"-e"}, "option --env needs a NAME=VALUE"},
        {{"-e", "NOEQUALS", "true"}, "option --env needs NAME=VALUE, not 'NOEQUALS'"},
        {{"--env", "=v", "true"}, "option --env needs NAME=VALUE, not '=v'"},
        {{"-u"}, "option --unset needs a NAME"},
        {{"-u", "A=B", "true"}, "option --unset needs a NAME without '=', not 'A=B'"},
        {{"--unset=", "true"}, "option --unset needs a NAME without '=', not ''"},
        {{"--ignore-environment=1", "true"}, "option --ignore-environment takes no value"},
        {{"--subs", "-e", "A=1", "x"}, "--env only goes with running TEXT, not with --subs"},
        {{"--close-fds=1", "true"}, "option --close-fds takes no value"},
        {{"--bogus", "true"}, "unknown option --bogus"},
        {{"--frobnicate=1", "true"}, "unknown option --frobnicate"},
        {{"-x", "ls"}, "unknown option -x"},
        {{"-nx", "ls"}, "unknown option -x"},
        {{"--s", "x"}, "ambiguous option --s"},
        {{"--c", "x"}, "ambiguous option --c"},
        {{"--no-wait=1", "true"}, "option --no-wait takes no value"},
        {{"true", "false"}, "unexpected 'false" + after_text},
        {{"probe args", "-n"}, "unexpected '-n" + after_text},
        {{"--subs"}, "--subs needs a TEXT"},
        {{"--split", "a", "b"}, "unexpected 'b" + after_text},
        {{"--remote", "x"}, "--remote takes no TEXT, but got 'x'"},
        {{"--log", "f"}, "missing TEXT"},
        {{"--log", "y", "--split", "x"}, "--log only goes with running TEXT, not with --split"},
        {{"-n", "-r"}, "--no-wait only goes with running TEXT, not with --remote"},
        {{"--subs", "-a", "x"}, "--argv only goes with running TEXT, not with --subs"},
        {{"-t", "1", "-w", "x"}, "--timeout only goes with running TEXT, not with --split"},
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

// The values of the limit and cgroup options, and the options they do not go with.
TEST(Sysrun, LimitAndCgroupOptionsRefuseBadValues) {
    const std::string names =
        " (as, core, cpu, data, fsize, locks, memlock, msgqueue, nice, nofile, nproc, rss, rtprio, rttime, sigpending, "
        "stack)";
    const std::string cpu = "option --cpu-max needs QUOTA[/PERIOD] in microseconds (QUOTA 'max' or at least 1000, "
                            "PERIOD 1000 to 1000000), not '";
    const std::string bytes = "option --memory-max needs a number of bytes above 0 (suffix K, M or G), not '";
    struct Row {
        std::vector<std::string> args;
        std::string why;
        int status = 2;  // 255 with --hosts, as for a batch
    };
    const Row rows[] = {
        {{"--limit"}, "option --limit needs a NAME=SOFT[:HARD]"},
        {{"--limit", "nofile", "true"}, "option --limit needs NAME=SOFT[:HARD], not 'nofile'"},
        {{"--limit", "files=10", "true"}, "option --limit knows no resource 'files'" + names},
        {{"--limit", "=10", "true"}, "option --limit knows no resource ''" + names},
        {{"--limit", "NOFILE=10", "true"}, "option --limit knows no resource 'NOFILE'" + names},
        {{"--limit", "nofile=32:16", "true"}, "option --limit sets a soft limit above the hard limit for nofile: '32:16'"},
        {{"--limit", "core=unlimited:0", "true"},
         "option --limit sets a soft limit above the hard limit for core: 'unlimited:0'"},
        {{"--limit", "nofile=", "true"}, "option --limit needs numbers or 'unlimited' for nofile, not ''"},
        {{"--limit", "nofile=16:", "true"}, "option --limit needs numbers or 'unlimited' for nofile, not '16:'"},
        {{"--limit", "nofile=-1", "true"}, "option --limit needs numbers or 'unlimited' for nofile, not '-1'"},
        {{"--limit", "nofile=1e3", "true"}, "option --limit needs numbers or 'unlimited' for nofile, not '1e3'"},
        {{"--limit", "nofile=16:32:64", "true"}, "option --limit needs numbers or 'unlimited' for nofile, not '16:32:64'"},
        {{"--limit", "stack=99999999999999999999", "true"},
         "option --limit needs numbers or 'unlimited' for stack, not '99999999999999999999'"},
        {{"--memory-max"}, "option --memory-max needs a number of bytes"},
        {{"--memory-max", "0", "true"}, bytes + "0'"},
        {{"--memory-max", "0K", "true"}, bytes + "0K'"},
        {{"--memory-max", "12T", "true"}, bytes + "12T'"},
        {{"--memory-max", "G", "true"}, bytes + "G'"},
        {{"--memory-max", "9000000000G", "true"}, bytes + "9000000000G'"},
        {{"--pids-max", "0", "true"}, "option --pids-max needs a whole number above 0, not '0'"},
        {{"--pids-max", "+5", "true"}, "option --pids-max needs a whole number above 0, not '+5'"},
        {{"--cpu-max"}, "option --cpu-max needs a QUOTA[/PERIOD]"},
        {{"--cpu-max", "999", "true"}, cpu + "999'"},
        {{"--cpu-max", "50000/999", "true"}, cpu + "50000/999'"},
        {{"--cpu-max", "max/1000001", "true"}, cpu + "max/1000001'"},
        {{"--cpu-max", "50000/", "true"}, cpu + "50000/'"},
        {{"--cpu-max", "50%", "true"}, cpu + "50%'"},
        {{"--cgroup-parent", "", "true"}, "option --cgroup-parent needs a DIR, not an empty name"},
        {{"--cgroup=1", "true"}, "option --cgroup takes no value"},
        {{"-n", "--cgroup", "true"},
         "--cgroup does not go with --no-wait: sysrun removes the cgroup when the program ends"},
        {{"--pids-max", "5", "-n", "true"},
         "--pids-max does not go with --no-wait: sysrun removes the cgroup when the program ends"},
        {{"-n", "--usage", "true"}, "--usage only goes with a run that waits, not with --no-wait"},
        {{"-n", "--outlive", "true"},
         "--outlive only goes with a run that waits: with --no-wait the program lives on anyway"},
        {{"--joblog", "f", "true"}, "--joblog only goes with --jobs"},
        {{"--hosts", "a,b", "--joblog", "f", "true"}, "--joblog only goes with --jobs", 255},
        {{"--host", "h", "--cgroup", "true"}, "--cgroup does not go with --host: it is for a program sysrun starts itself"},
        {{"--limit", "nofile=8", "--hosts", "a,b", "true"},
         "--limit does not go with --hosts: it is for a program sysrun starts itself", 255},
        {{"--subs", "--usage", "x"}, "--usage only goes with running TEXT, not with --subs"},
        {{"--memory-max", "1M", "--split", "x"}, "--memory-max only goes with running TEXT, not with --split"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(joined(row.args));
        Ran ran = sysrun(row.args);
        EXPECT_EQ(ran.status, row.status);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, "sysrun: " + row.why + "\n" + kUsage);
    }
}

// What the accepted values turn into: the limit's resource and numbers, the
// bytes of a suffix, cpu.max's own form.
TEST(Sysrun, LimitValuesAsTheLibraryTakesThem) {
    struct Row {
        const char* text;
        int resource;
        uint64_t soft, hard;
    };
    const Row limits[] = {
        {"nofile=16", RLIMIT_NOFILE, 16, 16},
        {"nofile=16:32", RLIMIT_NOFILE, 16, 32},
        {"core=0:unlimited", RLIMIT_CORE, 0, RLIM_INFINITY},
        {"stack=unlimited", RLIMIT_STACK, RLIM_INFINITY, RLIM_INFINITY},
        {"as=4096", RLIMIT_AS, 4096, 4096},
        {"msgqueue=1:1", RLIMIT_MSGQUEUE, 1, 1},
        {"rttime=5", RLIMIT_RTTIME, 5, 5},
        {"sigpending=0", RLIMIT_SIGPENDING, 0, 0},
    };
    for (const Row& row : limits) {
        SCOPED_TRACE(row.text);
        SYS_rlimit limit;
        EXPECT_EQ(sysrun::parse_rlimit(row.text, limit), "");
        EXPECT_EQ(limit.resource, row.resource);
        EXPECT_EQ(limit.soft, row.soft);
        EXPECT_EQ(limit.hard, row.hard);
    }
    const std::pair<const char*, int64_t> bytes[] = {
        {"1", 1}, {"4096", 4096}, {"1K", 1024}, {"3k", 3072}, {"64M", 64 << 20}, {"2G", int64_t{2} << 30},
        {"8589934591G", int64_t{8589934591} << 30},
    };
    for (const auto& [text, value] : bytes) {
        SCOPED_TRACE(text);
        int64_t got = 0;
        EXPECT_EQ(sysrun::parse_bytes(text, got), "");
        EXPECT_EQ(got, value);
    }
    const std::pair<const char*, const char*> cpu[] = {
        {"50000", "50000 100000"}, {"max", "max 100000"}, {"2000/10000", "2000 10000"},
        {"max/1000000", "max 1000000"}, {"1000/1000", "1000 1000"}, {"200000", "200000 100000"},
    };
    for (const auto& [text, value] : cpu) {
        SCOPED_TRACE(text);
        std::string got;
        EXPECT_EQ(sysrun::parse_cpu_max(text, got), "");
        EXPECT_EQ(got, value);
    }
}

// --limit is what the program sees; the last of a resource wins, as the
// limits are set in their order.
TEST(Sysrun, LimitIsWhatTheProgramSees) {
    struct Row {
        std::vector<std::string> args;
        std::string out;
    };
    const Row rows[] = {
        {{"--limit", "nofile=16", "probe limit " + std::to_string(RLIMIT_NOFILE)}, "16 16\n"},
        {{"--limit", "nofile=16:32", "probe limit " + std::to_string(RLIMIT_NOFILE)}, "16 32\n"},
        {{"--limit", "nofile=64", "--limit", "nofile=16", "probe limit " + std::to_string(RLIMIT_NOFILE)}, "16 16\n"},
        {{"--limit", "core=0", "--limit", "nofile=20:40", "probe limit " + std::to_string(RLIMIT_CORE)}, "0 0\n"},
        // Room for what a build with --coverage writes as the probe exits.
        {{"--limit", "fsize=10000000:20000000", "--argv", "probe", "limit", std::to_string(RLIMIT_FSIZE)},
         "10000000 20000000\n"},
        {{"--limit", "nofile=16", "-t", "5", "probe limit " + std::to_string(RLIMIT_NOFILE)}, "16 16\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(joined(row.args));
        Ran ran = sysrun(row.args);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.out, row.out);
        EXPECT_EQ(ran.err, "");
    }
    // A start that needs more descriptors than its limit fails as such a program would.
    Ran few = sysrun({"--limit", "nofile=3", "probe fdsfile /dev/null"});
    EXPECT_NE(few.status, 0) << "three descriptors leave none for the probe's own";
}

struct CostLine {
    bool found = false;
    double wall = 0, user = 0, system = 0;
    long long peak_rss = 0;
    std::string rest;  // what follows peak_rss
};

// The last line of `err` if it is the --usage line.
CostLine cost_line(const std::string& err) {
    static const std::regex form(
        R"(sysrun: usage: wall=([0-9]+\.[0-9]{6}) user=([0-9]+\.[0-9]{6}) system=([0-9]+\.[0-9]{6}) peak_rss=([0-9]+)(.*)\n$)");
    CostLine line;
    size_t start = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
    std::string last = err.substr(start == std::string::npos || err.size() < 2 ? 0 : start + 1);
    std::smatch m;
    if (!std::regex_match(last, m, form)) return line;
    line.found = true;
    line.wall = std::stod(m[1]);
    line.user = std::stod(m[2]);
    line.system = std::stod(m[3]);
    line.peak_rss = std::stoll(m[4]);
    line.rest = m[5];
    return line;
}

// --usage: one line on stderr after the program's own, in one form whatever
// the end; the times hold what the program spent.
TEST(Sysrun, UsageLineAfterTheProgram) {
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string err_before;  // the program's own stderr, before the line
        double least_wall, least_user;  // the CPU a busy machine leaves a spinning probe: some
    };
    const Row rows[] = {
        {{"--usage", "--argv", "probe", "spin", "300", "write", "2", "X\n"}, 0, "X\n", 0.3, 0.01},
        {{"--usage", "probe sleep 300 exit 3"}, 3, "", 0.3, 0},
        {{"--usage", "probe kill 15"}, 143, "", 0, 0},
        {{"--usage", "-t", "0.3", "probe sleep 30000"}, 124, "", 0.3, 0},
        {{"--usage", "--log", "/dev/null", "probe write 1 a 2 b"}, 0, "", 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(joined(row.args));
        Ran ran = sysrun(row.args);
        EXPECT_EQ(ran.status, row.status);
        EXPECT_EQ(ran.err.rfind(row.err_before + "sysrun: usage: ", 0), 0u) << ran.err;
        CostLine line = cost_line(ran.err);
        ASSERT_TRUE(line.found) << ran.err;
        EXPECT_EQ(line.rest, "");
        EXPECT_GE(line.wall, row.least_wall);
        EXPECT_LT(line.wall, 20);
        EXPECT_GE(line.user, row.least_user);
        EXPECT_LE(line.user + line.system, line.wall + 0.05) << "one thread cannot spend more CPU than time";
        EXPECT_GT(line.peak_rss, 100 * 1024) << "a program's resident set is more than a few pages";
        EXPECT_LT(line.peak_rss, int64_t{1} << 34);
    }
    Ran plain = sysrun({"probe exit 0"});
    EXPECT_EQ(plain.err, "") << "no line without --usage";
}

// A run in a cgroup of its own: the program is in a fresh sysspawn-* folder
// (under --cgroup-parent where given) that is gone once sysrun returns; what
// left the process group (setsid) ends with it.
TEST(Sysrun, CgroupRunEndsWhole) {
    std::string why;
    const std::string own = writable_own_cgroup(why);
    if (own.empty()) GTEST_SKIP() << why;
    const std::string mount = cgroup_mount();
    ScratchDir dir;
    ScopedCgroup made(own + "/sysrun-test-" + std::to_string(getpid()));
    const std::string& parent = made.path();
    ASSERT_TRUE(made.made()) << parent << ": " << std::strerror(errno);
    struct Row {
        std::vector<std::string> args;
        std::string under;  // the program's cgroup starts with this folder, then "/sysspawn-"
    };
    const std::string own_rel = own.substr(mount.size());
    const Row rows[] = {
        {{"--cgroup"}, own_rel},
        {{"--cgroup-parent", parent}, parent.substr(mount.size())},
        {{"--cgroup", "--usage", "-t", "10"}, own_rel},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(joined(row.args));
        std::vector<std::string> args = row.args;
        args.push_back("probe cgroup");
        Ran ran = sysrun(args);
        EXPECT_EQ(ran.status, 0) << ran.err;
        const std::string prefix = (row.under == "/" ? "" : row.under) + "/sysspawn-";
        ASSERT_EQ(ran.out.rfind(prefix, 0), 0u) << ran.out;
        const std::string folder = mount + ran.out.substr(0, ran.out.find('\n'));
        EXPECT_NE(access(folder.c_str(), F_OK), 0) << folder << " left behind";
    }
    Ran costs = sysrun({"--cgroup", "--usage", "probe spin 200"});
    CostLine line = cost_line(costs.err);
    ASSERT_TRUE(line.found) << costs.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line.rest, m, std::regex(R"( cgroup_user=([0-9.]+) cgroup_system=([0-9.]+) )"
                                                          R"(memory_peak=[0-9]+ pids_peak=[0-9]+ oom_killed=0)")))
        << line.rest;
    EXPECT_GE(std::stod(m[1]) + std::stod(m[2]), 0.01) << "the cgroup's CPU is the program's";

    // The detached child prints its pid; the program itself ends at once.
    Ran detached = sysrun({"--cgroup", "probe detached 30000"});
    EXPECT_EQ(detached.status, 0) << detached.err;
    pid_t left = static_cast<pid_t>(std::atol(detached.out.c_str()));
    ASSERT_GT(left, 0) << detached.out;
    EXPECT_TRUE(group_gone_within(left, 1000)) << "the setsid child " << left << " outlived its cgroup";
    if (!live_in_group(left).empty()) kill(left, SIGKILL);
}

// A cgroup that cannot be made, or a limit its parent cannot take, fails the
// start before the program runs; where the parent enables a controller, the
// limit is what the job's cgroup holds.
TEST(Sysrun, CgroupLimitsAreWrittenOrRefused) {
    ScratchDir dir;
    const std::string never = dir.file("never");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--cgroup-parent", dir.file("not-a-cgroup")}, {"--cgroup-parent", "/nonexistent"}}) {
        SCOPED_TRACE(joined(args));
        std::vector<std::string> with = args;
        with.push_back("probe pidfile " + never);
        Ran ran = sysrun(with);
        EXPECT_EQ(ran.status, 127);
        EXPECT_EQ(ran.err.rfind("SYS_spawn_process_opts: ERROR: cannot start 'probe': ", 0), 0u) << ran.err;
        EXPECT_NE(access(never.c_str(), F_OK), 0) << "the program ran";
    }
    std::string why;
    const std::string own = writable_own_cgroup(why);
    if (own.empty()) GTEST_SKIP() << why;
    const std::string controllers = read_file(own + "/cgroup.subtree_control");
    struct Row {
        std::vector<std::string> option;
        const char* controller;
        const char* file;
        std::string value;
    };
    const Row rows[] = {
        {{"--pids-max", "5"}, "pids", "pids.max", "5\n"},
        {{"--memory-max", "64M"}, "memory", "memory.max", "67108864\n"},
        {{"--cpu-max", "50000/200000"}, "cpu", "cpu.max", "50000 200000\n"},
    };
    // In sysrun's own cgroup, which holds processes, a controller's limit cannot be set.
    for (const Row& row : rows) {
        SCOPED_TRACE(joined(row.option));
        std::vector<std::string> args = row.option;
        args.push_back("probe pidfile " + never);
        Ran ran = sysrun(args);
        EXPECT_EQ(ran.status, 127);
        EXPECT_NE(ran.err.find(std::string("cannot set ") + row.file + " of cgroup '"), std::string::npos) << ran.err;
        EXPECT_NE(access(never.c_str(), F_OK), 0) << "the program ran";
    }
    ScopedCgroup made(own + "/sysrun-limits-" + std::to_string(getpid()));
    const std::string& parent = made.path();
    ASSERT_TRUE(made.made()) << parent << ": " << std::strerror(errno);
    size_t tried = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        if (controllers.find(row.controller) == std::string::npos) continue;  // not ours to enable
        write_file(parent + "/cgroup.subtree_control", std::string("+") + row.controller + "\n");
        std::vector<std::string> args = {"--cgroup-parent", parent};
        args.insert(args.end(), row.option.begin(), row.option.end());
        const std::string script = "cat \"$0$(sed -n 's/^0:://p' /proc/self/cgroup)/" + std::string(row.file) + "\"";
        args.insert(args.end(), {"--argv", "sh", "-c", script, cgroup_mount()});
        Ran ran = sysrun(args);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.out, row.value);
        ++tried;
    }
    if (tried == 0) GTEST_SKIP() << "sysrun's cgroup enables none of pids, memory and cpu for a folder of ours";
}

// sysrun asks for its jobs to end with it only where the kernel has pidfds.
bool have_pidfds() {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    if (fd >= 0) close(fd);
    return fd >= 0;
}

// A SIGKILL to a waiting sysrun, as a CI runner ends a step, ends the program
// and what it started; with --outlive they live on.
TEST(Sysrun, SigkillToSysrunEndsTheProgram) {
    if (!have_pidfds()) GTEST_SKIP() << "no pidfds (before Linux 5.3, or valgrind): sysrun's jobs outlive it there";
    ScratchDir dir;
    for (bool outlive : {false, true}) {
        SCOPED_TRACE(outlive ? "--outlive" : "by default");
        const std::string pidfile = dir.file(outlive ? "pid-outlive" : "pid");
        std::vector<std::string> args = {"-t", "60"};
        if (outlive) args.push_back("--outlive");
        for (const std::string& a : program_with_grandchild(pidfile)) args.push_back(a);
        Started sysrun = start_sysrun(args);
        ASSERT_GT(sysrun.pid, 0);
        pid_t program = static_cast<pid_t>(std::atol(wait_for_line(pidfile).c_str()));
        ASSERT_GT(program, 0);
        kill(sysrun.pid, SIGKILL);
        EXPECT_EQ(wait_status(sysrun.pid), 128 + SIGKILL);
        close(sysrun.out);
        usleep(500000);
        const size_t left = live_in_group(program).size();
        if (outlive) {
            EXPECT_EQ(left, 2u) << "the program and its grandchild live on";
        } else {
            EXPECT_EQ(left, 0u) << "left of group " << program << " 500 ms after sysrun's death";
        }
        for (pid_t pid : live_in_group(program)) kill(pid, SIGKILL);
        EXPECT_TRUE(group_gone_within(program, 2000));
    }
}

// With --cgroup a SIGKILL to sysrun ends the whole cgroup, a process that
// left the group (setsid) included; the empty folder goes at the next start.
TEST(Sysrun, SigkillToSysrunEndsItsCgroup) {
    if (!have_pidfds()) GTEST_SKIP() << "no pidfds (before Linux 5.3, or valgrind): sysrun's jobs outlive it there";
    std::string why;
    if (writable_own_cgroup(why).empty()) GTEST_SKIP() << why;
    ScratchDir dir;
    const std::string pidfile = dir.file("pid");
    Started killed = start_sysrun({"--cgroup", "probe pidfile " + pidfile + " detached 30000 sleep 30000"});
    ASSERT_GT(killed.pid, 0);
    pid_t program = static_cast<pid_t>(std::atol(wait_for_line(pidfile).c_str()));
    std::string out;
    char buf[64];
    for (int waited = 0; waited < 5000 && out.find('\n') == std::string::npos; waited += 10) {
        pollfd p{killed.out, POLLIN, 0};
        if (poll(&p, 1, 10) == 1) {
            ssize_t n = read(killed.out, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    pid_t detached = static_cast<pid_t>(std::atol(out.c_str()));
    ASSERT_GT(program, 0);
    ASSERT_GT(detached, 0) << out;
    const std::string folder = cgroup_mount() + cgroup_of("/proc/" + std::to_string(detached) + "/cgroup");
    kill(killed.pid, SIGKILL);
    EXPECT_EQ(wait_status(killed.pid), 128 + SIGKILL);
    close(killed.out);
    usleep(500000);
    EXPECT_TRUE(live_in_group(program).empty()) << "the program outlived sysrun";
    EXPECT_TRUE(live_in_group(detached).empty()) << "the setsid child outlived sysrun";
    for (pid_t pid : {program, detached})
        for (pid_t left : live_in_group(pid)) kill(left, SIGKILL);
    Ran next = sysrun({"--cgroup", "probe exit 0"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(access(folder.c_str(), F_OK), 0) << folder << " left behind";
}

// sysrun started in the background with stdout and stderr into `log`; its pid, or -1.
pid_t sysrun_in_background(std::vector<std::string> args, const std::string& log) {
    args.insert(args.begin(), SYSRUN_PATH);
    std::vector<char*> argv = argv_pointers(args);
    SYS_spawn_options opts;
    opts.null_stdin = 1;
    opts.no_wait = 1;
    opts.logfile = log.c_str();
    SYS_spawn_result started;
    return SYS_spawn_argv_opts(argv.data(), &opts, &started) == 0 ? started.pid : -1;
}

// How the background sysrun ended, as run_program gives it; -1 if it outlasted `ms`.
int ended_within(pid_t pid, int ms) {
    SYS_spawn_result ended;
    if (SYS_wait_process(pid, ms, 0, &ended) != 0 || ended.timed_out) return -1;
    return ended.exited ? ended.exit_status : 128 + ended.term_signal;
}

// State letter of `pid` in /proc (R, S, Z...), or 0 when it is gone.
char state_of(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// With --halt-on-error, jobs that failed on their own before the stop reached
// them are failures with their own lines; only the job the stop ended counts
// as stopped. sysrun is held (SIGSTOP) while the three fail, so all three have
// ended before it sees the first.
TEST(Sysrun, HaltOnErrorCountsOwnFailuresApartFromStoppedJobs) {
    ScratchDir dir;
    write_file(dir.file("fail.sh"), "echo $$ >\"$1\"; while [ ! -e \"$2\" ]; do sleep 0.01; done; exit 3\n");
    std::string jobs;
    for (int j = 1; j <= 3; ++j)
        jobs += "sh " + dir.file("fail.sh") + " " + dir.file("pid" + std::to_string(j)) + " " + dir.file("go") + "\n";
    jobs += "probe pidfile " + dir.file("pid4") + " sleep 30000\n";
    write_file(dir.file("jobs"), jobs);
    const std::string log = dir.file("log");
    pid_t sysrun = sysrun_in_background({"-j", "4", "--halt-on-error", "--jobs", dir.file("jobs")}, log);
    ASSERT_GT(sysrun, 0);
    std::vector<pid_t> failing;
    for (int j = 1; j <= 4; ++j) {
        pid_t pid = static_cast<pid_t>(std::atol(wait_for_line(dir.file("pid" + std::to_string(j))).c_str()));
        ASSERT_GT(pid, 0) << "job " << j << " did not start";
        if (j < 4) failing.push_back(pid);
    }
    ASSERT_EQ(kill(sysrun, SIGSTOP), 0);
    write_file(dir.file("go"), "");
    for (pid_t pid : failing)
        for (int waited = 0; state_of(pid) != 'Z' && waited < 5000; waited += 10) usleep(10000);
    for (pid_t pid : failing) EXPECT_EQ(state_of(pid), 'Z') << pid;
    ASSERT_EQ(kill(sysrun, SIGCONT), 0);
    EXPECT_EQ(ended_within(sysrun, 20000), 3) << read_file(log);
    const std::string err = read_file(log);
    for (int j = 1; j <= 3; ++j) {
        const std::string line = "sysrun: job " + std::to_string(j) + " (line " + std::to_string(j) + ") exited with status 3\n";
        EXPECT_NE(err.find(line), std::string::npos) << line << " in\n" << err;
    }
    EXPECT_NE(err.find("sysrun: 4 jobs, 3 failed, 0 timed out, 1 stopped"), std::string::npos) << err;
}

// sysrun with its stdout a pipe whose reader has gone; with `ignore_sigpipe`
// it starts with SIGPIPE ignored, as some callers leave it.
Ran sysrun_into_closed_pipe(std::vector<std::string> args, bool ignore_sigpipe, const std::string& err_file) {
    args.insert(args.begin(), SYSRUN_PATH);
    std::vector<char*> argv = argv_pointers(args);
    Ran ran;
    int p[2];
    if (pipe(p) != 0) return ran;
    close(p[0]);
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || dup2(p[1], 1) < 0 || dup2(err, 2) < 0) _exit(120);
        int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0) _exit(120);
        if (ignore_sigpipe) signal(SIGPIPE, SIG_IGN);
        execv(argv[0], argv.data());
        _exit(121);
    }
    close(p[1]);
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (pid > 0) ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ran.err = read_file(err_file);
    return ran;
}

// A stdout nobody reads any more ends sysrun by SIGPIPE, as it ends a peer in
// a pipeline, once the jobs it started have ended.
TEST(Sysrun, ClosedStdoutEndsSysrunBySigpipe) {
    ScratchDir dir;
    const std::string pidfile = dir.file("pid");
    write_file(dir.file("jobs"), "probe sleep 300 write 1 abc\nprobe pidfile " + pidfile + " sleep 30000\n");
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool ignore_sigpipe;
    } rows[] = {
        {"jobs", {"-j", "2", "--jobs", dir.file("jobs")}, false},
        {"jobs, SIGPIPE ignored", {"-j", "2", "--jobs", dir.file("jobs")}, true},
        {"--subs, SIGPIPE ignored", {"--subs", "x"}, true},
        {"--help, SIGPIPE ignored", {"--help"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        unlink(pidfile.c_str());
        Ran ran = sysrun_into_closed_pipe(row.args, row.ignore_sigpipe, dir.file("err"));
        EXPECT_EQ(ran.status, 128 + SIGPIPE) << ran.err;
        if (row.args[0] == "-j") {
            pid_t job = static_cast<pid_t>(std::atol(read_file(pidfile).c_str()));
            ASSERT_GT(job, 0) << "the second job did not start";
            EXPECT_TRUE(group_gone_within(job, 3000)) << "job 2 outlived sysrun";
        }
    }
}

// A second SIGINT or SIGTERM during a stop sends SIGKILL at once to what is
// left: here a job that takes SIGTERM and goes on and ignores SIGINT, with a
// minute of grace.
TEST(Sysrun, SecondStopSignalKillsAtOnce) {
    ScratchDir dir;
    const std::string stamps = dir.file("stamps"), pidfile = dir.file("pid");
    const std::string job = "probe ignore 2 termstamp " + stamps + " pidfile " + pidfile + " sleep 60000";
    write_file(dir.file("jobs"), job + "\n");
    const struct {
        const char* name;
        std::vector<std::string> args;
        int first, second, status;
    } rows[] = {
        {"jobs, TERM then TERM", {"-t", "100", "-k", "60", "--jobs", dir.file("jobs")}, SIGTERM, SIGTERM, 128 + SIGTERM},
        {"jobs, HUP then INT", {"-t", "100", "-k", "60", "--jobs", dir.file("jobs")}, SIGHUP, SIGINT, 128 + SIGHUP},
        {"one program, TERM then INT", {"-t", "100", "-k", "60", job}, SIGTERM, SIGINT, 128 + SIGKILL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        unlink(stamps.c_str());
        unlink(pidfile.c_str());
        const std::string log = dir.file("log");
        pid_t sysrun = sysrun_in_background(row.args, log);
        ASSERT_GT(sysrun, 0);
        pid_t program = static_cast<pid_t>(std::atol(wait_for_line(pidfile).c_str()));
        ASSERT_GT(program, 0) << read_file(log);
        kill(sysrun, row.first);
        EXPECT_FALSE(wait_for_line(stamps).empty()) << "no SIGTERM reached the program";  // the stop has begun
        kill(sysrun, row.second);
        EXPECT_EQ(ended_within(sysrun, 15000), row.status) << read_file(log);
        EXPECT_TRUE(group_gone_within(program, 3000)) << "the program outlived the second signal";
        if (state_of(sysrun) != 0) kill(sysrun, SIGKILL);
        for (pid_t pid : live_in_group(program)) kill(pid, SIGKILL);
    }
}

}  // namespace
