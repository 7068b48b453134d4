// SPDX-License-Identifier: MIT
// The loopback sshd the remote tests rely on: every name reaches it, each
// failing name fails in the remote shell itself, and nothing of it outlives it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/loopback_sshd.h"
#include "sysspawn.h"

using testing_support::LoopbackSshd;

namespace {

// A status of -1 means no exit status was obtained: the start failed, or the program ended in a
// way other than exiting. It can't be confused with an exit status, which lies between 0 and 255.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Takes the vector by value so that it can append the terminating null pointer. The strings are
// only borrowed, so they must outlive the call; temporaries in the caller's braces do, as they
// last to the end of the full expression.
Outcome run(std::vector<const char*> argv) {
    argv.push_back(nullptr);
    SYS_spawn_options opts;
    opts.null_stdin = 1;
    opts.capture_out = 1;
    opts.capture_err = 1;
    opts.timeout_ms = 30000;
    SYS_spawn_result res;
    Outcome r;
    if (SYS_spawn_argv_opts(argv.data(), &opts, &res) == 0 && res.exited) r.status = res.exit_status;
    // Output is copied whatever the outcome, so a failed check can still show it, and by size,
    // before the result is released.
    if (res.out) r.out.assign(res.out, res.out_size);
    if (res.err) r.err.assign(res.err, res.err_size);
    SYS_spawn_result_release(&res);
    return r;
}

}  // namespace

TEST(LoopbackSshd, EveryNameLogsInOnItsAddressWithTheTestsShellAndHome) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    LoopbackSshd::Settings settings;
    settings.addresses = 3;
    settings.names = 5;
    LoopbackSshd sshd(settings);
    // Five names over three addresses make the names wrap around, so some addresses are shared by
    // two names.
    ASSERT_EQ(sshd.hosts().size(), 5u);
    for (size_t i = 0; i < sshd.hosts().size(); ++i) {
        const std::string& host = sshd.hosts()[i];
        SCOPED_TRACE(host);
        // The server's end of the connection names the address it was reached on.
        Outcome r = run({"/usr/bin/ssh", "-F", sshd.client_config().c_str(), host.c_str(),
                     "set -- $SSH_CONNECTION; echo \"$3|$SHELL|$HOME\""});
        EXPECT_EQ(r.status, 0) << r.err << sshd.log();
        EXPECT_EQ(r.out, "127.0.0." + std::to_string(i % 3 + 1) + "|/bin/sh|" + sshd.home() + "\n");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(sshd.connections_end(10000));
}

TEST(LoopbackSshd, FailingNamesFailInTheRemoteShell) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    LoopbackSshd sshd;
    const struct {
        const char* host;
        const char* says;
    } rows[] = {{LoopbackSshd::down_host, "Connection refused"},
                {LoopbackSshd::bad_key_host, "Permission denied"},
                {LoopbackSshd::unknown_key_host, "Host key verification failed"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        Outcome r = run({"/usr/bin/ssh", "-F", sshd.client_config().c_str(), row.host, "echo ran"});
        // 255 is the status ssh gives for its own errors. Had the command run, the status would be
        // 0 and the output "ran".
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    }
}

TEST(LoopbackSshd, CopiesInBothScpModes) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    LoopbackSshd sshd;
    testing_support::ScratchDir local;
    testing_support::write_file(local.file("in"), "copied\n");
    // Default scp speaks SFTP to the server's subsystem; -O the old protocol through the remote shell.
    for (const char* mode : {"-q", "-O"}) {
        SCOPED_TRACE(mode);
        std::string there = sshd.hosts()[0] + ":" + sshd.home() + "/there";
        // The mode is part of the name (back-q, back-O), so the second round can't pass by reading
        // the first round's copy.
        std::string back = local.file(std::string("back") + mode);
        Outcome to = run({"/usr/bin/scp", "-F", sshd.client_config().c_str(), mode, local.file("in").c_str(), there.c_str()});
        EXPECT_EQ(to.status, 0) << to.err;
        Outcome from = run({"/usr/bin/scp", "-F", sshd.client_config().c_str(), mode, there.c_str(), back.c_str()});
        EXPECT_EQ(from.status, 0) << from.err;
        EXPECT_EQ(testing_support::read_file(back), "copied\n");
    }
}

TEST(LoopbackSshd, StopsByItsPidAndEndsAConnectionLeftOpen) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    pid_t listener = -1;
    std::vector<pid_t> open_connections;
    pid_t remote = -1;
    int in[2];
    // The test keeps the write end open until the client has ended. An end of input would let cat
    // finish by itself, and the fixture's part in ending the connection would go untested.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    // Declared outside the block because the client is waited for after the fixture is gone.
    SYS_spawn_result client;
    {
        LoopbackSshd sshd;
        listener = sshd.pid();
        // cat reads the channel, so the end of the connection ends it: nothing stays behind.
        const char* argv[] = {"/usr/bin/ssh", "-F", sshd.client_config().c_str(), "host-1", "echo $$ >pid; exec cat",
                              nullptr};
        std::string client_log = sshd.home() + "/client.log";  // "closed by remote host", out of the test's output
        SYS_spawn_options opts;
        opts.logfile = client_log.c_str();
        opts.pipe_in = in;
        opts.no_wait = 1;
        ASSERT_EQ(SYS_spawn_argv_opts(argv, &opts, &client), 0);
        close(in[0]);
        std::string pid_file = sshd.home() + "/pid";
        // Polls for up to 20 seconds (4000 times 5 ms). A filled pid file also shows that the
        // session is up, so the connections are listed only after it.
        for (int i = 0; i < 4000 && testing_support::read_file(pid_file).empty(); ++i) usleep(5000);
        // The shell writes its own pid and then execs cat, which keeps that pid. An empty file
        // gives 0, which the check below rejects.
        remote = std::atoi(testing_support::read_file(pid_file).c_str());
        open_connections = sshd.connections();
        ASSERT_GT(remote, 0) << sshd.log();
        ASSERT_FALSE(open_connections.empty()) << sshd.log();
    }
    // Signal 0 only asks whether the process exists. A zombie would still be found, so ESRCH means
    // the listener has been reaped too.
    EXPECT_EQ(kill(listener, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // The connection's end reaches the client, which then ends as well, with the remote shell's 255.
    SYS_spawn_result waited;
    ASSERT_EQ(SYS_wait_process(client.pid, 20000, 0, &waited), 0);
    EXPECT_FALSE(waited.timed_out);
    EXPECT_EQ(waited.exit_status, 255);
    close(in[1]);
    open_connections.push_back(remote);
    for (pid_t pid : open_connections) {
        // These processes may end a little after the client, so each gets up to 10 seconds (2000
        // times 5 ms) before it counts as left behind.
        for (int i = 0; i < 2000 && testing_support::process_runs(pid); ++i) usleep(5000);
        EXPECT_FALSE(testing_support::process_runs(pid)) << "process " << pid << " outlived the fixture";
    }
}
