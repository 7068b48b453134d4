// SPDX-License-Identifier: MIT
#include "remote_copy.h"
#include "sysspawn.h"

// Hands its arguments unchanged to run_copy, adding its own name and a fixed true, and returns
// that call's result as is.
int SYS_copy_to_host(const char* host, const char* local_path, const char* remote_path,
                     const SYS_spawn_options* options, SYS_spawn_result* result) {
    return sysspawn_detail::run_copy("SYS_copy_to_host", host, local_path, remote_path, true, options, result);
}
