// SPDX-License-Identifier: MIT
// first_job.cpp: one program in a folder, with a variable of its own, a deadline and its output
// kept in memory. The README shows this file as it is.
#include <cstdio>

#include <sysspawn.h>

int main() {
    const char* argv[] = {"sh", "-c", "echo \"$GREETING from $(pwd)\"; echo done >&2", nullptr};
    const char* extra_env[] = {"GREETING=hello", nullptr};
    SYS_spawn_options o;
    o.workdir = "/tmp";          // the child's; no chdir in the caller
    o.env_set = extra_env;       // the caller's environment, plus or replacing these
    o.new_process_group = 1;     // so the deadline ends what the job started too
    o.timeout_ms = 5000;         // SIGTERM and SIGCONT at 5 s,
    o.kill_after_ms = 2000;      // SIGKILL to what is left 2 s later
    o.capture_out = 1;           // fd 1 into r.out while the call waits,
    o.merge_err = 1;             // and fd 2 with it, in the order written
    SYS_spawn_result r;
    if (SYS_spawn_argv_opts(argv, &o, &r) != 0) return 127;  // r.message (and stderr) say why
    std::fputs(r.out, stdout);   // hello from /tmp, then done
    if (r.timed_out) std::printf("timed out\n");
    else if (r.exited) std::printf("exit status %d\n", r.exit_status);
    else std::printf("ended by signal %d\n", r.term_signal);
    SYS_spawn_result_release(&r);  // frees r.out
    return r.exited && r.exit_status == 0 ? 0 : 1;
}
