// SPDX-License-Identifier: MIT
// A remote shell without a network, for the quoting tests: `fake_rsh [OPTION...] HOST COMMAND`
// runs COMMAND with /bin/sh -c as a remote side does, in a session of its own, and exits with
// its status (255 if a signal ended it, as ssh does). Host "refused" fails as a connection
// would. $FAKE_RSH_ARGS, if set, receives the words it got, each ended by a NUL. Named rcp or
// scp, it only records its words.
//
// As on a real remote side, COMMAND's parent is a session process that ends when the local
// side goes (it watches a pipe this process holds) and whose own parent, a reaper that lives
// on, takes it at once: COMMAND's parent is then gone, not a zombie.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void session(int life, int status_out, const char* command) {
    pid_t pid = fork();
    if (pid < 0) _exit(255);
    if (pid == 0) {
        close(life);
        close(status_out);
        setsid();
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        _exit(127);
    }
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            unsigned char code = WIFEXITED(status) ? static_cast<unsigned char>(WEXITSTATUS(status)) : 255;
            if (write(status_out, &code, 1) < 0) _exit(255);
            _exit(0);
        }
        pollfd watch{life, POLLIN, 0};
        if (poll(&watch, 1, 10) > 0) _exit(255);  // the local side is gone: so is the connection
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* log = std::getenv("FAKE_RSH_ARGS")) {
        int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        for (int i = 0; fd >= 0 && i < argc; ++i)
            if (write(fd, argv[i], std::strlen(argv[i]) + 1) < 0) break;
        if (fd >= 0) close(fd);
    }
    const char* name = std::strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];
    if (std::strcmp(name, "rcp") == 0 || std::strcmp(name, "scp") == 0) return 0;
    if (argc < 3) {
        std::fprintf(stderr, "usage: fake_rsh [OPTION...] HOST COMMAND\n");
        return 255;
    }
    if (std::strcmp(argv[argc - 2], "refused") == 0) {
        std::fprintf(stderr, "fake_rsh: connect to host refused: Connection refused\n");
        return 255;
    }
    int life[2], status[2];
    if (pipe(life) != 0 || pipe(status) != 0) return 255;
    pid_t reaper = fork();
    if (reaper < 0) return 255;
    if (reaper == 0) {
        close(life[1]);
        close(status[0]);
        pid_t pid = fork();
        if (pid < 0) _exit(255);
        if (pid == 0) session(life[0], status[1], argv[argc - 1]);
        close(life[0]);
        close(status[1]);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(life[0]);
    close(status[1]);
    unsigned char code = 255;
    ssize_t n;
    while ((n = read(status[0], &code, 1)) < 0 && errno == EINTR) {
    }
    while (waitpid(reaper, nullptr, 0) < 0 && errno == EINTR) {
    }
    return n == 1 ? code : 255;
}
