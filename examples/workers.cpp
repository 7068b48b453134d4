// Starts workers without waiting for them; the system reaps each as it ends.
// usage: workers [COMMAND_TEXT...]
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include <sysspawn.h>

int main(int argc, char** argv) {
    if (SYS_no_zombies() != 0) {
        std::perror("SYS_no_zombies");
        return 1;
    }
    std::vector<const char*> jobs(argv + 1, argv + argc);
    if (jobs.empty()) jobs = {"sleep 0.3", "sleep 0.1", "sleep 0.2"};
    for (const char* job : jobs) {
        if (SYS_spawn_process_non_block(job, nullptr, nullptr, nullptr) != 0) return 127;
        std::printf("started: %s\n", job);
    }

    // A server would simply go on with its work here. This demo waits instead:
    // with ended children reaped by the system, wait() returns only once all
    // of them have ended, and then fails with ECHILD.
    while (wait(nullptr) != -1 || errno == EINTR) {
    }
    std::printf("all %zu workers ended, none left as a zombie\n", jobs.size());
    return 0;
}
