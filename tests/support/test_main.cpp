// SPDX-License-Identifier: MIT
// The test programs' main: the tests start children and read their exit
// status, and hand fd 0 to children, so a program run by hand from a shell
// that ignores SIGCHLD or closed a standard stream gets the defaults first.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    signal(SIGCHLD, SIG_DFL);  // ignored, the kernel reaps every child and waitpid finds none
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
