#include <sysspawn.h>

#include <cstdio>

int main() {
    int status = -1;
    if (SYS_spawn_process("false", nullptr, &status) != 0 || status != 1) {
        std::fprintf(stderr, "expected status 1 from false, got %d\n", status);
        return 1;
    }
    std::puts("consumer: false exited with status 1");
    return 0;
}
