// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "remote_launch.h"
#include "report.h"
#include "spawn_options.h"

namespace sysspawn_detail {
namespace {

// The program never ran: the result reads as a launch refused before its start.
int refuse_readonly(const RemoteLaunch& launch, SYS_spawn_result& result, const std::string& name) {
    result.pid = 0;
    result.exited = result.exit_status = result.term_signal = result.core_dumped = 0;
    result.remote_shell_failed = 0;
    Reporter r(launch.caller, &result, launch.local.quiet != 0);
    r.error() << "the remote login shell holds '" << name.c_str()
              << "' readonly: env_set or env_unset cannot change it there\n";
    return r.failed(EINVAL);
}

}  // namespace

int finish_remote(const RemoteLaunch& launch, SYS_spawn_result& result) {
    int status = launch.filter->status();
    // A status from the filter replaces the remote shell's own ending: 3 reads as exited=1,
    // exit_status=3, term_signal=0. After a timeout the local ending stands.
    if (status >= 0 && !result.timed_out) {
        result.exited = 1;
        result.exit_status = status;
        result.term_signal = 0;
        result.core_dumped = 0;
    }
    result.remote_shell_failed = status < 0 && !result.timed_out;
    // Until here the count is of channel bytes. It is converted in place, so a second pass over
    // the same result would convert it twice.
    result.input_written = input_taken(launch, result.input_written);
    if (!launch.keep_err) {  // the pipe was the filter's: every byte of it went on as it came
        std::free(result.err);
        result.err = nullptr;
        result.err_size = result.err_total = 0;
        result.err_truncated = 0;
    }
    const long refused = launch.filter->refused();
    // `refused` is an index into env_names. This comes last because refuse_readonly overwrites the
    // ending stored above.
    if (refused >= 0 && size_t(refused) < launch.env_names.size())
        return refuse_readonly(launch, result, launch.env_names[size_t(refused)]);
    return 0;
}

int run_remote(const char* name, const RemoteLaunch& launch, SYS_spawn_result* result) {
    SYS_spawn_result own;
    OptionsCall call(name, &launch.local, &own);
    int rc = call.begin();
    // Must precede run_argv: start_job attaches the filter before it starts the child.
    call.filter_err(launch.filter.get());
    if (rc == 0) rc = call.run_argv(launch.argv.data(), nullptr);
    if (rc == 0) rc = finish_remote(launch, own);
    int saved = errno;
    if (result) {
        size_t size = result->size;
        // The copy hands the captured buffers to the caller, so `own` is released only when there
        // is no `result`. It also overwrites `size`, which is put back.
        std::memcpy(result, &own, sizeof own);
        result->size = size;
    } else {
        SYS_spawn_result_release(&own);
    }
    // Releasing or copying the result must not disturb the errno that goes with `rc`.
    errno = saved;
    return rc;
}

}  // namespace sysspawn_detail
