// SPDX-License-Identifier: MIT
#include "start.h"

#include "contenders.h"
#include "hand_start.h"
#include "rounds.h"

#include <sysspawn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Times the library's ways of starting a child against hand-written launches, and prints one table
// per program and comparison. The start path is fixed for the life of a process, so a second copy
// of this binary runs with the fallback chosen and is driven over two pipes: one byte names a
// launch, one double answers with its time. start_section builds the contenders for both processes
// and mixes them in the same random rounds; start_worker is the loop at the other end. Rows are
// picked out of the results by position, so the order in which contenders are added and the
// indexes in the tables must change together.
extern char** environ;

namespace bench {
namespace {

constexpr int kFullRounds = 2000, kQuickRounds = 6;
// The worker finds its pipe ends at these numbers after the exec, so both sides depend on them.
constexpr int kRequestFd = 3, kReplyFd = 4;


// What the fallback process times, per program: the library (on the
// fallback, as the process chose), posix_spawnp and the floor, in this order.
constexpr size_t kWorkerSlots = 3;
// The position in the returned list is the slot number a request carries: program index times 3,
// plus 0 for the library, 1 for posix_spawnp or 2 for the floor. Slot 4 is therefore posix_spawnp
// of the second program. Each launch copies its path, since the caller passes a temporary list
// that is gone before the launches run.
std::vector<std::function<void()>> worker_launches(const std::vector<Program>& ps) {
    std::vector<std::function<void()>> all;
    for (const Program& p : ps) {
        all.push_back([path = p.path] { run_argv_opts(path.c_str(), SYS_spawn_options{}); });
        all.push_back([path = p.path] {
            char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
            pid_t pid;
            if (int err = posix_spawnp(&pid, path.c_str(), nullptr, nullptr, argv, environ); err != 0)
                fail("posix_spawnp", std::strerror(err));
            reap("posix_spawnp", pid, path.c_str());
        });
        all.push_back([path = p.path] { run_vfork_execve(path.c_str()); });
    }
    return all;
}

// A descriptor that stays out of the numbers 0 to 4 (dup2 onto itself
// would keep close-on-exec).
int high(int fd) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (moved < 0)
        fail("fcntl F_DUPFD_CLOEXEC", std::strerror(errno));
    close(fd);
    return moved;
}

// This binary again, with SYSSPAWN_START=fallback in its environment: the
// start path is chosen once per process, so the fallback needs a process of
// its own. A request is one byte (the slot), the answer its nanoseconds.
class FallbackWorker {
public:
    explicit FallbackWorker(const std::string& noop) {
        int request[2], reply[2];
        if (pipe2(request, O_CLOEXEC) != 0 || pipe2(reply, O_CLOEXEC) != 0)
            fail("pipe2", std::strerror(errno));
        // Moving all four ends to 10 or above also keeps the two dup2 calls in the child from
        // overwriting each other's source: a reply end sitting at 3 would be lost to the first
        // one.
        for (int* fd : {&request[0], &request[1], &reply[0], &reply[1]})
            *fd = high(*fd);
        std::vector<std::string> env_text = {"SYSSPAWN_START=fallback"};
        // Our setting goes in and any inherited one is dropped, so the worker sees exactly one
        // value for the name.
        std::vector<char*> envp = {env_text[0].data()};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "SYSSPAWN_START=", 15) != 0)
                envp.push_back(*e);
        envp.push_back(nullptr);
        std::string flag = kStartWorkerFlag, noop_arg = noop;
        char* argv[] = {const_cast<char*>("sysspawn_compare"), flag.data(), noop_arg.data(), nullptr};
        // The argument and environment arrays are complete before the fork, so the child has only
        // dup2, execve and _exit left to call and does not touch the heap.
        pid_ = fork();
        if (pid_ < 0)
            fail("fork", std::strerror(errno));
        if (pid_ == 0) {
            if (dup2(request[0], kRequestFd) < 0 || dup2(reply[1], kReplyFd) < 0)
                _exit(127);
            execve("/proc/self/exe", argv, envp.data());
            _exit(127);
        }
        // The parent must give up the child's ends: with its own copy of the reply's write end
        // open, a read after the worker's death would block forever instead of returning 0.
        close(request[0]);
        close(reply[1]);
        request_ = request[1];
        reply_ = reply[0];
        // The worker's first message is a zero sent after its warm-up launches, so the constructor
        // returns only when those are done; the value is dropped.
        receive();  // it is ready
    }
    ~FallbackWorker() {
        // Closing the request pipe comes before the wait, because end of file there is what ends
        // the worker's loop; waiting first would hang.
        close(request_);
        close(reply_);
        int w_status;
        while (waitpid(pid_, &w_status, 0) < 0 && errno == EINTR) {
        }
    }
    FallbackWorker(const FallbackWorker&) = delete;
    FallbackWorker& operator=(const FallbackWorker&) = delete;

    // One request is outstanding at a time, so the next reply belongs to it. The call blocks while
    // the worker launches, which keeps the two processes from timing launches at once.
    double sample(size_t slot) {
        char byte = static_cast<char>(slot);
        if (write(request_, &byte, 1) != 1)
            fail("request to the fallback process", std::strerror(errno));
        return receive();
    }

private:
    double receive() {
        double ns;
        // A double is far smaller than PIPE_BUF, so it is written in one piece; a read of 0 bytes
        // means that the worker has gone.
        if (read(reply_, &ns, sizeof ns) != sizeof ns)
            fail("fallback process", "ended early");
        return ns;
    }

    pid_t pid_ = -1;
    int request_ = -1, reply_ = -1;
};

const char* scratch_dir() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

Row row(const std::string& what, const std::vector<double>& t, const std::vector<double>* reference,
        std::optional<Target> target = std::nullopt, const char* note = "") {
    // The ratio is taken round by round and then summarised, so it can differ from the quotient of
    // the medians. Times 10, 20, 60 over 10, 5, 20 give ratios 1, 4, 3 with median 3, while the
    // medians give 20 / 10 = 2.
    Row r{what, quartiles(t).median, std::nullopt, target, note};
    if (reference)
        r.ratio = quartiles(ratios(t, *reference));
    return r;
}

// A ratio between two rows above it: no time of its own.
Row quotient(const std::string& what, const std::vector<double>& t, const std::vector<double>& reference,
             std::optional<Target> target = std::nullopt, const char* note = "") {
    Row r = row(what, t, &reference, target, note);
    r.median_ns.reset();
    return r;
}

// One launch timed in a thread made for it, which exits after it: the
// thread's first launch, with nothing of its own mapped yet.
double time_in_fresh_thread(const std::function<void()>& launch) {
    double ns = 0;
    // The clock runs inside the thread, so creating and joining it are not counted; the join also
    // makes `ns` safe to read afterwards.
    std::thread([&ns, &launch] { ns = time_once(launch); }).join();
    return ns;
}

// Threads that launch once and exit, against the floor in such threads.
int fresh_threads_tables(const std::vector<Program>& ps, int rounds, std::mt19937& rng) {
    std::vector<Contender> contenders;
    for (const Program& p : ps) {
        // The lambdas keep this raw pointer, so `ps` must stay alive and unchanged until the
        // rounds are over.
        const char* path = p.path.c_str();
        contenders.push_back({"floor", [path] { return time_in_fresh_thread([path] { run_vfork_execve(path); }); }});
        contenders.push_back(
            {"opts", [path] { return time_in_fresh_thread([path] { run_argv_opts(path, SYS_spawn_options{}); }); }});
        contenders.push_back({"opts, same thread", [path] { return time_once([path] { run_argv_opts(path, SYS_spawn_options{}); }); }});
    }
    // One uncounted pass keeps first-run costs such as page faults and symbol binding out of the
    // rounds.
    for (const Contender& c : contenders)
        c.sample();
    auto times = run_rounds(contenders, rounds, rng);
    int missed = 0;
    // Indexed by program, like floor_target in start_section: another entry in programs() needs
    // another one here. The second program's ratio is shown without a bound.
    const std::optional<Target> targets[] = {Target{Target::AtMost, 1.15}, std::nullopt};
    for (size_t p = 0; p < ps.size(); ++p) {
        // Three contenders per program, in the order added above: floor, library in a fresh
        // thread, library in the calling thread.
        const auto* t = &times[p * 3];
        std::vector<Row> rows = {
            row("vfork + execve + waitpid in a fresh thread", t[0], nullptr, std::nullopt, "the kernel's floor"),
            row("SYS_spawn_argv_opts in a fresh thread", t[1], &t[0], targets[p],
                "the thread's first launch: its child stack from the pool"),
            row("SYS_spawn_argv_opts, the same thread again", t[2], &t[0], std::nullopt, "the stack already its own"),
        };
        missed += print_table("Start paths: " + ps[p].label + ", a fresh thread per launch (" + std::to_string(rounds) +
                                  " rounds)",
                              "vfork + execve + waitpid in a fresh thread", rows);
    }
    return missed;
}

}  // namespace

// Both processes build their lists from this function, which is what makes slot numbers mean the
// same launch on each side; the target arrays rely on its order too.
std::vector<Program> programs(const std::string& noop) { return {{"static no-op", noop}, {"/bin/true", "/bin/true"}}; }

void run_argv_opts(const char* path, const SYS_spawn_options& options) {
    const char* argv[] = {path, nullptr};
    SYS_spawn_result result;
    if (SYS_spawn_argv_opts(argv, &options, &result) != 0)
        fail("SYS_spawn_argv_opts", result.message);
    if (!result.exited || result.exit_status != 0)
        fail("SYS_spawn_argv_opts", std::string(path) + " did not exit with status 0");
}


void start_worker(const std::string& noop) {
    const char* how = std::getenv("SYSSPAWN_START");
    if (!how || std::strcmp(how, "fallback") != 0)
        fail("fallback process", "started without SYSSPAWN_START=fallback");
    // dup2 left these two without close-on-exec so that they would survive the exec into this
    // process; it is switched on again before the first launch.
    fcntl(kRequestFd, F_SETFD, FD_CLOEXEC);  // none of the children gets them
    fcntl(kReplyFd, F_SETFD, FD_CLOEXEC);
    const auto launches = worker_launches(programs(noop));
    for (const auto& launch : launches)
        launch();  // page in and bind, as the main process does
    double ns = 0;
    for (unsigned char slot;;) {
        // Each turn sends the previous result and then waits for a request: 0 as the ready
        // message, a slot, its time, the next slot. When the main process closes its end, the read
        // returns 0 and the loop ends.
        if (write(kReplyFd, &ns, sizeof ns) != sizeof ns || read(kRequestFd, &slot, 1) != 1)
            break;
        if (slot >= launches.size())
            fail("fallback process", "request for slot " + std::to_string(slot));
        ns = time_once(launches[slot]);
    }
    std::_Exit(0);
}

int start_section(const std::string& noop, bool quick, std::mt19937& rng) {
    const int rounds = quick ? kQuickRounds : kFullRounds;
    const char* dir = scratch_dir();
    int out[2], err[2];  // held for the whole run; the children write nothing
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        fail("pipe2", std::strerror(errno));
    SYS_spawn_options all;
    all.null_stdin = 1;
    all.pipe_out = out;
    all.pipe_err = err;
    all.workdir = dir;
    all.close_other_fds = 1;
    all.new_process_group = 1;
    // Mirrors `all` so that the two rows compare the same work; reset_signals is the one setting
    // without a field assigned there.
    HandActions same;
    same.null_stdin = true;
    same.pipe_out = out;
    same.pipe_err = err;
    same.close_from_3 = true;
    same.workdir = dir;
    same.new_group = true;
    same.reset_signals = true;

    const auto ps = programs(noop);
    // Created before any contender, whose lambdas refer to it, and kept until the function
    // returns; between requests it sleeps in read.
    FallbackWorker worker(noop);
    constexpr size_t kMainSlots = 5;
    std::vector<Contender> contenders;
    for (size_t p = 0; p < ps.size(); ++p) {
        const char* path = ps[p].path.c_str();
        auto timed = [](const char* name, std::function<void()> launch) {
            return Contender{name, [launch] { return time_once(launch); }};
        };
        contenders.push_back(timed("floor", [path] { run_vfork_execve(path); }));
        contenders.push_back(timed("opts", [path] { run_argv_opts(path, SYS_spawn_options{}); }));
        contenders.push_back(timed("posix_spawn", [path] { run_posix_spawn(path); }));
        contenders.push_back(timed("clone3 by hand", [path, same] { run_hand_clone3(path, same); }));
        contenders.push_back(timed("opts, every setting", [path, all] { run_argv_opts(path, all); }));
        // The slot is computed when the lambda is made and stored in it: the second program's
        // floor is 1 * 3 + 2 = 5.
        for (size_t s = 0; s < kWorkerSlots; ++s)
            contenders.push_back({"fallback", [&worker, slot = p * kWorkerSlots + s] { return worker.sample(slot); }});
    }
    for (const Contender& c : contenders)
        c.sample();  // first runs page in the programs and bind symbols
    auto times = run_rounds(contenders, rounds, rng);

    int missed = 0;
    const double floor_target[] = {1.15, 1.05};
    for (size_t p = 0; p < ps.size(); ++p) {
        // Each program owns 8 consecutive results, so the second starts at 8. Within them 0 to 4
        // were timed in this process, and 5, 6 and 7 are the worker's library, posix_spawnp and
        // floor.
        const auto* t = &times[p * (kMainSlots + kWorkerSlots)];
        const auto& floor = t[0];
        std::vector<Row> rows = {
            row("vfork + execve + waitpid", floor, nullptr, std::nullopt, "the kernel's floor"),
            row("SYS_spawn_argv_opts, default options", t[1], &floor, Target{Target::AtMost, floor_target[p]},
                "clone3 start"),
            row("posix_spawn + waitpid", t[2], &floor),
            quotient("SYS_spawn_argv_opts ÷ posix_spawn", t[1], t[2]),
            row("clone3 by hand, every setting's actions", t[3], &floor, std::nullopt,
                "/dev/null on 0, pipes on 1 and 2, close_range, chdir, setpgid, 4 defaults, mask"),
            row("SYS_spawn_argv_opts, every setting on ÷ clone3 by hand", t[4], &t[3], Target{Target::AtMost, 1.10},
                "null_stdin, pipe_out, pipe_err, workdir, close_other_fds, new_process_group"),
            row("fallback process: vfork + execve + waitpid", t[7], &floor, std::nullopt,
                "SYSSPAWN_START=fallback; ratio to the floor here"),
            row("fallback process: posix_spawnp + waitpid", t[6], &t[7], std::nullopt, "ratio to the floor there"),
            row("fallback process: SYS_spawn_argv_opts ÷ posix_spawnp there", t[5], &t[6],
                Target{Target::AtMost, 1.02}, "clone start, handlers reset in the child"),
            quotient("fallback process: SYS_spawn_argv_opts ÷ the floor there", t[5], t[7]),
        };
        missed += print_table("Start paths: " + ps[p].label + ", by path (" + std::to_string(rounds) +
                                  " rounds, workdir " + dir + ")",
                              "vfork + execve + waitpid (a row with ÷ names its own reference)", rows);
    }
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    return missed + fresh_threads_tables(ps, rounds, rng);
}

}  // namespace bench
