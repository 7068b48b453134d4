// SPDX-License-Identifier: MIT
// The child that the launch tests start, so they can see what it got.
//
//   probe args ...          prints its whole argv, argv[0] included, one per line
//   probe cat               copies stdin to stdout
//   probe count             reads stdin to the end, prints the number of bytes
//   probe spew N            writes N bytes ('a' to 'z' over and over) to stdout
//   probe lines N TEXT      writes N lines "TEXT 1" to "TEXT N" to stdout, one write each
//   probe fds               lists its open descriptors: "N TARGET ACCESS" a line,
//                           TARGET as readlink(/proc/self/fd/N), ACCESS r, w or rw
//   probe fdsfile PATH      the same list into PATH, so any stream may be closed
//   probe env NAME          prints the value of NAME, or "(unset)"
//   probe environ           prints its whole environment, one entry a line, in order
//   probe sigchld           prints the SIGCHLD disposition: "SIG_DFL", "SIG_IGN" or
//                           "handler", then " nocldwait" if SA_NOCLDWAIT is set
//   probe spawnwait         forks a child that exits 7 and waits for it; prints
//                           "child exited 7" and exits 0, else prints why and exits 1
//   probe exit N            exits with status N
//   probe kill SIG          ends itself with signal SIG (default action, unblocked)
//   probe write FD TEXT ... writes each TEXT to its FD, in order
//   probe cwd               prints its working directory
//   probe pgrp              prints its pid and its process group: "PID PGID"
//   probe limit RES ...     prints each resource limit numbered RES, one a line:
//                           "SOFT HARD", each a number or "inf"
//   probe sigs              prints its SigBlk and SigIgn lines from /proc/self/status
//   probe cgroup            prints its cgroup v2 path (the "0::" line of /proc/self/cgroup)
//   probe caught            prints "caught N": how often the signal of `catch` came
//   probe seen PATH ...     writes to PATH what it was started with: its argv, its
//                           working directory, whether it leads its process group,
//                           its descriptors (as fds lists them), its SigBlk and
//                           SigIgn lines and every SYSSPAWN_T_* variable
//
// Prefix commands do their part, then run the command that follows:
//   probe sleep MS ...      sleeps MS milliseconds
//   probe pidfile PATH ...  writes its pid and a newline to PATH
//   probe argsfile PATH ... writes its whole argv, one per line, to PATH
//   probe stamp PATH ...    appends "PID NS\n" to PATH in one write: its pid and
//                           the CLOCK_MONOTONIC nanoseconds it began at
//   probe close FD ...      closes FD
//   probe ignore SIG ...    sets SIG to SIG_IGN
//   probe default SIG ...   sets SIG to SIG_DFL
//   probe corelimit N ...   sets its soft RLIMIT_CORE to N bytes, or with "max" to
//                           its hard limit
//   probe catch SIG ...     counts each SIG that comes from now on (see caught)
//   probe spin MS ...       keeps a processor busy for MS milliseconds, so a
//                           signal is taken the moment it comes
//   probe burn MS ...       keeps a processor busy until it has used MS milliseconds
//                           of processor time
//   probe touch MIB ...     allocates MIB MiB and writes to every page of it
//   probe grandchild MS ... forks a child of its own, in its group and holding
//                           every descriptor it holds, that sleeps MS milliseconds
//   probe onterm MS PATH ...
//                           on SIGTERM: sleeps MS milliseconds, writes "done" to
//                           PATH and exits 0 (a cleanup that takes a while)
//   probe stop ...          stops itself with SIGSTOP
//   probe termstamp PATH ...
//                           on SIGTERM: appends the CLOCK_MONOTONIC nanoseconds
//                           and a newline to PATH, and goes on
//   probe detached MS ...   as grandchild, but the child calls setsid (leaving the
//                           group) and prints its pid and a newline first
//   probe member MIB ...    forks a child of its own, in its group, that ignores
//                           SIGTERM, writes to MIB MiB of memory and then sleeps
//                           60 s; the probe goes on once the child has done so
//   probe graced PATH ...   forks a child of its own, in its group, that from its
//                           first SIGTERM on writes "TERM_NS LAST_NS\n" over PATH
//                           every millisecond until it is killed (CLOCK_MONOTONIC:
//                           when SIGTERM came, and the last moment it ran)
// With nothing after a prefix command the probe exits 0.
//
// Plain POSIX on purpose: the probe links nothing of the library.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

int whole_argc;
char** whole_argv;
volatile sig_atomic_t caught_count = 0;

void count_signal(int) { caught_count = caught_count + 1; }

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool print(const char* text) { return write_all(1, text, std::strlen(text)); }

int usage(const char* what) {
    std::fprintf(stderr, "probe: bad command: %s\n", what ? what : "(none)");
    return 100;
}

int cmd_args() {
    for (int i = 0; i < whole_argc; ++i)
        if (!print(whole_argv[i]) || !print("\n")) return 1;
    return 0;
}

// One line per word after "hexargs", as hex, so newlines and every byte show.
int cmd_hexargs() {
    static const char digits[] = "0123456789abcdef";
    for (int i = 2; i < whole_argc; ++i) {
        std::string line;
        for (const char* c = whole_argv[i]; *c; ++c) {
            line += digits[static_cast<unsigned char>(*c) >> 4];
            line += digits[static_cast<unsigned char>(*c) & 15];
        }
        line += '\n';
        if (!print(line.c_str())) return 1;
    }
    return 0;
}

int cmd_cat() {
    char buf[65536];
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 1;
        if (n == 0) return 0;
        if (!write_all(1, buf, static_cast<size_t>(n))) return 1;
    }
}

int cmd_count() {
    char buf[65536];
    unsigned long long total = 0;
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 1;
        if (n == 0) break;
        total += static_cast<unsigned long long>(n);
    }
    std::printf("%llu\n", total);
    return 0;
}

int cmd_spew(const char* count) {
    char buf[65536];
    for (size_t i = 0; i < sizeof buf; ++i) buf[i] = static_cast<char>('a' + i % 26);
    unsigned long long left = std::strtoull(count, nullptr, 10);
    while (left > 0) {
        size_t n = left < sizeof buf ? static_cast<size_t>(left) : sizeof buf;
        if (!write_all(1, buf, n)) return 1;
        left -= n;
    }
    return 0;
}

// One write per line, so that two probes on one file would mix their lines.
int cmd_lines(const char* count, const char* text) {
    long n = std::atol(count);
    char line[256];
    for (long i = 1; i <= n; ++i) {
        int len = std::snprintf(line, sizeof line, "%s %ld\n", text, i);
        if (len < 0 || !write_all(1, line, std::min(static_cast<size_t>(len), sizeof line - 1))) return 1;
    }
    return 0;
}

// `out` is left out of the list when it is the probe's own file.
int cmd_fds(int out, bool own_out) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 1;
    int own = dirfd(dir);
    char line[4200];
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd == own || (own_out && fd == out)) continue;
        char path[64];
        char target[4096];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        ssize_t len = readlink(path, target, sizeof target - 1);
        target[len < 0 ? 0 : len] = '\0';
        int flags = fcntl(fd, F_GETFL);
        int mode = flags & O_ACCMODE;
        const char* access = mode == O_RDONLY ? "r" : mode == O_WRONLY ? "w" : "rw";
        int n = std::snprintf(line, sizeof line, "%d %s %s\n", fd, target, access);
        if (n < 0 || !write_all(out, line, static_cast<size_t>(n))) return 1;
    }
    closedir(dir);
    return 0;
}

int cmd_fdsfile(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    int status = cmd_fds(fd, true);
    close(fd);
    return status;
}

int cmd_corelimit(const char* bytes) {
    rlimit limit;
    if (getrlimit(RLIMIT_CORE, &limit) != 0) return 1;
    limit.rlim_cur = std::strcmp(bytes, "max") == 0 ? limit.rlim_max : std::strtoull(bytes, nullptr, 10);
    return setrlimit(RLIMIT_CORE, &limit) == 0 ? 0 : 1;
}

int cmd_limit(int argc, char** argv) {
    auto text = [](rlim_t value) {
        return value == RLIM_INFINITY ? std::string("inf") : std::to_string(static_cast<unsigned long long>(value));
    };
    for (int i = 0; i < argc; ++i) {
        rlimit limit;
        if (getrlimit(std::atoi(argv[i]), &limit) != 0) return 1;
        std::printf("%s %s\n", text(limit.rlim_cur).c_str(), text(limit.rlim_max).c_str());
    }
    return 0;
}

// The pages stay ours until the probe exits, so they count in its peak.
char* touched = nullptr;

bool touch(long mib) {
    const size_t size = static_cast<size_t>(mib) << 20;
    char* block = static_cast<char*>(std::malloc(size));
    if (!block) return false;
    touched = block;
    for (size_t at = 0; at < size; at += 4096) static_cast<volatile char*>(block)[at] = 1;
    return true;
}

int cmd_environ() {
    for (char** e = environ; *e; ++e)
        if (!print(*e) || !print("\n")) return 1;
    return 0;
}

int cmd_sigchld() {
    struct sigaction act;
    if (sigaction(SIGCHLD, nullptr, &act) != 0) return 1;
    const char* kind = act.sa_handler == SIG_DFL ? "SIG_DFL" : act.sa_handler == SIG_IGN ? "SIG_IGN" : "handler";
    print(kind);
    if (act.sa_flags & SA_NOCLDWAIT) print(" nocldwait");
    print("\n");
    return 0;
}

int cmd_spawnwait() {
    pid_t pid = fork();
    if (pid < 0) {
        std::printf("fork failed: %s\n", std::strerror(errno));
        return 1;
    }
    if (pid == 0) _exit(7);
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
    if (got != pid) {
        std::printf("waitpid failed: %s\n", std::strerror(errno));
        return 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 7) {
        std::printf("child status %#x\n", status);
        return 1;
    }
    std::printf("child exited 7\n");
    return 0;
}

int cmd_kill(const char* sig_text) {
    int sig = std::atoi(sig_text);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    kill(getpid(), sig);
    return 101;  // only when the signal does not end the process
}

int cmd_write(int argc, char** argv) {
    if (argc % 2 != 0) return usage("write takes FD TEXT pairs");
    for (int i = 0; i < argc; i += 2)
        if (!write_all(std::atoi(argv[i]), argv[i + 1], std::strlen(argv[i + 1]))) return 1;
    return 0;
}

int cmd_cwd() {
    char dir[4096];
    if (!getcwd(dir, sizeof dir)) return 1;
    return print(dir) && print("\n") ? 0 : 1;
}

int cmd_pgrp() {
    std::printf("%ld %ld\n", static_cast<long>(getpid()), static_cast<long>(getpgrp()));
    return 0;
}

int cmd_sigs() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 1;
    char line[256];
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "SigBlk:", 7) == 0 || std::strncmp(line, "SigIgn:", 7) == 0) print(line);
    std::fclose(f);
    return 0;
}

int cmd_seen(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    for (int i = 0; i < whole_argc; ++i) dprintf(fd, "argv %s\n", whole_argv[i]);
    char dir[4096];
    dprintf(fd, "cwd %s\n", getcwd(dir, sizeof dir) ? dir : "?");
    dprintf(fd, "leads its group: %s\n", getpgrp() == getpid() ? "yes" : "no");
    int status = cmd_fds(fd, true);
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "SigBlk:", 7) == 0 || std::strncmp(line, "SigIgn:", 7) == 0) dprintf(fd, "%s", line);
        std::fclose(f);
    }
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "SYSSPAWN_T_", 11) == 0) dprintf(fd, "env %s\n", *e);
    close(fd);
    return status;
}

void sleep_ms(long ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

long long monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

volatile sig_atomic_t term_came = 0;
long long term_ns;

void note_term(int) {
    if (!term_came) term_ns = monotonic_ns();
    term_came = 1;
}

// Forks a child in the probe's group that runs `body` and never returns;
// the probe goes on once the child wrote to the pipe `body` is given.
int fork_member(void (*body)(int ready, const char* arg), const char* arg) {
    int ready[2];
    if (pipe(ready) != 0) return 1;
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        close(ready[0]);
        body(ready[1], arg);
        _exit(0);
    }
    close(ready[1]);
    char byte;
    ssize_t n;
    while ((n = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    return n == 1 ? 0 : 1;
}

void hold_memory(int ready, const char* mib) {
    signal(SIGTERM, SIG_IGN);
    size_t bytes = std::strtoull(mib, nullptr, 10) << 20;
    char* block = static_cast<char*>(std::malloc(bytes));
    if (!block) _exit(1);
    for (size_t at = 0; at < bytes; at += 4096) block[at] = 1;
    if (write(ready, "x", 1) != 1) _exit(1);
    close(ready);
    sleep_ms(60000);
    block[bytes / 2] = 2;  // used after the sleep: the compiler keeps every page written
}

void stamp_after_term(int ready, const char* path) {
    struct sigaction act {};
    act.sa_handler = note_term;
    sigemptyset(&act.sa_mask);
    sigaction(SIGTERM, &act, nullptr);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(ready, "x", 1) != 1) _exit(1);
    close(ready);
    long long until = monotonic_ns() + 60000000000LL;
    while (monotonic_ns() < until) {
        if (term_came) {
            char line[64];
            int n = std::snprintf(line, sizeof line, "%020lld %020lld\n", term_ns, monotonic_ns());
            if (n > 0 && pwrite(fd, line, static_cast<size_t>(n), 0) != n) _exit(1);
        }
        sleep_ms(1);
    }
}

long onterm_ms;
const char* onterm_path;

void on_term(int) {
    sleep_ms(onterm_ms);
    int fd = open(onterm_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        write_all(fd, "done", 4);
        close(fd);
    }
    _exit(0);
}

int cmd_cgroup() {
    FILE* f = std::fopen("/proc/self/cgroup", "r");
    if (!f) return 1;
    char line[4096];
    int status = 1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "0::", 3) == 0) {
            print(line + 3);
            status = 0;
        }
    std::fclose(f);
    return status;
}

const char* termstamp_path;

// Appends the moment SIGTERM came and goes on: only a SIGKILL ends it then.
void on_term_stamp(int) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[32];
    int n = 0;
    long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    char digits[24];
    int d = 0;
    do digits[d++] = static_cast<char>('0' + ns % 10);
    while ((ns /= 10) > 0);
    while (d > 0) line[n++] = digits[--d];
    line[n++] = '\n';
    int fd = open(termstamp_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        write_all(fd, line, static_cast<size_t>(n));
        close(fd);
    }
}

int run(int argc, char** argv) {
    if (argc == 0) return 0;
    const char* cmd = argv[0];
    auto is = [cmd](const char* name) { return std::strcmp(cmd, name) == 0; };
    if (is("args")) return cmd_args();
    if (is("cat")) return cmd_cat();
    if (is("hexargs")) return cmd_hexargs();
    if (is("count")) return cmd_count();
    if (is("fds")) return cmd_fds(1, false);
    if (is("environ")) return cmd_environ();
    if (is("sigchld")) return cmd_sigchld();
    if (is("spawnwait")) return cmd_spawnwait();
    if (is("write")) return cmd_write(argc - 1, argv + 1);
    if (is("cwd")) return cmd_cwd();
    if (is("pgrp")) return cmd_pgrp();
    if (is("sigs")) return cmd_sigs();
    if (is("cgroup")) return cmd_cgroup();
    if (is("caught")) {
        std::printf("caught %d\n", static_cast<int>(caught_count));
        return 0;
    }
    if (is("stop")) {
        raise(SIGSTOP);
        return run(argc - 1, argv + 1);
    }
    if (argc < 2) return usage(cmd);
    if (is("spew")) return cmd_spew(argv[1]);
    if (is("lines")) return argc < 3 ? usage("lines takes N TEXT") : cmd_lines(argv[1], argv[2]);
    if (is("fdsfile")) return cmd_fdsfile(argv[1]);
    if (is("seen")) return cmd_seen(argv[1]);
    if (is("limit")) return cmd_limit(argc - 1, argv + 1);
    if (is("env")) {
        const char* value = std::getenv(argv[1]);
        print(value ? value : "(unset)");
        print("\n");
        return 0;
    }
    if (is("exit")) return std::atoi(argv[1]);
    if (is("kill")) return cmd_kill(argv[1]);
    if (is("sleep")) {
        sleep_ms(std::atol(argv[1]));
    } else if (is("pidfile")) {
        FILE* f = std::fopen(argv[1], "w");
        if (!f) return 1;
        std::fprintf(f, "%ld\n", static_cast<long>(getpid()));
        std::fclose(f);
    } else if (is("argsfile")) {
        int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return 1;
        for (int i = 0; i < whole_argc; ++i)
            if (!write_all(fd, whole_argv[i], std::strlen(whole_argv[i])) || !write_all(fd, "\n", 1)) return 1;
        close(fd);
    } else if (is("stamp")) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        char line[64];
        int n = std::snprintf(line, sizeof line, "%ld %lld\n", static_cast<long>(getpid()),
                              static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0 || n <= 0 || !write_all(fd, line, static_cast<size_t>(n))) return 1;
        close(fd);
    } else if (is("close")) {
        close(std::atoi(argv[1]));
    } else if (is("corelimit")) {
        if (cmd_corelimit(argv[1]) != 0) return 1;
    } else if (is("ignore") || is("default")) {
        signal(std::atoi(argv[1]), is("ignore") ? SIG_IGN : SIG_DFL);
    } else if (is("burn")) {
        // Processor time, not wall time: a loaded machine stretches the wall.
        // The clock is a system call, so it is read between runs of user work.
        timespec used;
        volatile unsigned long work = 0;
        do {
            for (int i = 0; i < 1000000; ++i) work = work + 1;
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
        } while (used.tv_sec * 1000 + used.tv_nsec / 1000000 < std::atol(argv[1]));
    } else if (is("spin")) {
        timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        do clock_gettime(CLOCK_MONOTONIC, &now);
        while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < std::atol(argv[1]));
    } else if (is("touch")) {
        if (!touch(std::atol(argv[1]))) return 1;
    } else if (is("catch")) {
        struct sigaction act {};
        act.sa_handler = count_signal;
        sigemptyset(&act.sa_mask);
        sigaction(std::atoi(argv[1]), &act, nullptr);
    } else if (is("termstamp")) {
        termstamp_path = argv[1];
        struct sigaction act {};
        act.sa_handler = on_term_stamp;
        sigemptyset(&act.sa_mask);
        sigaction(SIGTERM, &act, nullptr);
    } else if (is("onterm")) {
        if (argc < 3) return usage("onterm takes MS PATH");
        onterm_ms = std::atol(argv[1]);
        onterm_path = argv[2];
        signal(SIGTERM, on_term);
        return run(argc - 3, argv + 3);
    } else if (is("detached")) {
        // The parent goes on only once the child has left the group: a group
        // ended as the parent ends would otherwise take a child not yet gone.
        int ready[2];
        if (pipe(ready) != 0) return 1;
        pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid == 0) {
            setsid();
            std::printf("%ld\n", static_cast<long>(getpid()));
            std::fflush(stdout);
            close(ready[0]);
            if (write(ready[1], "x", 1) != 1) _exit(1);
            close(ready[1]);
            sleep_ms(std::atol(argv[1]));
            _exit(0);
        }
        close(ready[1]);
        char byte;
        while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
        }
        close(ready[0]);
    } else if (is("member")) {
        if (fork_member(hold_memory, argv[1]) != 0) return 1;
    } else if (is("graced")) {
        if (fork_member(stamp_after_term, argv[1]) != 0) return 1;
    } else if (is("grandchild")) {
        pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid == 0) {
            sleep_ms(std::atol(argv[1]));
            _exit(0);
        }
    } else {
        return usage(cmd);
    }
    return run(argc - 2, argv + 2);
}

}  // namespace

int main(int argc, char** argv) {
    whole_argc = argc;
    whole_argv = argv;
    int status = run(argc - 1, argv + 1);
    std::fflush(stdout);
    return status;
}
