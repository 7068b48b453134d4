// SPDX-License-Identifier: MIT
#include <cstdlib>

#include "sysspawn.h"

namespace {
const char* dfault = "rsh";
}

// Read at every call: callers may change the environment between calls.
const char* SYS_get_rmt_sh_cmd() {
    const char* s = std::getenv("ZELK_REMOTE_SHELL");
    return s ? s : dfault;
}
