// SPDX-License-Identifier: MIT
// Child reaping by the system, and what it means for the launches.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/fixtures.h"
#include "support/launch_support.h"
#include "sysspawn.h"

using namespace testing_support;

namespace {

// Default handling with SA_NOCLDWAIT, never SIG_IGN (which the programs we
// start would inherit), replacing whatever handler was there; twice is fine.
TEST(NoZombies, SetsDefaultHandlerWithNoCldWait) {
    struct sigaction before = {};
    before.sa_handler = [](int) {};
    sigemptyset(&before.sa_mask);
    sigaddset(&before.sa_mask, SIGUSR1);
    before.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGCHLD, &before, nullptr), 0);

    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        EXPECT_EQ(SYS_no_zombies(), 0);
        struct sigaction now;
        ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
        EXPECT_TRUE(now.sa_flags & SA_NOCLDWAIT);
        EXPECT_FALSE(now.sa_flags & (SA_RESTART | SA_SIGINFO | SA_NOCLDSTOP | SA_RESETHAND | SA_NODEFER));
        if (!under_thread_sanitizer) {
            EXPECT_FALSE(sigismember(&now.sa_mask, SIGUSR1));
        }
    }
}

// Without the setting a child left alone is a zombie; with it, none is left.
// The first half shows that the check below can see a zombie at all.
TEST(NoZombies, NonBlockingChildLeftAloneLeavesNoZombie) {
    ASSERT_EQ(SYS_spawn_process_non_block("probe exit 0", nullptr, nullptr, nullptr), 0);
    bool zombie = false;
    for (int i = 0; i < 500 && !zombie; ++i) {
        for (const Child& c : children_of_self()) zombie = zombie || c.state == 'Z';
        if (!zombie) usleep(10000);
    }
    EXPECT_TRUE(zombie);
    reap_children();

    ASSERT_EQ(SYS_no_zombies(), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(SYS_spawn_process_non_block("probe exit 0", nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(no_children_within(5000));
}

// The wait on the program finds it reaped once it has ended: the wait
// message, -1 and no status, but only after the program has run to its end.
TEST(NoZombies, BlockingLaunchThenFailsToWait) {
    ScratchDir dir;
    std::string done = dir.file("done");
    std::string command = "probe sleep 100 pidfile " + done;
    ASSERT_EQ(SYS_no_zombies(), 0);
    StderrCapture err;
    int status = -12345;
    EXPECT_EQ(SYS_spawn_process(command.c_str(), nullptr, &status), -1);
    EXPECT_EQ(err.text(), "SYS_spawn_process ERROR: Failed to wait: No child processes\n");
    EXPECT_EQ(status, -12345);
    struct stat st;
    EXPECT_EQ(stat(done.c_str(), &st), 0) << "the wait gave up before the program ended";
}

// The programs we start get the default SIGCHLD handling, so they can still
// wait for children of their own.
TEST(NoZombies, StartedProgramCanWaitForItsOwnChildren) {
    ASSERT_EQ(SYS_no_zombies(), 0);
    struct Row {
        const char* command;
        const char* output;
    };
    for (const Row& row : {Row{"probe spawnwait", "child exited 7\n"}, Row{"probe sigchld", "SIG_DFL"}}) {
        SCOPED_TRACE(row.command);
        Pipe out;
        ASSERT_EQ(SYS_spawn_process_non_block(row.command, nullptr, nullptr, out.fd), 0);
        out.close_end(1);
        std::string seen = read_all(out.fd[0]);
        EXPECT_EQ(seen.substr(0, std::strlen(row.output)), row.output);
    }
}

}  // namespace
