// SPDX-License-Identifier: MIT
#include <sysspawn.h>

// Calls the library from plain C and exits with the spawn call's result.
int main(void) {
    int status = -1;
    return SYS_spawn_process("true", 0, &status);
}
