// SPDX-License-Identifier: MIT
// The non-blocking launch: it returns while the child runs, and joins the
// child's stdin and stdout to the caller's pipes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/launch_support.h"
#include "sysspawn.h"

using namespace testing_support;

namespace {

class NonBlock : public ::testing::Test {
protected:
    void TearDown() override { reap_children(); }
};

// `probe cat` waits for its input, so a launch that waited would hang here.
TEST_F(NonBlock, PipesBothWays) {
    Pipe in, out;
    ASSERT_EQ(SYS_spawn_process_non_block("probe cat", nullptr, in.fd, out.fd), 0);
    in.close_end(0);
    out.close_end(1);
    ASSERT_TRUE(write_all(in.fd[1], "hello\nworld"));
    in.close_end(1);
    EXPECT_EQ(read_all(out.fd[0]), "hello\nworld");
}

TEST_F(NonBlock, OnlyPipeOutKeepsStdinInherited) {
    Pipe out;
    ASSERT_EQ(SYS_spawn_process_non_block("probe fds", nullptr, nullptr, out.fd), 0);
    out.close_end(1);
    EXPECT_EQ(standard_fds(read_all(out.fd[0])), fd_line(0) + "1 " + fd_target(out.fd[0]) + " w\n" + fd_line(2));
}

TEST_F(NonBlock, OnlyPipeInKeepsStdoutInherited) {
    FdCapture stdout_capture(1);
    {
        Pipe in;
        ASSERT_EQ(SYS_spawn_process_non_block("probe cat", nullptr, in.fd, nullptr), 0);
        in.close_end(0);
        ASSERT_TRUE(write_all(in.fd[1], "xyz"));
    }
    reap_children();
    EXPECT_EQ(stdout_capture.text(), "xyz");
}

TEST_F(NonBlock, NoRedirectionInheritsAllThree) {
    FdCapture stdout_capture(1);
    ASSERT_EQ(SYS_spawn_process_non_block("probe fds", nullptr, nullptr, nullptr), 0);
    reap_children();
    EXPECT_EQ(standard_fds(stdout_capture.text()), fd_line(0) + fd_line(1) + fd_line(2));
}

// The child holds pipe_in's read end as fd 0 and pipe_out's write end as
// fd 1, and no other copy of either pipe but the caller's own inheritable
// ends: with the other ends, or more copies, open in the child, the caller
// would never see end of file. Both with plain pipes, which the child would
// otherwise inherit, and with close-on-exec ones.
TEST_F(NonBlock, ChildHoldsNoOtherPipeEnds) {
    for (int flags : {0, O_CLOEXEC}) {
        SCOPED_TRACE(flags);
        Pipe in(flags), out(flags);
        PipePlacement placement(in.fd, out.fd);
        ASSERT_EQ(SYS_spawn_process_non_block("probe fds", nullptr, in.fd, out.fd), 0);
        out.close_end(1);
        std::string listing = read_all(out.fd[0]);
        reap_children();
        EXPECT_EQ(placement.faults(parse_fds(listing)), "") << listing;
    }
}

// Both non-blocking launchers refuse alike, but for their name; the one that
// hands back a pid leaves it untouched.
TEST_F(NonBlock, NegativeDescriptorIsRefused) {
    Pipe good;
    struct Row {
        const char* where;
        bool in;  // the bad pair is pipe_in, else pipe_out
        int end;  // the element that is negative
        const char* call;
    };
    const Row rows[] = {
        {"pipe_in[0]", true, 0, "adddup2"},
        {"pipe_in[1]", true, 1, "addclose"},
        {"pipe_out[0]", false, 0, "addclose"},
        {"pipe_out[1]", false, 1, "adddup2"},
    };
    for (const char* procName : {"SYS_spawn_process_non_block", "SYS_spawn_process_non_block_pid"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(procName) + " " + row.where);
            int bad[2] = {good.fd[0], good.fd[1]};
            bad[row.end] = -1;
            int* pipe_in = row.in ? bad : nullptr;
            int* pipe_out = row.in ? nullptr : bad;
            pid_t pid = -12345;
            StderrCapture err;
            int rc = std::strcmp(procName, "SYS_spawn_process_non_block") == 0
                         ? SYS_spawn_process_non_block("probe exit 0", nullptr, pipe_in, pipe_out)
                         : SYS_spawn_process_non_block_pid("probe exit 0", nullptr, pipe_in, pipe_out, &pid);
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err.text(), std::string(procName) + ": ERROR: posix_spawn_file_actions_" + row.call +
                                      " error=" + std::to_string(EBADF) + "\n");
            EXPECT_EQ(pid, -12345);
            EXPECT_TRUE(children_of_self().empty()) << "a child was started";
        }
    }
}

// The pid handed back is the child's own, through the pipes as well.
TEST_F(NonBlock, PidIsTheChilds) {
    ScratchDir dir;
    std::string pidfile = dir.file("pid");
    Pipe in(O_CLOEXEC), out(O_CLOEXEC);
    pid_t pid = -1;
    ASSERT_EQ(SYS_spawn_process_non_block_pid(("probe pidfile " + pidfile + " cat").c_str(), nullptr, in.fd, out.fd,
                                              &pid),
              0);
    in.close_end(0);
    out.close_end(1);
    ASSERT_TRUE(write_all(in.fd[1], "fed"));
    in.close_end(1);
    EXPECT_EQ(read_all(out.fd[0]), "fed");
    int w_status = 0;
    ASSERT_EQ(waitpid(pid, &w_status, 0), pid);
    EXPECT_TRUE(WIFEXITED(w_status) && WEXITSTATUS(w_status) == 0) << w_status;
    EXPECT_EQ(read_file(pidfile), std::to_string(pid) + "\n");

    ASSERT_EQ(SYS_spawn_process_non_block_pid("probe exit 0", nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_GT(waitpid(-1, nullptr, 0), 0) << "the launch with a null pid started no child";
}

// Waiting on the pid reaps that child alone: another one of the caller's is
// still there to be waited for.
TEST_F(NonBlock, WaitOnThePidLeavesOtherChildrenAlone) {
    pid_t sleeper = -1;
    ASSERT_EQ(SYS_spawn_process_non_block_pid("probe sleep 20000", nullptr, nullptr, nullptr, &sleeper), 0);
    pid_t quick = -1;
    ASSERT_EQ(SYS_spawn_process_non_block_pid("probe exit 4", nullptr, nullptr, nullptr, &quick), 0);
    int w_status = 0;
    ASSERT_EQ(waitpid(quick, &w_status, 0), quick);
    EXPECT_TRUE(WIFEXITED(w_status) && WEXITSTATUS(w_status) == 4) << w_status;
    std::vector<Child> left = children_of_self();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].pid, sleeper);
    EXPECT_NE(left[0].state, 'Z');
    kill(sleeper, SIGKILL);
}

// With a log file the pipes are not touched: output goes to the file and
// stdin stays the caller's.
TEST_F(NonBlock, LogFileWinsOverPipes) {
    ScratchDir dir;
    std::string log = dir.file("log");
    Pipe in, out;
    ASSERT_EQ(SYS_spawn_process_non_block("probe fds", log.data(), in.fd, out.fd), 0);
    reap_children();
    out.close_end(1);
    EXPECT_EQ(read_all(out.fd[0]), "");
    EXPECT_EQ(standard_fds(read_file(log)), fd_line(0) + "1 " + log + " w\n2 " + log + " w\n");
}

}  // namespace
