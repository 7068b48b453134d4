// SPDX-License-Identifier: MIT
// Runs one table of launches through the per-launch functions and prints,
// for each, what the caller got and what the child saw. The start path is
// chosen once per process, so test_start_paths runs this program once per
// path and compares the reports.
//
//   start_cases DIR              DIR: a scratch folder, the same for every run
//   start_cases DIR refuse N     first a seccomp filter: clone3 fails with errno N
//   start_cases DIR count        first a seccomp filter that sends each clone3 to a
//                                thread of ours, which answers ENOSYS; the count
//                                goes to stderr at the end
//
// The caller blocks SIGUSR1, ignores SIGUSR2 and SIGPIPE and has handlers on
// SIGTERM and SIGINT through every launch; fd 9 is open without close-on-exec.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sysspawn.h"

namespace {

// Must be set before cases() or report() runs, since both build their paths from it by plain
// concatenation.
std::string g_dir;
FILE* g_report;  // the caller's stdout and stderr, so that the children get /dev/null on theirs
FILE* g_diag;
// Atomic because the listener thread raises it while main reads it at the end.
std::atomic<int> g_clone3_calls{0};
// Carries the seccomp listener's descriptor number from main to answer_clone3(). Both are threads
// of one process, so the bare number is enough.
int g_listener_pipe[2];

// A file that cannot be opened gives an empty string, so a launch whose child wrote nothing just
// adds no lines to the report.
std::string read_text(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

// Pipe inodes differ between runs; what a descriptor is does not.
std::string normalized(std::string text) {
    // "pipe:[4711]" at position 0 has its bracket at 10, so 11 characters become "pipe". The
    // replacement no longer matches the search text, which is what lets the loop move on to the
    // next one and end.
    for (size_t at; (at = text.find("pipe:[")) != std::string::npos;)
        text.replace(at, text.find(']', at) + 1 - at, "pipe");
    return text;
}

void write_file(const std::string& path, const char* text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0 || write(fd, text, std::strlen(text)) < 0) std::perror(path.c_str());
    close(fd);
    // The mode given to open() is cut by the umask and ignored for a file that already exists, and
    // the scratch folder is reused between runs, so the mode is set again here.
    chmod(path.c_str(), mode);
}

// Three fresh pairs for each launch. Close-on-exec keeps the pairs a case does not use from
// turning up among the child's descriptors.
struct Pipes {
    int in[2], out[2], err[2];
    Pipes() {
        for (int* p : {in, out, err})
            if (pipe2(p, O_CLOEXEC) != 0) std::perror("pipe2");
    }
    ~Pipes() {
        for (int* p : {in, out, err}) {
            close(p[0]);
            close(p[1]);
        }
    }
};

// An entry without a third field keeps the empty function and so runs with the options report()
// starts from. The function returns before the launch, so whatever it points the options at must
// outlive it; hence the statics in cases().
struct Case {
    const char* name;
    std::vector<std::string> words;  // "SEEN" stands for the file the probe writes
    std::function<void(SYS_spawn_options&, Pipes&)> set = [](SYS_spawn_options&, Pipes&) {};
};

void report(const Case& c) {
    const std::string seen = g_dir + "/seen";
    // A file left by the previous case or an earlier run would otherwise be reported as this
    // child's.
    unlink(seen.c_str());
    // A copy, because the case is const. The swap of "SEEN" must be finished before argv is
    // filled, as assigning to a string can move the text that c_str() pointed to.
    std::vector<std::string> words = c.words;
    for (std::string& w : words)
        if (w == "SEEN") w = seen;
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    Pipes pipes;
    SYS_spawn_options o;
    o.quiet = 1;
    c.set(o, pipes);
    SYS_spawn_result r;
    int rc = SYS_spawn_argv_opts(argv.data(), &o, &r);
    // Noted before the wait and the close below. The report says only whether there was a pidfd,
    // as its number says nothing comparable.
    bool had_pidfd = r.pidfd >= 0;
    // With no_wait the exit fields are not final yet, so the child is waited for before anything
    // is printed; the pidfd is then this function's to close. A launch that failed has no child to
    // wait for.
    if (rc == 0 && o.no_wait) {
        SYS_spawn_result* one[] = {&r};
        size_t ended;
        if (SYS_wait_any(one, 1, -1, &ended) != 0) std::fprintf(g_report, "wait_any failed: %s\n", r.message);
        if (r.pidfd >= 0) close(r.pidfd);
    }
    // The pid is left out, as it would differ in every run and spoil the comparison. The message
    // is printed without a newline of its own; an empty one gets a bare newline instead.
    std::fprintf(g_report, "== %s\nrc %d error %d exited %d status %d signal %d timed_out %d pidfd %s\nmessage %s", c.name, rc,
                r.error, r.exited, r.exit_status, r.term_signal, r.timed_out, had_pidfd ? "yes" : "no",
                r.message[0] ? r.message : "\n");
    if (r.out) std::fprintf(g_report, "out %.*s\n", static_cast<int>(r.out_size), r.out);
    // Read only now, when the child has been waited for and its file is complete.
    std::fprintf(g_report, "%s", normalized(read_text(seen)).c_str());
    SYS_spawn_result_release(&r);
}

// Only for clone3, on this thread and the children it starts.
int install_filter(unsigned action) {
    // Jumps count from the following instruction. A foreign architecture skips 3 from entry 1 and
    // lands on entry 5, the allow; a call other than clone3 skips 1 from entry 3 to the same
    // place. Only clone3 on x86-64 falls through to entry 4, the action. The architecture is
    // tested first because call numbers mean different things on each.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // The kernel demands this of a process without privileges before it accepts a filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    // With the listener flag the call returns a new descriptor, otherwise 0, so a negative value
    // means failure in both modes. No flag asks for the other threads to be filtered, which leaves
    // the answering thread free.
    unsigned flags = action == SECCOMP_RET_USER_NOTIF ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0;
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program));
}

// Answers every clone3 of the filtered thread with ENOSYS, and counts them.
// Started before the filter, since starting a thread makes a clone3 call, and
// in every mode, since the first thread gives glibc's own signals handlers.
void answer_clone3() {
    int listener;
    // In the other modes nothing is written, and the thread stays blocked here until the process
    // exits.
    if (read(g_listener_pipe[0], &listener, sizeof listener) != sizeof listener) return;
    seccomp_notif_sizes sizes{};
    syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes);
    // The running kernel's structs can be larger than those in the headers, so the larger size is
    // used. If the query fails, the sizes stay zero and the headers' sizes apply.
    std::vector<char> req_room(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> resp_room(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    for (;;) {
        // The kernel refuses a request buffer that is not all zero, so it is cleared before every
        // receive.
        std::fill(req_room.begin(), req_room.end(), 0);
        auto* req = reinterpret_cast<seccomp_notif*>(req_room.data());
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
            // ENOENT means the calling thread was gone or interrupted before its request could be
            // fetched; the next one may still come.
            if (errno == EINTR || errno == ENOENT) continue;
            return;
        }
        // Counted before the answer goes out: the caller is held in clone3 until then, so main
        // cannot read the total too early.
        ++g_clone3_calls;
        std::fill(resp_room.begin(), resp_room.end(), 0);
        auto* resp = reinterpret_cast<seccomp_notif_resp*>(resp_room.data());
        // The id ties the answer to the waiting call. A negative error makes that call return -1
        // with errno ENOSYS.
        resp->id = req->id;
        resp->error = -ENOSYS;
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);
    }
}

// Does nothing, but a handler differs from SIG_IGN across exec: handlers are reset to the default,
// ignored signals stay ignored.
void on_signal(int) {}

void set_caller_signals() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    signal(SIGUSR2, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction act {};
    act.sa_handler = on_signal;
    sigaction(SIGTERM, &act, nullptr);
    sigaction(SIGINT, &act, nullptr);
}

std::vector<Case> cases() {
    // The lambdas capture this by value, so each keeps its own copy after the function returns.
    const std::string d = g_dir;
    return {
        {"missing program", {"no-such-program-sysspawn"}},
        {"missing program on the child's PATH", {"probe", "exit", "0"},
         [d](SYS_spawn_options& o, Pipes&) {
             static std::string set;
             // Filled before the list below is initialised, since the list stores the pointer that
             // c_str() gives at that moment.
             set = "PATH=" + d + "/none";
             static const char* list[] = {set.c_str(), nullptr};
             o.env_set = list;
         }},
        {"not executable", {d + "/noexec"}},
        {"a directory", {d}},
        {"no #! and garbage", {d + "/garbage"}},
        {"found before garbage on PATH", {"sysspawn-t-garbage"},
         [d](SYS_spawn_options& o, Pipes&) {
             static std::string set;
             set = "PATH=" + d;
             static const char* list[] = {set.c_str(), nullptr};
             o.env_set = list;
         }},
        {"argument too long", {"probe", "args", std::string(200000, 'x')}},
        {"missing working directory", {"probe", "exit", "0"},
         [d](SYS_spawn_options& o, Pipes&) {
             static std::string dir;
             dir = d + "/none";
             o.workdir = dir.c_str();
         }},
        {"bad descriptor in pipe_out", {"probe", "exit", "0"},
         [](SYS_spawn_options& o, Pipes&) {
             // Nothing in this program opens descriptors this high.
             static int bad[2] = {500, 501};
             o.pipe_out = bad;
         }},
        {"plain", {"probe", "seen", "SEEN", "a b", "", "c"}},
        {"pipes", {"probe", "seen", "SEEN"},
         [](SYS_spawn_options& o, Pipes& p) {
             o.pipe_in = p.in;
             o.pipe_out = p.out;
             o.pipe_err = p.err;
         }},
        {"null_stdin and capture", {"probe", "seen", "SEEN", "write", "1", "captured"},
         [](SYS_spawn_options& o, Pipes&) {
             o.null_stdin = 1;
             o.capture_out = 1;
         }},
        {"close_other_fds", {"probe", "seen", "SEEN"}, [](SYS_spawn_options& o, Pipes&) { o.close_other_fds = 1; }},
        {"workdir, a relative program", {"./probe", "seen", "SEEN"},
         [](SYS_spawn_options& o, Pipes&) { o.workdir = SYSSPAWN_PROBE_DIR; }},
        {"new_process_group", {"probe", "seen", "SEEN"}, [](SYS_spawn_options& o, Pipes&) { o.new_process_group = 1; }},
        {"env options", {"probe", "seen", "SEEN"},
         [](SYS_spawn_options& o, Pipes&) {
             static const char* set[] = {"SYSSPAWN_T_A=set", nullptr};
             // main() puts this variable into the caller's environment, so its absence in the
             // child shows that the option worked.
             static const char* unset[] = {"SYSSPAWN_T_B", nullptr};
             o.env_set = set;
             o.env_unset = unset;
         }},
        {"a whole environment", {"probe", "seen", "SEEN"},
         [](SYS_spawn_options& o, Pipes&) {
             // The list replaces the environment completely, so PATH has to be put back by hand.
             static std::string path = std::string("PATH=") + SYSSPAWN_PROBE_DIR;
             static const char* env[] = {"SYSSPAWN_T_C=only", path.c_str(), nullptr};
             o.env = env;
         }},
        {"inherit_signals", {"probe", "seen", "SEEN"}, [](SYS_spawn_options& o, Pipes&) { o.inherit_signals = 1; }},
        {"every setting", {"probe", "seen", "SEEN"},
         [](SYS_spawn_options& o, Pipes& p) {
             o.pipe_out = p.out;
             o.pipe_err = p.err;
             // Takes the place of pipe_in, as both concern the child's standard input.
             o.null_stdin = 1;
             o.close_other_fds = 1;
             o.workdir = "/";
             o.new_process_group = 1;
             o.inherit_signals = 1;
         }},
        {"deadline", {"probe", "sleep", "30000"}, [](SYS_spawn_options& o, Pipes&) { o.timeout_ms = 100; }},
        {"killed", {"probe", "kill", "9"}},
        {"no_wait, want_pidfd", {"probe", "seen", "SEEN"},
         [](SYS_spawn_options& o, Pipes&) {
             o.no_wait = 1;
             o.want_pidfd = 1;
         }},
        {"no_wait, a missing program", {"no-such-program-sysspawn"}, [](SYS_spawn_options& o, Pipes&) { o.no_wait = 1; }},
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: start_cases DIR [refuse ERRNO | count]\n");
        return 2;
    }
    g_dir = argv[1];
    write_file(g_dir + "/noexec", "#!/bin/sh\nexit 0\n", 0644);
    write_file(g_dir + "/garbage", "\x01\x02\x03 not a program\n", 0755);
    write_file(g_dir + "/sysspawn-t-garbage", "\x01\x02\x03 not a program\n", 0755);
    setenv("SYSSPAWN_T_B", "caller's", 1);
    // Duplicated before 1 and 2 are pointed at /dev/null. Numbers from 20 up keep clear of fd 9,
    // and close-on-exec keeps the streams out of the children.
    g_report = fdopen(fcntl(1, F_DUPFD_CLOEXEC, 20), "w");
    g_diag = fdopen(fcntl(2, F_DUPFD_CLOEXEC, 20), "w");
    setvbuf(g_diag, nullptr, _IONBF, 0);
    int null_out = open("/dev/null", O_WRONLY);
    dup2(null_out, 1);
    dup2(null_out, 2);
    close(null_out);
    if (pipe2(g_listener_pipe, O_CLOEXEC) != 0) return 2;
    // Detached because it can still be blocked when main returns, and destroying a joinable thread
    // object would end the program.
    std::thread(answer_clone3).detach();
    int inherited = open("/dev/null", O_RDONLY);
    // dup2 does not copy close-on-exec and sets none, so 9 is inherited.
    dup2(inherited, 9);
    close(inherited);
    set_caller_signals();

    const std::string mode = argc > 2 ? argv[2] : "";
    if (mode == "refuse" && argc > 3) {
        // The errno travels in the low 16 bits of the action: 38 gives 0x50026.
        if (install_filter(SECCOMP_RET_ERRNO | (std::atoi(argv[3]) & SECCOMP_RET_DATA)) != 0) {
            std::fprintf(g_diag, "seccomp: %s\n", std::strerror(errno));
            return 2;
        }
        // Shows that the filter answers. With size 0 an unfiltered clone3 would fail as well, so
        // no process can come of it.
        long rc = syscall(SYS_clone3, nullptr, 0);
        std::fprintf(g_diag, "clone3 gives %ld, errno %d\n", rc, errno);
    } else if (mode == "count") {
        int listener = install_filter(SECCOMP_RET_USER_NOTIF);
        // Must precede the first launch: from here on each clone3 of this thread blocks until the
        // listener thread answers.
        if (listener < 0 || write(g_listener_pipe[1], &listener, sizeof listener) != sizeof listener) {
            std::fprintf(g_diag, "seccomp: %s\n", std::strerror(errno));
            return 2;
        }
    }
    for (const Case& c : cases()) report(c);
    std::fflush(g_report);
    if (mode == "count") std::fprintf(g_diag, "clone3 asked %d times\n", g_clone3_calls.load());
    return 0;
}
