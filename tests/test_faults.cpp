// SPDX-License-Identifier: MIT
// Launches that go wrong: each gives its message and -1 (or its documented
// status), leaves no descriptor, heap block or child behind, and the process
// can launch again. Then the pipe ends at any numbers, including the caller's
// closed standard streams.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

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

// What the child got for fds 0 and 1 from the pipes passed, and that it holds
// no other end or copy of them (see PipePlacement); and that the caller's own
// descriptors did not change.
enum class Pass { Both, InOnly, OutOnly };

void launch_and_check(int in[2], int out[2], Pass pass, CaseReport& r) {
    std::string layout = "pipe_in {" + std::to_string(in[0]) + "," + std::to_string(in[1]) + "} pipe_out {" +
                         std::to_string(out[0]) + "," + std::to_string(out[1]) + "}: ";
    bool with_in = pass != Pass::OutOnly;
    bool with_out = pass != Pass::InOnly;
    PipePlacement placement(with_in ? in : nullptr, with_out ? out : nullptr);

    FdSnapshot before = fd_snapshot();
    // `probe count` blocks on its stdin, so /proc shows its descriptors; with
    // pipe_out the child lists them itself.
    int rc = SYS_spawn_process_non_block(with_out ? "probe fds" : "probe count", nullptr, with_in ? in : nullptr,
                                         with_out ? out : nullptr);
    FdSnapshot after = fd_snapshot();
    r.check(after == before, layout + "caller's descriptors changed: " + describe(before) + "-> " + describe(after));
    if (!r.check(rc == 0, layout + "rc " + std::to_string(rc))) return;
    std::vector<Child> children = children_of_self();
    if (!r.check(children.size() == 1, layout + "children: " + std::to_string(children.size()))) return;

    std::vector<ChildFd> fds;
    if (with_out) {
        close(out[1]);
        fds = parse_fds(read_all(out[0]));
    } else {
        fds = fds_of(children[0].pid);
        close(in[0]);
        write_all(in[1], "ping");
        close(in[1]);
    }
    int w_status = 0;
    r.check(waitpid(children[0].pid, &w_status, 0) == children[0].pid && WIFEXITED(w_status) &&
                WEXITSTATUS(w_status) == 0,
            layout + "child status " + std::to_string(w_status));

    std::string listing;
    for (const ChildFd& f : fds) listing += std::to_string(f.fd) + " " + f.target + " " + f.access + "; ";
    r.check(placement.faults(fds).empty(), layout + placement.faults(fds) + "listing: " + listing);
}

// Standard streams on /dev/null, so children write nowhere visible, then the
// ones the case wants closed.
void quiet_stdio(int closed_mask) {
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    if (null > 2) close(null);
    for (int fd = 0; fd < 3; ++fd)
        if (closed_mask & (1 << fd)) close(fd);
}

struct ClosedStdioCase {
    int closed_mask;  // bit n: the caller's fd n is closed
    bool in_first;    // pipe_in made before pipe_out
};

void PrintTo(const ClosedStdioCase& c, std::ostream* os) {
    *os << "closed mask " << c.closed_mask << (c.in_first ? ", pipe_in first" : ", pipe_out first");
}

class ClosedStdio : public ::testing::TestWithParam<ClosedStdioCase> {};

TEST_P(ClosedStdio, ChildGetsItsPipesAsZeroAndOne) {
    const ClosedStdioCase c = GetParam();
    for (Pass pass : {Pass::Both, Pass::InOnly, Pass::OutOnly}) {
        for (int flags : {0, O_CLOEXEC}) {
            const char* passed = pass == Pass::Both ? "both pipes" : pass == Pass::InOnly ? "pipe_in" : "pipe_out";
            SCOPED_TRACE(std::string(passed) + (flags ? ", close-on-exec" : ", plain"));
            std::string report = run_in_own_process([&](CaseReport& r) {
                quiet_stdio(c.closed_mask);
                int in[2], out[2];
                bool made = c.in_first ? pipe2(in, flags) == 0 && pipe2(out, flags) == 0
                                       : pipe2(out, flags) == 0 && pipe2(in, flags) == 0;
                if (r.check(made, "pipe2 failed")) launch_and_check(in, out, pass, r);
            });
            EXPECT_EQ(report, "");
        }
    }
}

std::vector<ClosedStdioCase> closed_stdio_cases() {
    std::vector<ClosedStdioCase> cases;
    for (int mask = 0; mask < 8; ++mask)
        for (bool in_first : {true, false}) cases.push_back({mask, in_first});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Matrix, ClosedStdio, ::testing::ValuesIn(closed_stdio_cases()), [](const auto& info) {
    std::string name = "Closed";
    for (int fd = 0; fd < 3; ++fd)
        if (info.param.closed_mask & (1 << fd)) name += std::to_string(fd);
    if (info.param.closed_mask == 0) name += "None";
    return name + (info.param.in_first ? "_InFirst" : "_OutFirst");
});

// Beyond what closed streams give: each of the four ends at 0, 1, 2 or a
// high number, every such placement (73 of them), as a caller that moved
// its descriptors around might hand them over; with pipe_out's write end
// at 0, also with pipe_out alone.
TEST(PipeNumbers, AnyPlacementOfTheFourEnds) {
    int placements = 0;
    int failed = 0;
    for (int code = 0; code < 256 && failed < 3; ++code) {  // a few failures tell enough
        int target[4];  // for in[0], in[1], out[0], out[1]: 0 to 2, or 3 for "where pipe2 put it"
        int used = 0;
        bool clash = false;
        for (int e = 0; e < 4; ++e) {
            target[e] = (code >> (2 * e)) & 3;
            if (target[e] < 3) {
                clash = clash || (used & (1 << target[e]));
                used |= 1 << target[e];
            }
        }
        if (clash) continue;
        ++placements;
        // pipe_out's write end at 0 needs a temporary copy only when pipe_in takes 0: both ways.
        std::vector<Pass> passes = {Pass::Both};
        if (target[3] == 0) passes.push_back(Pass::OutOnly);
        for (int flags : {0, O_CLOEXEC}) for (Pass pass : passes) {
            std::string report = run_in_own_process([&](CaseReport& r) {
                quiet_stdio(0);
                int in[2], out[2];
                if (!r.check(pipe2(in, flags) == 0 && pipe2(out, flags) == 0, "pipe2 failed")) return;
                int* ends[4] = {&in[0], &in[1], &out[0], &out[1]};
                for (int e = 0; e < 4; ++e) {
                    if (target[e] == 3) continue;
                    dup3(*ends[e], target[e], flags);
                    close(*ends[e]);
                    *ends[e] = target[e];
                }
                launch_and_check(in, out, pass, r);
            });
            EXPECT_EQ(report, "") << (flags ? "close-on-exec" : "plain")
                                  << (pass == Pass::Both ? "" : ", only pipe_out");
            failed += !report.empty();
        }
    }
    if (failed == 0) {
        EXPECT_EQ(placements, 73);
    }
}

}  // namespace
