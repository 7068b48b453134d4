// SPDX-License-Identifier: MIT
// Feeds a child through one pipe and reads its output from another.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <sysspawn.h>

int main() {
    // Close-on-exec, so that no other child we start holds these pipes open;
    // the library still gives this child its own ends as stdin and stdout.
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        return 1;
    }
    pid_t pid;
    if (SYS_spawn_process_non_block_pid("sort -r", nullptr, to_child, from_child, &pid) != 0) return 127;
    // Our copies of the child's ends: without closing them we never see EOF.
    close(to_child[0]);
    close(from_child[1]);

    // Small input: a larger one is written from another thread or with poll(),
    // since the child may fill its output pipe before it has read all its input.
    const std::string input = "apple\ncherry\nbanana\n";
    if (write(to_child[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::perror("write");
    close(to_child[1]);  // EOF: sort can now answer

    std::string output;
    char buf[4096];
    ssize_t n;
    while ((n = read(from_child[0], buf, sizeof buf)) > 0) output.append(buf, n);
    close(from_child[0]);

    // This child alone: another thread's children are not ours to reap.
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "sort failed\n");
        return 1;
    }
    std::printf("sorted:\n%s", output.c_str());
    return 0;
}
