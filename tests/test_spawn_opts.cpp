// SPDX-License-Identifier: MIT
// The 1.2 launchers' settings, watched through the probe: the structs' size
// rule, refused combinations, messages kept in the result or kept quiet, the
// streams, the log file opened by the caller, the working directory, the
// descriptors and signals the child starts with, and its process group.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/launch_support.h"
#include "support/opts_support.h"
#include "support/reference_split.h"
#include "support/reliability.h"
#include "sysspawn.h"

using namespace testing_support;

namespace {

class BothOpts : public ::testing::TestWithParam<OptsLauncher> {
protected:
    void TearDown() override { reap_children(); }
};

TEST(Opts, NullOptionsAndResultMeanDefaults) {
    EXPECT_EQ(SYS_spawn_process_opts("probe exit 3", nullptr, nullptr), 0);
    const char* argv[] = {"probe", "exit", "4", nullptr};
    EXPECT_EQ(SYS_spawn_argv_opts(argv, nullptr, nullptr), 0);
    SYS_spawn_result r;
    ASSERT_EQ(SYS_spawn_argv_opts(argv, nullptr, &r), 0);
    EXPECT_EQ(r.exited, 1);
    EXPECT_EQ(r.exit_status, 4);
    EXPECT_GT(r.pid, 0);
    EXPECT_TRUE(children_of_self().empty());
}

// A struct followed by room a newer caller might use.
template <typename T>
struct Padded {
    Padded() {
        std::memset(static_cast<void*>(this), 0, sizeof *this);
        new (&value) T();
    }
    T value;
    unsigned char tail[8];
};

// Smaller is refused; larger only when every byte past the known fields is zero.
TEST_P(BothOpts, SizeFieldsFollowTheRule) {
    const OptsLauncher& launcher = GetParam();
    const std::string name = launcher.name;
    struct Row {
        bool options;  // else the result's size
        long size_change;
        int tail_byte;  // index into the tail set to 1, or -1
        bool accepted;
        const char* problem;
    } rows[] = {
        {true, -1, -1, false, "is smaller than this version's struct"},
        {true, 8 - static_cast<long>(sizeof(SYS_spawn_options)), -1, false, "is smaller than this version's struct"},
        {true, 8, -1, true, ""},
        {true, 8, 7, false, "covers nonzero fields this version does not know"},
        {true, 4, 7, true, ""},  // the byte lies past the size: not the caller's
        {false, -1, -1, false, "is smaller than this version's struct"},
        {false, 8, -1, true, ""},
        {false, 8, 0, false, "covers nonzero fields this version does not know"},
        {false, 4, 5, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.options ? "options" : "result") + " size change " +
                     std::to_string(row.size_change) + " tail byte " + std::to_string(row.tail_byte));
        Padded<SYS_spawn_options> o;
        Padded<SYS_spawn_result> r;
        std::strcpy(r.value.message, "untouched");
        size_t& size = row.options ? o.value.size : r.value.size;
        size = static_cast<size_t>(static_cast<long>(size) + row.size_change);
        if (row.tail_byte >= 0) (row.options ? o.tail : r.tail)[row.tail_byte] = 1;
        StderrCapture err;
        int rc = launcher.launch({"probe", "exit", "5"}, &o.value, &r.value);
        std::string seen = err.text();
        if (row.accepted) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(r.value.exit_status, 5);
            EXPECT_EQ(seen, "");
            continue;
        }
        std::string message = name + ": ERROR: " + (row.options ? "SYS_spawn_options" : "SYS_spawn_result") +
                              ".size " + row.problem + "\n";
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(seen, message);
        if (row.options) {
            EXPECT_EQ(r.value.error, EINVAL);
            EXPECT_EQ(r.value.message, message);
        } else {
            EXPECT_STREQ(r.value.message, "untouched");  // a result of unknown shape is not written
        }
    }
    EXPECT_TRUE(children_of_self().empty());
}

// Refused with a message, nothing started and no log file made.
TEST_P(BothOpts, ConflictingSettingsAreRefused) {
    const OptsLauncher& launcher = GetParam();
    ScratchDir dir;
    std::string log = dir.file("log");
    Pipe p(O_CLOEXEC);
    struct Row {
        const char* what;
        SYS_spawn_options o;
    };
    std::vector<Row> rows(5);
    rows[0] = {"logfile and pipe_out cannot be used together", {}};
    rows[0].o.logfile = log.c_str();
    rows[0].o.pipe_out = p.fd;
    rows[1] = {"null_stdin and pipe_in cannot be used together", {}};
    rows[1].o.null_stdin = 1;
    rows[1].o.pipe_in = p.fd;
    rows[2] = {"timeout_ms and kill_after_ms cannot be negative", {}};
    rows[2].o.timeout_ms = -1;
    rows[3] = {"timeout_ms and kill_after_ms cannot be negative", {}};
    rows[3].o.kill_after_ms = -5;
    rows[4] = {"timeout_ms and kill_after_ms go with a waiting launch, not with no_wait", {}};
    rows[4].o.no_wait = 1;
    rows[4].o.timeout_ms = 100;
    rows[4].o.size = SYS_SPAWN_OPTIONS_SIZE_1_3;  // since 1.4.0 allowed; an earlier caller keeps the refusal
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        SYS_spawn_result r;
        StderrCapture err;
        EXPECT_EQ(launcher.launch({"probe", "exit", "0"}, &row.o, &r), -1);
        std::string message = std::string(launcher.name) + ": ERROR: " + row.what + "\n";
        EXPECT_EQ(err.text(), message);
        EXPECT_EQ(r.message, message);
        EXPECT_EQ(r.error, EINVAL);
        EXPECT_EQ(r.pid, 0);
        EXPECT_TRUE(children_of_self().empty());
        EXPECT_NE(access(log.c_str(), F_OK), 0) << "the log file was made";
    }
}

struct FailureRow {
    const OptsLauncher* launcher;
    const char* text;                // the command text, or the words joined by blanks
    std::vector<std::string> words;  // the word list; empty for a text row
    std::string message;
    int error;
};

// Each failure's message goes to stderr, or with `quiet` nowhere, and always
// to result->message (its first 511 bytes), with the failing step's errno
// in result->error and errno.
TEST(Opts, FailuresKeepTheirMessageInTheResultAndQuietWritesNone) {
    const std::string long_text = "probe args " + std::string(1100, 'y');
    const std::string split_message = reference_split(long_text.c_str()).message +
                                      "\nFAILED to build spawn args for command: " + long_text + "\n";
    std::vector<FailureRow> rows = {
        {&text_launcher, "probe args SUB[UNCLOSED", {},
         "SYS_spawn_process_opts ERROR: Failed to substitute for environment variables in command line:\n"
         "probe args SUB[UNCLOSED\n",
         EINVAL},
        {&text_launcher, long_text.c_str(), {}, split_message, EINVAL},
        {&text_launcher, nullptr, {}, "SYS_spawn_process_opts: ERROR: the command text is null\n", EINVAL},
        {&argv_launcher, "(empty list)", {}, "SYS_spawn_argv_opts: ERROR: the word list is empty: argv[0] is null\n",
         EINVAL},
    };
    int missing = spawn_error({"no-such-program-sysspawn"});
    if (missing != 0)  // where it is not refused, the child exits 127 instead (see spawn_error)
        for (const OptsLauncher* l : {&text_launcher, &argv_launcher})
            rows.push_back({l, "no-such-program-sysspawn x", {"no-such-program-sysspawn", "x"},
                            start_message(l->name, "no-such-program-sysspawn",
                                          "execve error=" + std::to_string(missing) + " (" +
                                              std::strerror(missing) + ")"),
                            missing});
    for (const FailureRow& row : rows) {
        for (int quiet : {0, 1}) {
            std::string text = row.text ? row.text : "(null)";
            SCOPED_TRACE(std::string(row.launcher->name) + " " + text.substr(0, 40) + (quiet ? " quiet" : ""));
            SYS_spawn_options o;
            o.quiet = quiet;
            SYS_spawn_result r;
            StderrCapture err;
            errno = 0;
            int rc;
            if (row.launcher->text) {
                rc = SYS_spawn_process_opts(row.text, &o, &r);
            } else if (row.words.empty()) {
                const char* const empty[] = {nullptr};
                rc = SYS_spawn_argv_opts(empty, &o, &r);
            } else {
                rc = row.launcher->launch(row.words, &o, &r);
            }
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, row.error);
            EXPECT_EQ(err.text(), quiet ? "" : row.message);
            EXPECT_EQ(r.message, row.message.substr(0, sizeof r.message - 1));
            EXPECT_EQ(r.error, row.error);
        }
    }
    StderrCapture err;
    EXPECT_EQ(SYS_spawn_argv_opts(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(err.text(), "SYS_spawn_argv_opts: ERROR: argv is null\n");
}

// No substitution, no splitting, no quote rule and no length limit.
TEST(Opts, WordListReachesTheProgramUnchanged) {
    const std::vector<std::string> words = {"probe", "args", "a b", "  two  blanks ", "\"quoted\"", "'single'",
                                            "SUB[HOME]", "tab\there", "", std::string(100000, 'z')};
    ScopedEnv home("HOME", "/substituted");
    Logged ran = run_logged(argv_launcher, words);
    ASSERT_EQ(ran.rc, 0) << ran.result.message;
    std::string expected;
    for (const std::string& w : words) expected += w + "\n";
    EXPECT_TRUE(ran.out == expected) << ran.out.substr(0, 300);
}

// The text launcher keeps the 1.x rules: references substituted, quotes kept.
TEST(Opts, TextIsSubstitutedAndSplitAsBefore) {
    ScopedEnv word("SYSSPAWN_OPTS_WORD", "one  two");
    Logged ran = run_logged(text_launcher, {"probe", "args", "SUB[SYSSPAWN_OPTS_WORD]", "\"a", "b\""});
    ASSERT_EQ(ran.rc, 0) << ran.result.message;
    EXPECT_EQ(ran.out, "probe\nargs\none\ntwo\n\"a b\"\n");
}

TEST_P(BothOpts, PipeErrApartFromPipeOutOrTheLog) {
    const OptsLauncher& launcher = GetParam();
    for (bool with_log : {false, true}) {
        SCOPED_TRACE(with_log ? "log and pipe_err" : "pipe_out and pipe_err");
        ScratchDir dir;
        std::string log = dir.file("log");
        Pipe out, err;  // plain pipes: the child must not keep their other ends
        SYS_spawn_options o;
        if (with_log) o.logfile = log.c_str();
        else o.pipe_out = out.fd;
        o.pipe_err = err.fd;
        SYS_spawn_result r;
        ASSERT_EQ(launcher.launch({"probe", "write", "1", "to-out", "2", "to-err", "1", "-more"}, &o, &r), 0)
            << r.message;
        out.close_end(1);
        err.close_end(1);
        EXPECT_EQ(with_log ? read_file(log) : read_all(out.fd[0]), "to-out-more");
        EXPECT_EQ(read_all(err.fd[0]), "to-err");
    }
}

TEST_P(BothOpts, PipeInFeedsTheChild) {
    Pipe in;
    SYS_spawn_options o;
    o.pipe_in = in.fd;
    o.no_wait = 1;
    ScratchDir dir;
    std::string log = dir.file("log");
    o.logfile = log.c_str();
    SYS_spawn_result r;
    ASSERT_EQ(GetParam().launch({"probe", "cat"}, &o, &r), 0) << r.message;
    in.close_end(0);
    ASSERT_TRUE(write_all(in.fd[1], "fed"));
    in.close_end(1);
    ASSERT_EQ(SYS_wait_process(r.pid, 0, 0, &r), 0);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(read_file(log), "fed");
}

// The child reads end of file at once; what waits on the caller's stdin stays there.
TEST_P(BothOpts, NullStdinLeavesTheCallersStdinAlone) {
    Pipe feed;
    ASSERT_TRUE(write_all(feed.fd[1], "kept"));
    feed.close_end(1);
    int saved = dup(0);
    dup2(feed.fd[0], 0);
    SYS_spawn_options o;
    o.null_stdin = 1;
    Logged with_null = run_logged(GetParam(), {"probe", "count"}, o);
    std::string left = read_all(0);
    dup2(saved, 0);
    close(saved);
    ASSERT_EQ(with_null.rc, 0) << with_null.result.message;
    EXPECT_EQ(with_null.out, "0\n");
    EXPECT_EQ(left, "kept");
}

TEST_P(BothOpts, LogFileOpenedByTheCaller) {
    const OptsLauncher& launcher = GetParam();
    const std::string name = launcher.name;
    ScratchDir dir;
    {
        SCOPED_TRACE("an existing longer file is truncated, a new one made 0600");
        std::string log = dir.file("old");
        write_file(log, std::string(5000, 'o'), 0644);
        Logged ran;
        SYS_spawn_options o;
        o.logfile = log.c_str();
        ASSERT_EQ(launcher.launch({"probe", "write", "1", "abc", "2", "X"}, &o, &ran.result), 0);
        EXPECT_EQ(read_file(log), "abcX");
        std::string fresh = dir.file("fresh");
        o.logfile = fresh.c_str();
        ASSERT_EQ(launcher.launch({"probe", "exit", "0"}, &o, &ran.result), 0);
        struct stat st;
        ASSERT_EQ(stat(fresh.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    for (const char* path : {"/dev/stdout", "/dev/fd/1"}) {
        SCOPED_TRACE(path);
        FdCapture out(1);
        SYS_spawn_options o;
        o.logfile = path;
        SYS_spawn_result r;
        ASSERT_EQ(launcher.launch({"probe", "write", "1", "abc", "2", "X"}, &o, &r), 0) << r.message;
        EXPECT_EQ(out.text(), "abcX");
    }
    struct Row {
        std::string path;
        int error;
    } rows[] = {
        {dir.file("missing/log"), ENOENT},
        {dir.file("fifo"), ENXIO},  // no reader: refused at once instead of blocking the launch
        {dir.path(), EISDIR},
    };
    ASSERT_EQ(mkfifo(rows[1].path.c_str(), 0600), 0);
    int fds = count_open_fds();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        SYS_spawn_options o;
        o.logfile = row.path.c_str();
        SYS_spawn_result r;
        StderrCapture err;
        EXPECT_EQ(launcher.launch({"probe", "exit", "0"}, &o, &r), -1);
        std::string message =
            start_message(name, "probe", "cannot open log file '" + row.path + "': " + std::strerror(row.error));
        EXPECT_EQ(err.text(), message);
        EXPECT_EQ(r.message, message);
        EXPECT_EQ(r.error, row.error);
    }
    EXPECT_EQ(count_open_fds(), fds);
    EXPECT_TRUE(children_of_self().empty());
}

// A log on a pipe, as /dev/stdout or /proc/self/fd/N, whose reader starts
// only once the pipe is full: the child's writes wait for the reader as usual,
// so far more than a pipe buffer arrives whole and the child exits 0.
TEST_P(BothOpts, LogOnAPipeWithALateReader) {
    const OptsLauncher& launcher = GetParam();
    constexpr size_t kBytes = 1000000;
    for (bool as_stdout : {true, false}) {
        Pipe pipe(O_CLOEXEC);
        const std::string path = as_stdout ? "/dev/stdout" : "/proc/self/fd/" + std::to_string(pipe.fd[1]);
        SCOPED_TRACE(path);
        SYS_spawn_options o;
        o.logfile = path.c_str();
        o.no_wait = 1;
        SYS_spawn_result r;
        int saved_stdout = dup(1);
        if (as_stdout) dup2(pipe.fd[1], 1);
        int rc = launcher.launch({"probe", "spew", std::to_string(kBytes)}, &o, &r);
        dup2(saved_stdout, 1);
        close(saved_stdout);
        pipe.close_end(1);
        ASSERT_EQ(rc, 0) << r.message;
        const int capacity = fcntl(pipe.fd[0], F_GETPIPE_SZ);
        int queued = 0;
        for (int waited = 0; waited < 5000 && queued < capacity; waited += 10) {
            usleep(10000);
            ioctl(pipe.fd[0], FIONREAD, &queued);
        }
        usleep(200000);  // time for a write that would not wait to fail
        std::string got = read_all(pipe.fd[0]);
        ASSERT_EQ(SYS_wait_process(r.pid, 0, 0, &r), 0) << r.message;
        EXPECT_EQ(got.size(), kBytes);
        EXPECT_EQ(r.exited, 1);
        EXPECT_EQ(r.exit_status, 0);
    }
}

// A caller with its standard streams closed gets the log on a low number,
// which the placements on 1 and 2 would replace: it is moved above them first.
TEST_P(BothOpts, LogFileWithTheCallersStreamsClosed) {
    const OptsLauncher& launcher = GetParam();
    ScratchDir dir;
    std::string log = dir.file("log");
    std::string seen = run_in_own_process([&](CaseReport& report) {
        for (int fd : {0, 1, 2}) close(fd);
        SYS_spawn_options o;
        o.logfile = log.c_str();
        o.null_stdin = 1;  // fd 0 is placed first: a log left there would be replaced
        o.quiet = 1;
        SYS_spawn_result r;
        int rc = launcher.launch({"probe", "write", "1", "abc", "2", "X"}, &o, &r);
        report.check(rc == 0, std::string("rc ") + std::to_string(rc) + ": " + r.message);
        report.check(read_file(log) == "abcX", "log holds '" + read_file(log) + "'");
        report.check(fcntl(0, F_GETFD) < 0 && fcntl(1, F_GETFD) < 0, "the caller's streams were left open");
    });
    EXPECT_EQ(seen, "");
}

// A text that cannot be split, or a directory that cannot be used, leaves the log as it was.
TEST(Opts, RefusedLaunchLeavesTheLogAlone) {
    ScratchDir dir;
    std::string log = dir.file("log");
    std::string missing = dir.file("missing");
    const std::string long_text = "probe args " + std::string(1100, 'y');
    struct Row {
        const char* what;
        const char* text;
        const char* workdir;
    } rows[] = {
        {"unclosed reference", "probe args SUB[X", nullptr},
        {"too long", long_text.c_str(), nullptr},
        {"missing directory", "probe exit 0", missing.c_str()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        write_file(log, "earlier run\n");
        SYS_spawn_options o;
        o.logfile = log.c_str();
        o.workdir = row.workdir;
        o.quiet = 1;
        EXPECT_EQ(SYS_spawn_process_opts(row.text, &o, nullptr), -1);
        EXPECT_EQ(read_file(log), "earlier run\n");
    }
}

// Restores the process's working directory.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir) : saved_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        ok_ = chdir(dir.c_str()) == 0;
    }
    ~ScopedCwd() {
        if (fchdir(saved_) != 0) std::perror("fchdir");
        close(saved_);
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;
    bool ok() const { return ok_; }

private:
    int saved_;
    bool ok_;
};

std::string real_path(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    std::string out = resolved ? resolved : "";
    std::free(resolved);
    return out;
}

// As after `cd DIR`: a program word with a slash and a relative PATH entry
// are found from the working directory; the log file from the caller's.
TEST_P(BothOpts, WorkdirPlacesTheChildButNotTheLog) {
    const OptsLauncher& launcher = GetParam();
    ScratchDir work, caller;
    ASSERT_EQ(mkdir(work.file("bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink(SYSSPAWN_PROBE_DIR "/probe", work.file("bin/probe-in-bin").c_str()), 0);
    ScopedCwd cwd(caller.path());
    ASSERT_TRUE(cwd.ok());
    ScopedEnv path("PATH", std::string("bin:") + getenv("PATH"));
    for (const char* program : {"./bin/probe-in-bin", "bin/probe-in-bin", "probe-in-bin"}) {
        SCOPED_TRACE(program);
        unlink(caller.file("out.log").c_str());
        SYS_spawn_options o;
        o.workdir = work.path().c_str();
        o.logfile = "out.log";
        SYS_spawn_result r;
        ASSERT_EQ(launcher.launch({program, "cwd"}, &o, &r), 0) << r.message;
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(read_file(caller.file("out.log")), real_path(work.path()) + "\n");
        EXPECT_NE(access(work.file("out.log").c_str(), F_OK), 0);
    }
    SYS_spawn_options relative;
    relative.workdir = "..";
    Logged up = run_logged(launcher, {"probe", "cwd"}, relative);
    ASSERT_EQ(up.rc, 0) << up.result.message;
    EXPECT_EQ(up.out, real_path("..") + "\n");
}

// Each reason has its own message naming the directory, checked before any
// start, so it never reads as a missing program.
TEST_P(BothOpts, UnusableWorkdirIsToldApart) {
    const OptsLauncher& launcher = GetParam();
    const std::string name = launcher.name;
    ScratchDir dir;
    write_file(dir.file("file"), "x");
    struct Row {
        std::string workdir;
        int error;
    } rows[] = {
        {dir.file("missing"), ENOENT},
        {dir.file("file"), ENOTDIR},
        {dir.file("file/below"), ENOTDIR},
        {"", ENOENT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.workdir);
        SYS_spawn_options o;
        o.workdir = row.workdir.c_str();
        SYS_spawn_result r;
        StderrCapture err;
        EXPECT_EQ(launcher.launch({"probe", "exit", "0"}, &o, &r), -1);
        std::string message = start_message(name, "probe", "cannot use working directory '" + row.workdir +
                                                               "': " + std::strerror(row.error));
        EXPECT_EQ(err.text(), message);
        EXPECT_EQ(r.message, message);
        EXPECT_EQ(r.error, row.error);
        EXPECT_TRUE(children_of_self().empty());
    }
}

// Root may search any directory, so the case runs as nobody in a process of its own.
TEST_P(BothOpts, UnsearchableWorkdirIsRefused) {
    const OptsLauncher& launcher = GetParam();
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string locked = dir.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    ASSERT_EQ(chmod(locked.c_str(), 0644), 0);  // readable, not searchable
    const std::string name = launcher.name;
    std::string seen = run_in_own_process([&](CaseReport& report) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            report.check(false, std::string("cannot become nobody: ") + std::strerror(errno));
            return;
        }
        SYS_spawn_options o;
        o.workdir = locked.c_str();
        o.quiet = 1;
        SYS_spawn_result r;
        int rc = launcher.launch({"probe", "exit", "0"}, &o, &r);
        std::string message =
            start_message(name, "probe", "cannot use working directory '" + locked + "': " + std::strerror(EACCES));
        report.check(rc == -1, "rc " + std::to_string(rc));
        report.check(r.message == message, std::string("message: ") + r.message);
        report.check(r.error == EACCES, "error " + std::to_string(r.error));
    });
    EXPECT_EQ(seen, "");
}

// Raises the soft descriptor limit as far as it may go, and puts it back.
class ScopedFdLimit {
public:
    explicit ScopedFdLimit(rlim_t want) {
        getrlimit(RLIMIT_NOFILE, &old_);
        rlimit raised{want, want};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
        int err = errno;
        raised = {old_.rlim_max, old_.rlim_max};
        setrlimit(RLIMIT_NOFILE, &raised);
        std::printf("[descriptors] RLIMIT_NOFILE %llu refused (%s): the hard limit %llu instead\n",
                    static_cast<unsigned long long>(want), std::strerror(err),
                    static_cast<unsigned long long>(old_.rlim_max));
    }
    ~ScopedFdLimit() { setrlimit(RLIMIT_NOFILE, &old_); }
    ScopedFdLimit(const ScopedFdLimit&) = delete;
    ScopedFdLimit& operator=(const ScopedFdLimit&) = delete;

private:
    rlimit old_;
};

// Descriptors the caller left inheritable, at 5 and 1,000 under a limit of
// 1,048,576: without the setting the child holds 0, 1 and 2 and those, and no
// descriptor of the library's own (its copy of the log); with it 0, 1 and 2
// only, wherever those come from. The caller's own descriptors stay as they were.
TEST_P(BothOpts, CloseOtherFdsLeavesOnlyTheStandardStreams) {
    const OptsLauncher& launcher = GetParam();
    ScopedFdLimit limit(1048576);
    int null = open("/dev/null", O_RDONLY);
    ASSERT_EQ(dup2(null, 5), 5);
    ASSERT_EQ(dup2(null, 1000), 1000);
    close(null);
    Pipe in, err;
    const FdSnapshot before = fd_snapshot();
    struct Row {
        const char* what;
        bool close_other_fds;
        bool pipes;
    } rows[] = {
        {"inherited without the setting", false, false},
        {"closed", true, false},
        {"closed, with pipes on 0 and 2", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SYS_spawn_options o;
        o.close_other_fds = row.close_other_fds;
        if (row.pipes) {
            o.pipe_in = in.fd;
            o.pipe_err = err.fd;
        }
        Logged ran = run_logged(launcher, {"probe", "fds"}, o);
        ASSERT_EQ(ran.rc, 0) << ran.result.message;
        std::vector<int> numbers;
        for (const ChildFd& f : parse_fds(ran.out)) numbers.push_back(f.fd);
        std::sort(numbers.begin(), numbers.end());
        if (!row.close_other_fds) {
            std::vector<int> inheritable = {0, 1, 2};
            for (const auto& [fd, id] : before)
                if (fd > 2 && id.fd_flags == 0) inheritable.push_back(fd);
            EXPECT_EQ(numbers, inheritable) << ran.out;
            continue;
        }
        EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2})) << ran.out;
        if (row.pipes) {
            EXPECT_EQ(find_fd(parse_fds(ran.out), 0)->target, fd_target(in.fd[0]));
            EXPECT_EQ(find_fd(parse_fds(ran.out), 2)->target, fd_target(err.fd[1]));
        }
    }
    EXPECT_TRUE(fd_snapshot() == before) << describe(fd_snapshot()) << "\nwas\n" << describe(before);
    close(5);
    close(1000);
}

// What a status text says of the masks, as "SigBlk SigIgn" in hex.
struct Masks {
    uint64_t blocked = 0;
    uint64_t ignored = 0;
};

// Signals 1 to 31 only: posix_spawn's helper leaves glibc's own two internal
// signals ignored in every child, whatever the caller's settings.
Masks masks_of(const std::string& status) {
    const uint64_t standard = (uint64_t{1} << 31) - 1;
    return {status_mask(status, "SigBlk:") & standard, status_mask(status, "SigIgn:") & standard};
}

// A caller that blocks SIGTERM and ignores SIGPIPE and SIGCHLD, as servers
// do: the child starts with an empty mask and those at their defaults, or
// with `inherit_signals` keeps the caller's.
TEST_P(BothOpts, ChildStartsWithCleanSignals) {
    const OptsLauncher& launcher = GetParam();
    ScopedDisposition pipe(SIGPIPE, SIG_IGN);
    ScopedDisposition xfsz(SIGXFSZ, SIG_IGN);
    ScopedDisposition hup(SIGHUP, SIG_IGN);
    ScopedBlock block({SIGTERM, SIGUSR1});
    // With SIGCHLD ignored the system reaps the child, so the launch does not wait.
    ScopedDisposition chld(SIGCHLD, SIG_IGN);
    const Masks caller = masks_of(read_file("/proc/thread-self/status"));
    ASSERT_TRUE(caller.blocked & signal_bit(SIGTERM));
    ASSERT_TRUE(caller.ignored & signal_bit(SIGPIPE));
    const uint64_t reset = signal_bit(SIGPIPE) | signal_bit(SIGXFSZ) | signal_bit(SIGCHLD);
    for (int inherit : {0, 1}) {
        SCOPED_TRACE(inherit ? "inherit_signals" : "default");
        Pipe out(O_CLOEXEC);
        SYS_spawn_options o;
        o.inherit_signals = inherit;
        o.pipe_out = out.fd;
        o.no_wait = 1;
        SYS_spawn_result r;
        ASSERT_EQ(launcher.launch({"probe", "sigs"}, &o, &r), 0) << r.message;
        out.close_end(1);
        const Masks child = masks_of(read_all(out.fd[0]));
        EXPECT_EQ(child.blocked, inherit ? caller.blocked : 0) << std::hex << child.blocked;
        EXPECT_EQ(child.ignored, inherit ? caller.ignored : caller.ignored & ~reset) << std::hex << child.ignored;
    }
}

TEST_P(BothOpts, NewProcessGroupIsLedByTheChild) {
    for (int group : {0, 1}) {
        SCOPED_TRACE(group);
        SYS_spawn_options o;
        o.new_process_group = group;
        Logged ran = run_logged(GetParam(), {"probe", "pgrp"}, o);
        ASSERT_EQ(ran.rc, 0) << ran.result.message;
        long pid = 0, pgid = 0;
        ASSERT_EQ(std::sscanf(ran.out.c_str(), "%ld %ld", &pid, &pgid), 2) << ran.out;
        EXPECT_EQ(pid, ran.result.pid);
        EXPECT_EQ(pgid, group ? pid : static_cast<long>(getpgrp()));
    }
}

INSTANTIATE_TEST_SUITE_P(Opts, BothOpts, ::testing::ValuesIn(opts_launchers),
                         [](const ::testing::TestParamInfo<OptsLauncher>& info) {
                             return std::string(info.param.text ? "Text" : "Argv");
                         });

}  // namespace
