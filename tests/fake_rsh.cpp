// SPDX-License-Identifier: MIT
// A remote shell without a network, for the quoting tests: `fake_rsh [OPTION...] HOST COMMAND`
// runs COMMAND with /bin/sh -c as a remote side does, in a session of its own, and exits with
// its status (255 if a signal ended it, as ssh does). Host "refused" fails as a connection
// would. $FAKE_RSH_ARGS, if set, receives the words it got, each ended by a NUL. Named rcp or
// scp, it only records its words. $FAKE_RSH_STATUS_TAIL, if set, replaces what follows the
// marker word of each status line on COMMAND's stderr. $FAKE_RSH_SHELL, if set, is the login
// shell in place of /bin/sh, and $FAKE_RSH_PRELUDE, if set, runs in it before COMMAND (a
// profile's `readonly`). With -G it prints its configuration, as ssh does, records nothing and
// ends: `connecttimeout` is $FAKE_RSH_CONNECT_TIMEOUT, or none.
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
#include <string>

namespace {

constexpr char kStatusPrefix[] = "sysspawn-remote-status-";

// A line of COMMAND's stderr as the local side gets it: a status line keeps
// its marker word and gets `tail` in place of the rest.
void pass_line(const std::string& line, const char* tail) {
    std::string out = line;
    if (line.compare(0, sizeof kStatusPrefix - 1, kStatusPrefix) == 0) out = line.substr(0, line.find(' ')) + tail;
    for (size_t at = 0; at < out.size();) {
        ssize_t n = write(2, out.data() + at, out.size() - at);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

// Copies COMMAND's stderr from `from` line by line; false at its end.
bool pass_err(int from, std::string& pending, const char* tail) {
    char buffer[4096];
    ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
        if (!pending.empty()) pass_line(pending, tail);
        return false;
    }
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
        pass_line(pending.substr(0, end + 1), tail);
    return true;
}

[[noreturn]] void session(int life, int status_out, const char* command) {
    // $FAKE_RSH_STATUS_TAIL: a damaged status line, as a broken remote side could send one.
    const char* tail = std::getenv("FAKE_RSH_STATUS_TAIL");
    int err[2] = {-1, -1};
    if (tail && pipe(err) != 0) _exit(255);
    pid_t pid = fork();
    if (pid < 0) _exit(255);
    if (pid == 0) {
        close(life);
        close(status_out);
        if (tail) {
            dup2(err[1], 2);
            close(err[0]);
            close(err[1]);
        }
        setsid();
        const char* shell = std::getenv("FAKE_RSH_SHELL");
        const char* prelude = std::getenv("FAKE_RSH_PRELUDE");
        std::string text = std::string(prelude ? prelude : "") + command;
        execl(shell ? shell : "/bin/sh", shell ? shell : "sh", "-c", text.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (tail) close(err[1]);
    std::string pending;
    int code = -1;
    for (;;) {
        int status = 0;
        if (code < 0 && waitpid(pid, &status, WNOHANG) == pid)
            code = WIFEXITED(status) ? static_cast<unsigned char>(WEXITSTATUS(status)) : 255;
        if (code >= 0 && err[0] < 0) {
            unsigned char byte = static_cast<unsigned char>(code);
            if (write(status_out, &byte, 1) < 0) _exit(255);
            _exit(0);
        }
        pollfd watch[2] = {{life, POLLIN, 0}, {err[0], POLLIN, 0}};
        if (poll(watch, 2, 10) <= 0) continue;
        if (watch[0].revents) _exit(255);  // the local side is gone: so is the connection
        if (watch[1].revents && !pass_err(err[0], pending, tail)) {
            close(err[0]);
            err[0] = -1;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-G") != 0) continue;
        const char* timeout = std::getenv("FAKE_RSH_CONNECT_TIMEOUT");
        std::printf("user someone\nconnecttimeout %s\nconnectionattempts 1\n", timeout ? timeout : "none");
        return 0;
    }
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
