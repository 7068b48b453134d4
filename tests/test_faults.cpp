// SPDX-License-Identifier: MIT
// Launches that go wrong: each gives its message and -1 (or its documented
// status), leaves no descriptor, heap block or child behind, and the process
// can launch again. Then the streams' pipe ends and log at any numbers,
// the caller's closed standard streams included.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <array>
#include <functional>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/fault_shim.h"
#include "support/fixtures.h"
#include "support/launch_support.h"
#include "support/reliability.h"
#include "sysspawn.h"

using namespace testing_support;

namespace {

std::string start_failed(const char* procName, int err) {
    return "\nWARNING: child EXEC failed\n" + std::string(procName) + ": posix_spawnp error=" + std::to_string(err) +
           "\n";
}

class Faults : public ::testing::TestWithParam<Launcher> {};

TEST_P(Faults, FailedStartsLeakNothingAndTheNextLaunchWorks) {
    const Launcher& launcher = GetParam();
    ScratchDir dir;
    std::string not_executable = dir.file("not-executable");
    write_file(not_executable, "exit 0\n", 0644);
    // A shell would run this and leave the marker; posix_spawnp (glibc 2.15
    // and later) refuses it with ENOEXEC instead.
    std::string marker = dir.file("marker");
    std::string no_hash_bang = dir.file("sysspawn-no-hash-bang");
    write_file(no_hash_bang, "touch " + marker + "\n", 0755);
    std::string old_path = getenv("PATH");
    ScopedEnv path("PATH", dir.path() + ":" + old_path);

    struct Row {
        const char* what;
        std::string command;
        std::string logfile;  // empty: none
        int error;  // 0: started after all, and the child exits 127 (see spawn_error)
    };
    const std::string missing_dir_log = dir.file("no-such-dir/log");
    const std::string proc_log = "/proc/sysspawn-test.log";  // nobody, root included, creates files there
    const Row rows[] = {
        {"missing program", "no-such-program-sysspawn", "", spawn_error({"no-such-program-sysspawn"})},
        {"a directory", dir.path(), "", spawn_error({dir.path()})},
        {"no execute permission", not_executable, "", spawn_error({not_executable})},
        {"script without #!", no_hash_bang + " x", "", spawn_error({no_hash_bang})},
        {"script without #! found on PATH", "sysspawn-no-hash-bang x", "", spawn_error({"sysspawn-no-hash-bang"})},
        {"empty name", " probe exit 0", "", spawn_error({""})},
        {"log file in a missing directory", "probe exit 0", missing_dir_log,
         spawn_error({"probe"}, missing_dir_log.c_str())},
        {"log path is a directory", "probe exit 0", dir.path(), spawn_error({"probe"}, dir.path().c_str())},
        {"log path that cannot be created", "probe exit 0", proc_log, spawn_error({"probe"}, proc_log.c_str())},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const char* log = row.logfile.empty() ? nullptr : row.logfile.c_str();
        std::string expected = row.error != 0 ? start_failed(launcher.procName, row.error) : "";
        for (int round = 0; round < 2; ++round) {  // the first one warms up the library's buffer
            SCOPED_TRACE(round);
            StderrCapture err;
            FdSnapshot fds = fd_snapshot();
            long long heap = heap_in_use();
            int status = -12345;
            int rc = launcher.launch(row.command.c_str(), log, &status);
            long long heap_after = heap_in_use();
            EXPECT_EQ(rc, row.error != 0 ? -1 : 0);
            EXPECT_EQ(err.text(), expected);
            EXPECT_EQ(status, row.error != 0 ? -12345 : 127);
            EXPECT_TRUE(children_of_self().empty());
            EXPECT_TRUE(fd_snapshot() == fds);
            EXPECT_TRUE(round == 0 || heap_after == heap) << heap_after - heap << " bytes";
        }
        int status = -1;
        EXPECT_EQ(launcher.launch("probe exit 7", nullptr, &status), 0);
        EXPECT_EQ(status, 7);
    }
    struct stat st;
    EXPECT_NE(stat(marker.c_str(), &st), 0) << "a shell ran the script";
}

INSTANTIATE_TEST_SUITE_P(Launch, Faults,
                         ::testing::Values(blocking_launcher, non_blocking_launcher, non_blocking_pid_launcher),
                         [](const auto& info) { return info.param.name; });

// Lowers the soft descriptor limit to just above what is open and takes every
// free number below it, with descriptors that children inherit unless
// `fd_flags` is O_CLOEXEC; undone at the end.
class DescriptorsUsedUp {
public:
    explicit DescriptorsUsedUp(int fd_flags = O_CLOEXEC) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(fd_snapshot().rbegin()->first + 8);
        setrlimit(RLIMIT_NOFILE, &low);
        fillers_.reserve(low.rlim_cur);
        for (;;) {
            int fd = open("/dev/null", O_RDONLY | fd_flags);
            if (fd < 0) {
                error_ = errno;
                break;
            }
            fillers_.push_back(fd);
        }
    }
    ~DescriptorsUsedUp() {
        release_all();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

    int error() const { return error_; }  // what the next open meets: EMFILE
    void release_one() {
        close(fillers_.back());
        fillers_.pop_back();
    }
    void release_all() {
        while (!fillers_.empty()) release_one();
    }

private:
    rlimit saved_;
    std::vector<int> fillers_;
    int error_ = 0;
};

// A launch needs no descriptor of the caller's own: with none free it works
// as usual, the log file included (the child closes its fd 1 before opening
// the file). A child that inherits a full table starts, but the dynamic
// loader cannot open the C library, so it ends with 127 and says so.
TEST(DescriptorsExhausted, LaunchesWithNoDescriptorFree) {
    ScratchDir dir;
    std::string log = dir.file("log");
    write_file(log, "");
    FdSnapshot fds = fd_snapshot();
    for (int fd_flags : {O_CLOEXEC, 0}) {
        // valgrind lowers only its own view of the limit: its children get free numbers either way.
        bool child_table_full = fd_flags == 0 && !running_under_valgrind();
        SCOPED_TRACE(child_table_full ? "children inherit a full table" : "children get free numbers");
        StderrCapture err;
        int reader = open(log.c_str(), O_RDONLY | fd_flags);  // each launch truncates the same file
        DescriptorsUsedUp used_up(fd_flags);
        ASSERT_EQ(used_up.error(), EMFILE);
        for (const Launcher& launcher : {blocking_launcher, non_blocking_launcher}) {
            SCOPED_TRACE(launcher.procName);
            int status = -1;
            EXPECT_EQ(launcher.launch("probe exit 3", nullptr, &status), 0);
            EXPECT_EQ(status, child_table_full ? 127 : 3);
            EXPECT_EQ(launcher.launch("probe write 1 abc 2 X", log.c_str(), &status), 0);
            EXPECT_EQ(status, child_table_full ? 127 : 0);
            char logged[512] = {};
            ASSERT_GE(pread(reader, logged, sizeof logged - 1, 0), 0);
            if (child_table_full)
                EXPECT_NE(std::strstr(logged, "error while loading shared libraries"), nullptr) << logged;
            else
                EXPECT_STREQ(logged, "abcX");
        }
        used_up.release_all();
        close(reader);
        EXPECT_TRUE(children_of_self().empty());
    }
    EXPECT_TRUE(fd_snapshot() == fds) << describe(fds) << "-> " << describe(fd_snapshot());
    int status = -1;
    EXPECT_EQ(SYS_spawn_process("probe write 1 kept", log.c_str(), &status), 0);
    EXPECT_EQ(read_file(log), "kept");
}

// pipe_out's write end at 0 must be copied above 2 before pipe_in's read end
// takes 0 in the child; with no number free for the copy the launch fails
// cleanly, and one free number is enough.
TEST(DescriptorsExhausted, TemporaryPipeCopyCannotBeMade) {
    std::string report = run_in_own_process([](CaseReport& r) {
        ScratchDir dir;
        std::string err_path = dir.file("stderr");
        int err_fd = open(err_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        dup2(err_fd, 2);
        close(err_fd);
        int in[2], out[2];
        if (!r.check(pipe(in) == 0 && pipe(out) == 0, "pipe failed")) return;
        dup2(out[1], 0);
        close(out[1]);
        out[1] = 0;

        DescriptorsUsedUp used_up;
        FdSnapshot before = fd_snapshot();
        int rc = SYS_spawn_process_non_block("probe fds", nullptr, in, out);
        r.check(rc == -1, "rc " + std::to_string(rc) + " with no descriptor free");
        r.check(fd_snapshot() == before, "caller's descriptors changed: " + describe(before) + "-> " +
                                             describe(fd_snapshot()));
        r.check(waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD, "a child was started");  // /proc needs an fd
        std::string expected = "SYS_spawn_process_non_block: ERROR: fcntl F_DUPFD_CLOEXEC error=" +
                               std::to_string(used_up.error()) + "\n";
        char message[256] = {};
        r.check(pread(2, message, sizeof message - 1, 0) >= 0 && message == expected,
                "message: " + std::string(message));

        used_up.release_one();
        PipePlacement placement(in, out);
        rc = SYS_spawn_process_non_block("probe fds", nullptr, in, out);
        if (!r.check(rc == 0, "rc " + std::to_string(rc) + " with one descriptor free")) return;
        close(0);  // our copy of pipe_out's write end
        std::vector<ChildFd> fds = parse_fds(read_all(out[0]));
        reap_children();
        r.check(placement.faults(fds).empty(), "child's descriptors: " + placement.faults(fds));
    });
    EXPECT_EQ(report, "");
}

// Far more than a pipe buffer each way, with the caller reading and writing
// at once as a real caller must.
TEST(LargeTransfers, ThroughThePipes) {
    std::string random(8u << 20, '\0');
    unsigned x = 12345;
    for (char& c : random) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    struct Row {
        const char* command;
        bool feed;
        std::string input;
    };
    const Row rows[] = {
        {"probe spew 8388608", false, ""},  // writes while the caller only reads
        {"probe cat", true, random},
        {"probe count", true, std::string(16u << 20, 'x')},  // reads all of stdin, then exits
    };
    FdSnapshot fds = fd_snapshot();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        Pipe in, out;
        ASSERT_EQ(SYS_spawn_process_non_block(row.command, nullptr, row.feed ? in.fd : nullptr, out.fd), 0);
        in.close_end(0);
        out.close_end(1);
        bool ok = false;
        std::string output = exchange(row.feed ? in.fd[1] : -1, out.fd[0], row.input, &ok);
        if (row.feed) in.fd[1] = -1;  // exchange closed it
        EXPECT_TRUE(ok);
        int w_status = 0;
        EXPECT_GT(waitpid(-1, &w_status, 0), 0);
        EXPECT_TRUE(WIFEXITED(w_status) && WEXITSTATUS(w_status) == 0) << w_status;
        if (row.command == std::string("probe spew 8388608")) {
            EXPECT_EQ(output.size(), 8u << 20);
            EXPECT_EQ(output.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
        } else if (row.command == std::string("probe cat")) {
            EXPECT_TRUE(output == row.input) << output.size() << " bytes back of " << row.input.size();
        } else {
            EXPECT_EQ(output, std::to_string(row.input.size()) + "\n");
        }
    }
    EXPECT_TRUE(fd_snapshot() == fds) << describe(fds) << "-> " << describe(fd_snapshot());
}

// A failed start does not wait: another child that runs on is still running
// afterwards, and a started program's launch comes back once that program
// has ended, not once every child has.
TEST(NoZombies, FailedStartStillReturnsAtOnce) {
    ASSERT_EQ(SYS_no_zombies(), 0);
    ScratchDir dir;
    std::string pidfile = dir.file("pid");
    std::string sleeper = "probe pidfile " + pidfile + " sleep 20000";
    ASSERT_EQ(SYS_spawn_process_non_block(sleeper.c_str(), nullptr, nullptr, nullptr), 0);
    std::string pid_text;
    for (int i = 0; i < 500 && pid_text.find('\n') == std::string::npos; ++i) {
        usleep(10000);
        pid_text = read_file(pidfile);
    }
    pid_t other = static_cast<pid_t>(std::atol(pid_text.c_str()));
    ASSERT_GT(other, 0);

    // Where posix_spawnp starts it anyway (see spawn_error), the child exits 127: the
    // blocking launch's wait for it fails as for any other, and neither waits for the sleeper.
    const int error = spawn_error({"no-such-program-sysspawn"});
    const std::string wait_failed =
        "SYS_spawn_process ERROR: Failed to wait: " + std::string(std::strerror(ECHILD)) + "\n";
    for (bool blocking : {true, false}) {
        const char* procName = blocking ? "SYS_spawn_process" : "SYS_spawn_process_non_block";
        SCOPED_TRACE(procName);
        StderrCapture err;
        int status = -12345;
        // Not Launcher::launch: its wait for any child would wait for the sleeper.
        int rc = blocking ? SYS_spawn_process("no-such-program-sysspawn", nullptr, &status)
                          : SYS_spawn_process_non_block("no-such-program-sysspawn", nullptr, nullptr, nullptr);
        EXPECT_EQ(rc, (error != 0 || blocking) ? -1 : 0);
        EXPECT_EQ(err.text(), error != 0 ? start_failed(procName, error) : blocking ? wait_failed : "");
        EXPECT_EQ(status, -12345);
        EXPECT_EQ(kill(other, 0), 0) << "the launch waited for the other child";
    }
    {
        StderrCapture err;
        EXPECT_EQ(SYS_spawn_process("probe exit 3", nullptr, nullptr), -1);
        EXPECT_EQ(err.text(), wait_failed);
        EXPECT_EQ(kill(other, 0), 0) << "the launch waited for the other child";
    }
    kill(other, SIGKILL);
    EXPECT_TRUE(no_children_within(5000)) << "the killed child was left as a zombie";
}

// What takes the child's fds 0, 1 and 2 in one group of the placement table.
struct Streams {
    enum In { in_inherited, in_pipe, in_null } in;
    enum Out { out_inherited, out_pipe, out_log } out;
    bool err_pipe;
    // SYS_spawn_process_non_block takes these too: pipe_in and pipe_out only.
    bool old_launcher_takes() const { return in != in_null && out != out_log && !err_pipe; }
};

std::string name_of(const Streams& s) {
    std::string name = s.in == Streams::in_pipe ? "PipeIn" : s.in == Streams::in_null ? "NullStdin" : "";
    for (const char* part : {s.out == Streams::out_pipe ? "PipeOut" : s.out == Streams::out_log ? "Log" : "",
                             s.err_pipe ? "PipeErr" : ""})
        if (*part) name += (name.empty() ? "" : "_") + std::string(part);
    return name.empty() ? "Inherited" : name;
}

void PrintTo(const Streams& s, std::ostream* os) { *os << name_of(s); }

std::vector<Streams> every_streams() {
    std::vector<Streams> all;
    for (auto in : {Streams::in_inherited, Streams::in_pipe, Streams::in_null})
        for (auto out : {Streams::out_inherited, Streams::out_pipe, Streams::out_log})
            for (bool err : {false, true}) all.push_back({in, out, err});
    return all;
}

// The caller's descriptors that a placement puts on a number: the pipes' ends
// and the log the library opens.
enum End { in_read, in_write, out_read, out_write, err_read, err_write, log_end, kEnds };
constexpr int kAbove = 3;  // where pipe2 or the library's open put it, above 2
using Placement = std::array<int, kEnds>;

// Every way to put the ends of `s` on 0, 1, 2 or above, no two on one number.
std::vector<Placement> every_placement(const Streams& s) {
    std::vector<End> ends;
    if (s.in == Streams::in_pipe) ends.insert(ends.end(), {in_read, in_write});
    if (s.out == Streams::out_pipe) ends.insert(ends.end(), {out_read, out_write});
    if (s.out == Streams::out_log) ends.push_back(log_end);
    if (s.err_pipe) ends.insert(ends.end(), {err_read, err_write});
    std::vector<Placement> all;
    for (int code = 0; code < 1 << (2 * ends.size()); ++code) {
        Placement at;
        at.fill(kAbove);
        int taken = 0;
        bool clash = false;
        for (size_t i = 0; i < ends.size(); ++i) {
            int fd = (code >> (2 * i)) & 3;
            at[ends[i]] = fd;
            if (fd < kAbove) {
                clash = clash || (taken & (1 << fd));
                taken |= 1 << fd;
            }
        }
        if (!clash) all.push_back(at);
    }
    return all;
}

// One row: the streams, where each end is, how the pipes were made, and the launcher.
struct PlacementCase {
    Streams streams;
    Placement at;
    int flags;  // the pipes': 0 or O_CLOEXEC
    bool old_launcher;
};

// The caller's pipes and the paths of one case.
struct CaseFds {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    std::string log, listing;
    int* end(End e) { return e < out_read ? &in[e - in_read] : e < err_read ? &out[e - out_read] : &err[e - err_read]; }
};

std::string describe_case(const PlacementCase& c, const CaseFds& fds) {
    const Streams& s = c.streams;
    std::string text = name_of(s) + ":";
    auto pair = [](const char* name, const int p[2]) {
        return std::string(" ") + name + " {" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "}";
    };
    if (s.in == Streams::in_pipe) text += pair("pipe_in", fds.in);
    if (s.out == Streams::out_pipe) text += pair("pipe_out", fds.out);
    if (s.err_pipe) text += pair("pipe_err", fds.err);
    if (s.out == Streams::out_log)
        text += " log " + (c.at[log_end] < kAbove ? "on " + std::to_string(c.at[log_end]) : std::string("above 2"));
    return text + (c.flags ? ", close-on-exec" : ", plain") +
           (c.old_launcher ? ", SYS_spawn_process_non_block" : ", SYS_spawn_argv_opts") + "\n";
}

// What the child must hold, as `probe fds` lists it: fds 0 to 2 from the
// streams asked for, the caller's other inheritable descriptors at their
// numbers, and nothing else: no other end of a pipe it was given, no copy of
// the library's (a log, or a pipe end moved out of the way).
std::string expected_listing(const Streams& s, const CaseFds& fds) {
    std::map<int, std::string> lines;
    for (const auto& [fd, id] : fd_snapshot())
        if (id.fd_flags == 0) lines[fd] = fd_line(fd);
    if (s.in == Streams::in_pipe) lines.erase(fds.in[1]);
    if (s.out == Streams::out_pipe) lines.erase(fds.out[0]);
    if (s.err_pipe) lines.erase(fds.err[0]);
    if (s.in == Streams::in_pipe) lines[0] = "0 " + fd_target(fds.in[0]) + " r\n";
    if (s.in == Streams::in_null) lines[0] = "0 /dev/null r\n";
    if (s.out == Streams::out_pipe) lines[1] = "1 " + fd_target(fds.out[1]) + " w\n";
    if (s.out == Streams::out_log) lines[1] = "1 " + fds.log + " w\n";
    if (s.err_pipe) lines[2] = "2 " + fd_target(fds.err[1]) + " w\n";
    else if (s.out == Streams::out_log) lines[2] = "2 " + fds.log + " w\n";
    std::string text;
    for (const auto& [fd, line] : lines) text += line;
    return text;
}

std::string sorted_listing(const std::string& listing) {
    std::map<int, std::string> lines;
    for (const ChildFd& f : parse_fds(listing))
        lines[f.fd] = std::to_string(f.fd) + " " + f.target + " " + f.access + "\n";
    std::string text;
    for (const auto& [fd, line] : lines) text += line;
    return text;
}

// Runs one case in this (forked) process: the caller's standard streams on
// /dev/null, each end moved onto its number as closed standard streams or a
// caller's dup2 would put it there, and the log's number left closed, so that
// the library's open takes it. Gives what went wrong.
std::string run_case(const PlacementCase& c, CaseFds& fds) {
    const Streams& s = c.streams;
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    if (null > 2) close(null);
    const bool given[3] = {s.in == Streams::in_pipe, s.out == Streams::out_pipe, s.err_pipe};
    int* pipes[3] = {fds.in, fds.out, fds.err};
    auto close_pipes = [&] {
        for (int* p : pipes)
            for (int end = 0; end < 2; ++end) {
                if (p[end] >= 0) close(p[end]);
                p[end] = -1;
            }
    };
    for (int p = 0; p < 3; ++p)
        if (given[p] && pipe2(pipes[p], c.flags) != 0) {
            close_pipes();
            return "pipe2 failed\n";
        }
    for (int e = in_read; e < log_end; ++e) {
        int* fd = fds.end(static_cast<End>(e));
        if (*fd < 0 || c.at[e] == kAbove) continue;
        dup3(*fd, c.at[e], c.flags);
        close(*fd);
        *fd = c.at[e];
    }
    if (s.out == Streams::out_log && c.at[log_end] < kAbove) close(c.at[log_end]);

    const std::string expected = expected_listing(s, fds);
    unlink(fds.listing.c_str());  // a child that writes none leaves no earlier case's
    const FdSnapshot before = fd_snapshot();
    int rc;
    bool ended_well = false;
    if (c.old_launcher) {
        std::string command = "probe fdsfile " + fds.listing;
        rc = SYS_spawn_process_non_block(command.c_str(), nullptr, given[0] ? fds.in : nullptr,
                                         given[1] ? fds.out : nullptr);
        int w_status = 0;
        ended_well = rc == 0 && waitpid(-1, &w_status, 0) > 0 && WIFEXITED(w_status) && WEXITSTATUS(w_status) == 0;
    } else {
        SYS_spawn_options o;
        o.pipe_in = given[0] ? fds.in : nullptr;
        o.pipe_out = given[1] ? fds.out : nullptr;
        o.pipe_err = given[2] ? fds.err : nullptr;
        o.logfile = s.out == Streams::out_log ? fds.log.c_str() : nullptr;
        o.null_stdin = s.in == Streams::in_null;
        o.quiet = 1;
        SYS_spawn_result r;
        const char* argv[] = {"probe", "fdsfile", fds.listing.c_str(), nullptr};
        rc = SYS_spawn_argv_opts(argv, &o, &r);
        ended_well = rc == 0 && r.exited && r.exit_status == 0;
    }
    const FdSnapshot after = fd_snapshot();

    std::string faults;
    if (!(after == before))
        faults += "caller's descriptors changed: " + describe(before) + "-> " + describe(after) + "\n";
    if (!ended_well) faults += "rc " + std::to_string(rc) + ", or the child did not exit 0\n";
    std::string got = sorted_listing(read_file(fds.listing));
    if (got != expected) faults += "the child holds\n" + got + "instead of\n" + expected;
    std::string text = faults.empty() ? "" : describe_case(c, fds) + faults;
    close_pipes();
    return text;
}

class StdioPlacement : public ::testing::TestWithParam<Streams> {};

// Every placement of the streams' pipe ends and the log on the caller's fds
// 0 to 2 or above them, with plain and close-on-exec pipes, through the 1.2
// launcher and, for pipe_in and pipe_out, the 1.x one: the child gets each
// stream on its number and holds nothing else it should not.
TEST_P(StdioPlacement, ChildHoldsExactlyItsStreams) {
    const Streams s = GetParam();
    ScratchDir dir;
    std::string report = run_in_own_process([&](CaseReport& r) {
        CaseFds fds;
        fds.log = dir.file("log");
        fds.listing = dir.file("fds");
        int failed = 0;
        for (const Placement& at : every_placement(s))
            for (int flags : {0, O_CLOEXEC})
                for (bool old_launcher : {false, true}) {
                    if (old_launcher && !s.old_launcher_takes()) continue;
                    std::string faults = run_case({s, at, flags, old_launcher}, fds);
                    if (!faults.empty() && ++failed <= 3) r.check(false, faults);  // a few tell enough
                }
        r.check(failed <= 3, std::to_string(failed) + " cases failed in all");
    }, 120);
    EXPECT_EQ(report, "");
}

INSTANTIATE_TEST_SUITE_P(Streams, StdioPlacement, ::testing::ValuesIn(every_streams()),
                         [](const auto& info) { return name_of(info.param); });

// The heap, epoll_pwait2, close_range and the remote status line refused or
// damaged on purpose (the fault shim, a seccomp filter, the fake remote shell).

struct Result : SYS_spawn_result {
    ~Result() { SYS_spawn_result_release(this); }
};

// The fake remote shell and copy command by scratch names: their texts split at blanks.
class FakeRemote {
public:
    FakeRemote() {
        for (const char* name : {"rsh", "rcp"})
            if (symlink(FAKE_RSH_PATH, dir_.file(name).c_str()) != 0) ADD_FAILURE() << "cannot link " << name;
    }

private:
    ScratchDir dir_;
    ScopedEnv shell_{"ZELK_REMOTE_SHELL", dir_.file("rsh")};
    ScopedEnv copy_{"ZELK_REMOTE_COPY", dir_.file("rcp")};
};

// One entry point with options that make it allocate on every path it has.
struct Entry {
    const char* name;
    std::function<int(Result*, size_t)> call;  // fills `n` results
    size_t results;
};

std::vector<Entry> entries() {
    static const char* const env_set[] = {"SYSSPAWN_T_MEMORY=1", nullptr};
    static const char* const argv[] = {"probe", "cat", nullptr};
    static const char* const hosts[] = {"h1", "h2"};
    auto options = [] {
        SYS_spawn_options o;
        o.capture_out = 1;
        o.capture_err = 1;
        o.env_set = env_set;
        o.input = "some input";
        o.input_size = 10;
        return o;
    };
    return {
        {"SYS_spawn_process_opts",
         [=](Result* r, size_t) {
             SYS_spawn_options o = options();
             return SYS_spawn_process_opts("probe cat SUB[HOME] SUB[SYSSPAWN_T_UNSET]", &o, r);
         },
         1},
        {"SYS_spawn_argv_opts",
         [=](Result* r, size_t) {
             SYS_spawn_options o = options();
             return SYS_spawn_argv_opts(argv, &o, r);
         },
         1},
        {"SYS_run_jobs",
         [=](Result* r, size_t n) {
             SYS_spawn_options o = options();
             SYS_job_spec jobs[2];
             jobs[0].text = "probe cat SUB[HOME]";
             jobs[1].argv = argv;
             for (SYS_job_spec& j : jobs) j.options = &o;
             return SYS_run_jobs(jobs, n, nullptr, r);
         },
         2},
        {"SYS_spawn_remote_opts",
         [=](Result* r, size_t) {
             SYS_spawn_options o = options();
             o.capture_err = 0;  // the status line's own capture
             return SYS_spawn_remote_opts("h", argv, &o, r);
         },
         1},
        {"SYS_copy_to_host",
         [=](Result* r, size_t) {
             SYS_spawn_options o = options();
             return SYS_copy_to_host("h", "local:name", "~remote name", &o, r);
         },
         1},
        {"SYS_copy_from_host",
         [=](Result* r, size_t) {
             SYS_spawn_options o = options();
             return SYS_copy_from_host("h", "remote*name", "-local", &o, r);
         },
         1},
        {"SYS_run_on_hosts",
         [=](Result* r, size_t n) {
             SYS_spawn_options o = options();
             o.capture_err = 0;
             SYS_hosts_report report;
             return SYS_run_on_hosts(hosts, n, argv, &o, nullptr, r, &report);
         },
         2},
    };
}

// Each allocation an entry point makes, refused in turn: the call either
// copes (a capture that cannot grow keeps less) or fails with -1, ENOMEM and
// a message, and leaves no child, descriptor or heap block behind.
TEST(OutOfMemory, EveryRefusedAllocationFailsCleanly) {
    fault_arm_alloc(0);
    void* volatile probe_block = std::malloc(16);  // volatile: the pair is not optimised away
    std::free(probe_block);
    if (fault_alloc_calls() == 0) GTEST_SKIP() << "a sanitizer or valgrind owns malloc: the shim's is not reached";
    FakeRemote remote;
    for (const Entry& entry : entries()) {
        SCOPED_TRACE(entry.name);
        int made = 0;
        for (int round = 0; round < 2; ++round) {  // the first warms up what the library keeps
            std::vector<Result> results(entry.results);
            fault_arm_alloc(0);
            ASSERT_EQ(entry.call(results.data(), entry.results), 0) << results[0].message;
            made = fault_alloc_calls();
        }
        ASSERT_GT(made, 0);
        int refused = 0;
        for (int nth = 1; nth <= made; ++nth) {
            SCOPED_TRACE("allocation " + std::to_string(nth) + " of " + std::to_string(made));
            StderrCapture stderr_text;  // a batch's own failure has its message only there
            FdSnapshot fds = fd_snapshot();
            long long heap = heap_in_use();
            int rc, err;
            char message[sizeof(SYS_spawn_result::message)] = {};  // on the stack: the heap is measured
            {
                std::vector<Result> results(entry.results);
                fault_arm_alloc(nth);
                rc = entry.call(results.data(), entry.results);
                err = errno;
                fault_arm_alloc(0);
                for (const Result& r : results)
                    if (r.error != 0 && message[0] == '\0') std::memcpy(message, r.message, sizeof message);
                if (rc == 0)
                    for (const Result& r : results) EXPECT_TRUE(r.error == 0 || r.error == ENOMEM) << r.message;
                else
                    EXPECT_TRUE(results[0].error == ENOMEM || results[0].error == 0) << results[0].message;
            }
            const long long heap_after = heap_in_use();
            EXPECT_TRUE(fd_snapshot() == fds) << describe(fds) << "-> " << describe(fd_snapshot());
            if (rc != 0) {
                ++refused;
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(err, ENOMEM);
                std::string said = message[0] != '\0' ? message : stderr_text.text();
                EXPECT_NE(said.find("memory"), std::string::npos) << said;
            }
            EXPECT_TRUE(no_children_within(2000));
            EXPECT_EQ(heap_after, heap);
        }
        EXPECT_GT(refused, 0);
    }
}

// Where the kernel has no epoll_pwait2 (before 5.11) the batch waits with
// epoll_wait in whole milliseconds, and a deadline still ends its job.
TEST(FallbackPaths, BatchWaitsWithoutEpollPwait2) {
    fault_epoll_pwait2(ENOSYS);
    SYS_spawn_options late, quick;
    late.timeout_ms = 100;
    late.quiet = quick.quiet = 1;
    const char* sleeper[] = {"probe", "sleep", "20000", nullptr};
    const char* exits[] = {"probe", "exit", "3", nullptr};
    SYS_job_spec jobs[2];
    jobs[0].argv = sleeper;
    jobs[0].options = &late;
    jobs[1].argv = exits;
    jobs[1].options = &quick;
    Result results[2];
    ASSERT_EQ(SYS_run_jobs(jobs, 2, nullptr, results), 0);
    EXPECT_GT(fault_epoll_pwait2_calls(), 0);
    EXPECT_GT(fault_epoll_wait_calls(), 0);
    fault_epoll_pwait2(0);
    EXPECT_EQ(results[0].timed_out, 1);
    EXPECT_EQ(results[0].term_signal, SIGTERM);
    EXPECT_EQ(results[1].exit_status, 3);
    EXPECT_TRUE(children_of_self().empty());
}

// Before Linux 5.9 close_range is missing: the child closes what /proc lists,
// whatever the caller left open, at low and high numbers, and through either start.
TEST(FallbackPaths, ChildClosesDescriptorsWithoutCloseRange) {
    if (running_under_valgrind()) GTEST_SKIP() << "valgrind refuses seccomp filters";
    std::string report = run_in_own_process([](CaseReport& r) {
        if (!r.check(fault_refuse_syscall(SYS_close_range, ENOSYS) == 0, "cannot install the seccomp filter")) return;
        errno = 0;
        r.check(syscall(SYS_close_range, 1000, 1000, 0) < 0 && errno == ENOSYS, "close_range was not refused");
        std::vector<int> open_fds;
        for (int i = 0; i < 40; ++i) open_fds.push_back(open("/dev/null", O_RDONLY));  // inheritable
        open_fds.push_back(dup2(open_fds[0], 700));
        const char* argv[] = {"probe", "fds", nullptr};
        SYS_spawn_options o;
        o.close_other_fds = 1;
        o.capture_out = 1;
        Result res;
        if (!r.check(SYS_spawn_argv_opts(argv, &o, &res) == 0 && res.exit_status == 0, res.message)) return;
        std::vector<int> held;
        for (const ChildFd& f : parse_fds(std::string(res.out, res.out_size))) held.push_back(f.fd);
        std::sort(held.begin(), held.end());
        r.check(held == std::vector<int>{0, 1, 2}, "the child holds " + std::string(res.out, res.out_size));
        for (int fd : open_fds) close(fd);
    });
    EXPECT_EQ(report, "");
}

// With the caller's 0, 1 and 2 closed, a stdin_file opens at 0: the child
// still reads the file on fd 0 and holds nothing else of the caller's.
TEST(FallbackPaths, StdinFileWithTheCallersStdioClosed) {
    ScratchDir dir;
    std::string input = dir.file("input");
    write_file(input, "from the file\n");
    for (std::vector<int> closed : {std::vector<int>{0, 1, 2}, {0}, {1}, {2}, {1, 2}}) {
      std::string report = run_in_own_process([&](CaseReport& r) {
        for (int fd : closed) close(fd);
        const FdSnapshot before = fd_snapshot();
        struct Row {
            const char* what;
            std::vector<const char*> argv;
        };
        const Row rows[] = {{"cat", {"probe", "cat", nullptr}}, {"fds", {"probe", "fds", nullptr}}};
        for (const Row& row : rows) {
            SYS_spawn_options o;
            o.stdin_file = input.c_str();
            o.capture_out = 1;
            o.quiet = 1;
            Result res;
            int rc = SYS_spawn_argv_opts(row.argv.data(), &o, &res);
            r.check(rc == 0 && res.exit_status == 0, row.what + std::string(": ") + res.message);
            std::string out(res.out ? res.out : "", res.out_size);
            if (row.argv[1] == std::string("cat")) {
                r.check(out == "from the file\n", "cat read: " + out);
                continue;
            }
            std::map<int, ChildFd> held;
            for (const ChildFd& f : parse_fds(out)) held[f.fd] = f;
            bool right = held.count(0) && held[0].target == input && held[0].access == "r" && held.count(1) &&
                         held[1].target.rfind("pipe:", 0) == 0 && held[1].access == "w";
            held.erase(0);
            held.erase(1);
            std::vector<int> inherited, others;
            for (const auto& [fd, id] : before)
                if (id.fd_flags == 0 && fd > 1) inherited.push_back(fd);  // 0 and 1 are the file and the capture
            for (const auto& [fd, f] : held) others.push_back(fd);
            r.check(right && others == inherited, "the child holds\n" + out);
        }
        r.check(fd_snapshot() == before, "the caller's descriptors changed: " + describe(fd_snapshot()));
      });
      EXPECT_EQ(report, "") << "closed: " << closed.size() << " from " << closed[0];
    }
}

// A status line that is damaged on its way back is no status: the result says
// the remote shell failed, keeps the local remote shell's own status and the
// line as it came, and never reads as a clean exit.
TEST(RemoteStatusLine, DamagedLineIsNoStatus) {
    FakeRemote remote;
    const char* tails[] = {"", " ", " \n", " x\n", " -1\n", " 0", " 0\r\n", " 0 \n", " 256\n", " 0003\n",
                           " 12345\n", "0\n"};
    for (const char* tail : tails) {
        SCOPED_TRACE(std::string("tail '") + tail + "'");
        ScopedEnv damage("FAKE_RSH_STATUS_TAIL", tail);
        const char* argv[] = {"sh", "-c", "exit 3", nullptr};
        SYS_spawn_options o;
        o.capture_err = 1;
        Result res;
        ASSERT_EQ(SYS_spawn_remote_opts("h", argv, &o, &res), 0) << res.message;
        EXPECT_EQ(res.remote_shell_failed, 1);
        EXPECT_EQ(res.exited, 1);
        EXPECT_EQ(res.exit_status, 3);
        std::string err(res.err, res.err_size);
        EXPECT_EQ(err.rfind("sysspawn-remote-status-", 0), 0u) << err;
        EXPECT_EQ(err.substr(err.size() - std::strlen(tail)), tail) << err;
    }
    const char* argv[] = {"true", nullptr};
    Result res;
    ASSERT_EQ(SYS_spawn_remote_opts("h", argv, nullptr, &res), 0) << res.message;
    EXPECT_EQ(res.remote_shell_failed, 0) << "an undamaged line is read again";
}

}  // namespace
