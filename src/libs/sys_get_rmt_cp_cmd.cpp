// SPDX-License-Identifier: MIT
#include <cstdlib>

#include "sysspawn.h"

namespace {
const char* dfault = "rcp";
}

// Read at every call: callers may change the environment between calls.
const char* SYS_get_rmt_cp_cmd() {
    const char* s = std::getenv("ZELK_REMOTE_COPY");
    return s ? s : dfault;
}
