// SPDX-License-Identifier: MIT
#include <cerrno>

#include "remote_launch.h"
#include "spawn_options.h"
#include "sysspawn.h"

int SYS_spawn_remote_opts(const char* host, const char* const* argv, const SYS_spawn_options* options,
                          SYS_spawn_result* result) {
    // This call only checks the structs and the settings' conflicts; the launch is run_remote's.
    sysspawn_detail::OptionsCall check("SYS_spawn_remote_opts", options, result);
    if (check.begin() != 0) return -1;
    sysspawn_detail::Reporter& r = check.reporter();
    if (result && result->size < SYS_SPAWN_RESULT_SIZE_1_4) {
        r.error() << "SYS_spawn_result.size is smaller than this version's struct: the remote status needs it\n";
        return r.failed(EINVAL);
    }
    sysspawn_detail::RemoteLaunch launch;
    if (sysspawn_detail::prepare_remote(r, host, argv, check.options(), launch) != 0) return -1;
    return sysspawn_detail::run_remote("SYS_spawn_remote_opts", launch, result);
}
