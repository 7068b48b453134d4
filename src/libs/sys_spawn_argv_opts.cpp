// SPDX-License-Identifier: MIT
#include "spawn_options.h"
#include "sysspawn.h"

// Launches argv word for word; begin() must accept the options and result first, or nothing is
// started.
int SYS_spawn_argv_opts(const char* const* argv, const SYS_spawn_options* options, SYS_spawn_result* result) {
    sysspawn_detail::OptionsCall call("SYS_spawn_argv_opts", options, result);
    if (call.begin() != 0) return -1;
    return call.run_argv(argv, nullptr);
}
