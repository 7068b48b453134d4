// SPDX-License-Identifier: MIT
// Starts every command without waiting, then waits for each one it started.
// A command that cannot be started is reported and the next one is tried.
// usage: workers [COMMAND_TEXT...]
#include <sys/types.h>

#include <cstdio>
#include <vector>

#include <sysspawn.h>

int main(int argc, char** argv) {
    const char* const demo[] = {"sleep 0.3", "sleep 0.1", "sleep 0.2", nullptr};
    const char* const* commands = argc > 1 ? argv + 1 : demo;
    const size_t count = argc > 1 ? argc - 1 : 3;

    struct Worker {
        const char* command;
        pid_t pid;
    };
    std::vector<Worker> started;
    int failures = 0;
    SYS_spawn_options o;
    o.no_wait = 1;
    for (const char* const* c = commands; *c; ++c) {
        const char* command = *c;
        SYS_spawn_result r;
        if (SYS_spawn_process_opts(command, &o, &r) != 0) {  // the library wrote why on stderr
            std::printf("could not start: %s\n", command);
            ++failures;
            continue;
        }
        std::printf("started: %s (pid %d)\n", command, static_cast<int>(r.pid));
        std::fflush(stdout);  // before the workers' own output
        started.push_back({command, r.pid});
    }

    // By pid, so that no child is left behind and none is taken from another part of the program.
    for (const Worker& w : started) {
        SYS_spawn_result r;
        if (SYS_wait_process(w.pid, 0, 0, &r) != 0) {
            ++failures;
        } else if (!r.exited || r.exit_status != 0) {
            std::printf("failed: %s (%s %d)\n", w.command, r.exited ? "exit status" : "signal",
                        r.exited ? r.exit_status : r.term_signal);
            ++failures;
        }
    }
    std::printf("%zu of %zu workers started and waited for, %d failed\n", started.size(), count, failures);
    return failures == 0 ? 0 : 1;
}
