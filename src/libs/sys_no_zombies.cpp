// SPDX-License-Identifier: MIT
#include <csignal>

#include "sysspawn.h"

// SIG_IGN would do the same here but is inherited across exec, which would
// stop the programs we start from waiting for their own children.
int SYS_no_zombies() {
    struct sigaction act = {};
    act.sa_handler = SIG_DFL;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_NOCLDWAIT;
    return sigaction(SIGCHLD, &act, nullptr) == 0 ? 0 : -1;
}
