// SPDX-License-Identifier: MIT
#include <sysspawn.h>

#include <cstdio>
#include <cstring>

int main() {
    // The string and the three numbers come from one project version.
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "%d.%d.%d", SYSSPAWN_VERSION_MAJOR, SYSSPAWN_VERSION_MINOR,
                  SYSSPAWN_VERSION_PATCH);
    if (std::strcmp(numbers, SYSSPAWN_VERSION) != 0) {
        std::fprintf(stderr, "SYSSPAWN_VERSION is %s, its numbers say %s\n", SYSSPAWN_VERSION, numbers);
        return 1;
    }
#ifdef SYSSPAWN_CONSUMER_EXPECTED_VERSION
    // The header must be the one of the package that was found, not a stale copy.
    if (std::strcmp(SYSSPAWN_VERSION, SYSSPAWN_CONSUMER_EXPECTED_VERSION) != 0) {
        std::fprintf(stderr, "sysspawn.h says %s, the package %s\n", SYSSPAWN_VERSION,
                     SYSSPAWN_CONSUMER_EXPECTED_VERSION);
        return 1;
    }
#endif
    int status = -1;
    if (SYS_spawn_process("false", nullptr, &status) != 0 || status != 1) {
        std::fprintf(stderr, "expected status 1 from false, got %d\n", status);
        return 1;
    }
    std::printf("consumer: false exited with status 1 (sysspawn %s)\n", SYSSPAWN_VERSION);
    return 0;
}
