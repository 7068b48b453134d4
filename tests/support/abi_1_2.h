// SPDX-License-Identifier: MIT
// The per-launch structs exactly as release 1.2.0 declared them, padding
// included, so a test can be the caller that was built against 1.2.0.
#ifndef SYSSPAWN_TEST_ABI_1_2_H
#define SYSSPAWN_TEST_ABI_1_2_H

#include <stddef.h>
#include <sys/types.h>

namespace abi_1_2 {

struct SYS_spawn_options {
    size_t size = sizeof(SYS_spawn_options);
    const char* logfile = nullptr;
    int* pipe_in = nullptr;
    int* pipe_out = nullptr;
    int* pipe_err = nullptr;
    int null_stdin = 0;
    const char* workdir = nullptr;
    int close_other_fds = 0;
    int new_process_group = 0;
    int inherit_signals = 0;
    int no_wait = 0;
    int timeout_ms = 0;
    int kill_after_ms = 0;
    int quiet = 0;
};

struct SYS_spawn_result {
    size_t size = sizeof(SYS_spawn_result);
    pid_t pid = 0;
    int exited = 0;
    int exit_status = 0;
    int term_signal = 0;
    int core_dumped = 0;
    int timed_out = 0;
    int error = 0;
    char message[512] = {};
};

static_assert(sizeof(SYS_spawn_options) == 88 && sizeof(SYS_spawn_result) == 552);

}  // namespace abi_1_2

#endif
