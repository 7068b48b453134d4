// SPDX-License-Identifier: MIT
// Runs every command text, four at once, each with a 10 s deadline and its
// output captured, and prints how each ended, in the order given.
// usage: run_jobs COMMAND_TEXT...
#include <cstdio>
#include <vector>

#include <sysspawn.h>

int main(int argc, char** argv) {
    std::vector<SYS_job_spec> jobs(argc > 1 ? argc - 1 : 0);
    std::vector<SYS_spawn_result> results(jobs.size());
    SYS_spawn_options options;
    options.timeout_ms = 10000;
    options.capture_out = 1;
    options.quiet = 1;  // a failed start's message is in its result
    for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].text = argv[i + 1];
        jobs[i].options = &options;
    }
    SYS_run_options run;
    run.max_running = 4;
    if (SYS_run_jobs(jobs.data(), jobs.size(), &run, results.data()) != 0) return 2;
    int failed = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        SYS_spawn_result& r = results[i];
        if (r.error != 0) std::printf("%s: not started: %s", argv[i + 1], r.message);
        else if (r.exited && r.exit_status == 0) std::printf("%s: ok\n%s", argv[i + 1], r.out);
        else std::printf("%s: failed (%s %d)\n%s", argv[i + 1], r.exited ? "status" : "signal",
                         r.exited ? r.exit_status : r.term_signal, r.out);
        failed += r.error != 0 || !r.exited || r.exit_status != 0;
        SYS_spawn_result_release(&r);
    }
    return failed != 0 ? 1 : 0;
}
