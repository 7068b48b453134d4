// SPDX-License-Identifier: MIT
#include "python_run.h"

#include "contenders.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Keeps one interpreter running as a child process and asks it, over a pair of pipes, to time
// commands. The constructor starts it and reads the version line the script prints first. Each
// later request is one line written and one answer line read, in lockstep. Closing the request
// pipe ends the script, after which the destructor reaps the child.
extern char** environ;

namespace bench {
namespace {

// One request per line, one answer per line: "<ns> <bytes> <returncode>".
const char* const script = R"(import subprocess, sys, time
print(sys.version.split()[0], flush=True)
for line in sys.stdin:
    argv = line.split()
    start = time.perf_counter_ns()
    r = subprocess.run(argv, capture_output=True)
    n, code = len(r.stdout), r.returncode
    del r
    print(time.perf_counter_ns() - start, n, code, flush=True)
)";

}  // namespace

PythonRun::PythonRun(const char* python) {
    if (access(python, X_OK) != 0)
        return;
    int to[2], from[2];
    // Close-on-exec leaves the child only the copies made on 0 and 1. If it also inherited to[1],
    // it would hold its own input open and never see the end of it.
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0)
        fail("pipe2", std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    const char* argv[] = {python, "-c", script, nullptr};
    int err = posix_spawn(&pid_, python, &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With from[1] still open here, a dead interpreter would leave the reads below waiting instead
    // of giving end of file.
    close(to[0]);
    close(from[1]);
    if (err != 0) {
        close(to[1]);
        close(from[0]);
        pid_ = -1;
        return;
    }
    to_ = fdopen(to[1], "w");
    from_ = fdopen(from[0], "r");
    char line[64] = {};
    if (!std::fgets(line, sizeof line, from_))
        fail("python3", "no version line");
    version_ = std::string(line, std::strcspn(line, "\n"));
}

PythonRun::~PythonRun() {
    if (!to_)
        return;
    std::fclose(to_);  // end of input ends the loop
    std::fclose(from_);
    int w_status;
    while (waitpid(pid_, &w_status, 0) < 0 && errno == EINTR) {
    }
}

double PythonRun::time_run(const std::string& command, size_t expected) {
    std::fprintf(to_, "%s\n", command.c_str());
    // The stream to a pipe is buffered, so without the flush the request would stay here while
    // both sides wait.
    std::fflush(to_);
    double ns = 0;
    size_t bytes = 0;
    int code = -1;
    if (std::fscanf(from_, "%lf %zu %d", &ns, &bytes, &code) != 3)
        fail("python3 subprocess.run", "no answer");
    if (code != 0 || bytes != expected)
        fail("python3 subprocess.run", command + ": exit " + std::to_string(code) + ", " + std::to_string(bytes) +
                                           " bytes");
    return ns;
}

}  // namespace bench
