// SPDX-License-Identifier: MIT
// Runs one build step with its output in a log file and reports how it ended.
// usage: build_step COMMAND_TEXT [LOGFILE]
//   e.g. BUILD_DIR=out build_step 'make -C SUB[BUILD_DIR] all'
#include <cstdio>

#include <sysspawn.h>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s COMMAND_TEXT [LOGFILE]\n", argv[0]);
        return 2;
    }
    // References such as SUB[BUILD_DIR] are read from the environment when the step is launched.
    const char* step = argv[1];
    const char* logfile = argc > 2 ? argv[2] : "build.log";

    int status = 0;
    if (SYS_spawn_process(step, logfile, &status) != 0) {
        std::fprintf(stderr, "build step could not be run: %s\n", step);  // the library said why
        return 127;
    }
    if (status != 0) {
        std::printf("build step failed with status %d; its output is in %s\n", status, logfile);
        return 1;
    }
    std::printf("build step succeeded; its output is in %s\n", logfile);
    return 0;
}
