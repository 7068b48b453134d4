// SPDX-License-Identifier: MIT
#include "spawn_options.h"
#include "sysspawn.h"

// Launches one command text through run_text, once begin() has accepted the options and result.
int SYS_spawn_process_opts(const char* command_in, const SYS_spawn_options* options, SYS_spawn_result* result) {
    sysspawn_detail::OptionsCall call("SYS_spawn_process_opts", options, result);
    if (call.begin() != 0) return -1;
    return call.run_text(command_in, nullptr);
}
