// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "remote_launch.h"
#include "spawn_options.h"

namespace sysspawn_detail {

void finish_remote(const RemoteLaunch& launch, SYS_spawn_result& result) {
    int status = launch.filter->status();
    if (status >= 0 && !result.timed_out) {
        result.exited = 1;
        result.exit_status = status;
        result.term_signal = 0;
        result.core_dumped = 0;
    }
    result.remote_shell_failed = status < 0 && !result.timed_out;
    if (!launch.keep_err) {  // the pipe was the filter's: every byte of it went on as it came
        std::free(result.err);
        result.err = nullptr;
        result.err_size = result.err_total = 0;
        result.err_truncated = 0;
    }
}

int run_remote(const char* name, const RemoteLaunch& launch, SYS_spawn_result* result) {
    SYS_spawn_result own;
    OptionsCall call(name, &launch.local, &own);
    int rc = call.begin();
    call.filter_err(launch.filter.get());
    if (rc == 0) rc = call.run_argv(launch.argv.data(), nullptr);
    if (rc == 0) finish_remote(launch, own);
    int saved = errno;
    if (result) {
        size_t size = result->size;
        std::memcpy(result, &own, sizeof own);
        result->size = size;
    } else {
        SYS_spawn_result_release(&own);
    }
    errno = saved;
    return rc;
}

}  // namespace sysspawn_detail
