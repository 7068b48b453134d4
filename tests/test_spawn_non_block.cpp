// The non-blocking launch: it returns while the child runs, and joins the
// child's stdin and stdout to the caller's pipes.
#include <gtest/gtest.h>

#include <string>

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

// The child holds the read end of pipe_in only for reading and the write end
// of pipe_out only for writing: with the other ends open in the child, the
// caller would never see end of file. Both with plain pipes, which the child
// would otherwise inherit, and with close-on-exec ones.
TEST_F(NonBlock, ChildHoldsNoOtherPipeEnds) {
    for (int flags : {0, O_CLOEXEC}) {
        SCOPED_TRACE(flags);
        Pipe in(flags), out(flags);
        ASSERT_EQ(SYS_spawn_process_non_block("probe fds", nullptr, in.fd, out.fd), 0);
        out.close_end(1);
        std::string listing = read_all(out.fd[0]);
        reap_children();
        std::vector<ChildFd> fds = parse_fds(listing);
        std::string in_pipe = fd_target(in.fd[0]);
        std::string out_pipe = fd_target(out.fd[0]);
        const ChildFd* child_in = find_fd(fds, 0);
        const ChildFd* child_out = find_fd(fds, 1);
        ASSERT_TRUE(child_in && child_out) << listing;
        EXPECT_EQ(child_in->target, in_pipe);
        EXPECT_EQ(child_in->access, "r");
        EXPECT_EQ(child_out->target, out_pipe);
        EXPECT_EQ(child_out->access, "w");
        for (const ChildFd& f : fds) {
            EXPECT_FALSE(f.target == in_pipe && f.access != "r") << "child holds pipe_in's write end as " << f.fd;
            EXPECT_FALSE(f.target == out_pipe && f.access != "w") << "child holds pipe_out's read end as " << f.fd;
        }
    }
}

TEST_F(NonBlock, NegativeDescriptorIsRefused) {
    const std::string dup2_refused = "SYS_spawn_process_non_block: ERROR: posix_spawn_file_actions_adddup2 error=" +
                                     std::to_string(EBADF) + "\n";
    const std::string close_refused = "SYS_spawn_process_non_block: ERROR: posix_spawn_file_actions_addclose error=" +
                                      std::to_string(EBADF) + "\n";
    Pipe good;
    struct Row {
        const char* where;
        bool in;  // the bad pair is pipe_in, else pipe_out
        int end;  // the element that is negative
        const std::string& message;
    };
    const Row rows[] = {
        {"pipe_in[0]", true, 0, dup2_refused},
        {"pipe_in[1]", true, 1, close_refused},
        {"pipe_out[0]", false, 0, close_refused},
        {"pipe_out[1]", false, 1, dup2_refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.where);
        int bad[2] = {good.fd[0], good.fd[1]};
        bad[row.end] = -1;
        StderrCapture err;
        EXPECT_EQ(SYS_spawn_process_non_block("probe exit 0", nullptr, row.in ? bad : nullptr, row.in ? nullptr : bad),
                  -1);
        EXPECT_EQ(err.text(), row.message);
        EXPECT_TRUE(children_of_self().empty()) << "a child was started";
    }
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
