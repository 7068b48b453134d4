// SPDX-License-Identifier: MIT
// Launches of every kind from 16 threads at once, none of them serialised:
// each launch gets its own words, exit status, log file and pipes, each
// failure's message reaches stderr as one whole block, and the process's
// heap, descriptors and children are the same afterwards.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/launch_support.h"
#include "support/reference_split.h"
#include "support/reliability.h"
#include "sysspawn.h"

using namespace testing_support;

namespace {

constexpr int kThreads = 16;

// Launches per thread before the baseline: every kind and every failure
// twice, so each thread's arena has cached a block of every size it uses.
// Under valgrind, where a launch costs many times more and the heap is
// not malloc's, one round of them.
int warm_up() { return running_under_valgrind() ? 12 : 40; }

// 500 launches per thread (64 under valgrind) unless SYSSPAWN_THREADS_LAUNCHES says otherwise.
int launches_per_thread() {
    const char* text = getenv("SYSSPAWN_THREADS_LAUNCHES");
    int n = text ? std::atoi(text) : running_under_valgrind() ? 64 : 500;
    return n > 0 ? n : 1;
}

const char* const kWordName = "SYSSPAWN_THREADS_WORD";
const char* const kWordValue = "sub-1  sub-2";  // a reference that becomes two words

enum Kind { ArgsAndStatus, LogFile, Pipes, FailedStart, KindCount };
enum Failure { MissingBlocking, MissingNonBlocking, TooManyWords, TooLong, BadReference, FailureCount };

// Where posix_spawnp starts a missing program anyway (valgrind's emulated
// vfork), the child is a copy of the test holding every thread's blocks but
// none of the threads, and reports those blocks lost as it exits: those rows
// are left out there.
Failure failure_of(int i, bool missing_refused) {
    int n = i / KindCount;
    if (missing_refused) return static_cast<Failure>(n % FailureCount);
    return static_cast<Failure>(TooManyWords + n % (FailureCount - TooManyWords));
}

std::string marker(int t, int i) { return "t" + std::to_string(t) + ".i" + std::to_string(i); }

// Distinct for two threads at the same launch number, and for neighbouring launches.
int status_for(int t, int i) { return (31 * t + i) % 256; }

// A text whose words differ from launch to launch: blanks and tabs between
// them, now and then a quoted stretch or a reference.
std::string args_command(const std::string& report, int t, int i) {
    static const char* const gaps[] = {" ", "\t", "  ", " \t "};
    int n = i / KindCount;
    std::string text = "probe-static argsfile " + report + " exit " + std::to_string(status_for(t, i));
    for (int k = 0; k < n % 12; ++k) text += gaps[(n + k) % 4] + ("w" + marker(t, i) + "." + std::to_string(k));
    if (n % 3 == 0) text += " \"q " + marker(t, i) + "\tquoted\"";
    if (n % 2 == 0) text += std::string(" SUB[") + kWordName + "]";
    return text;
}

std::string substituted(std::string text) {
    const std::string ref = std::string("SUB[") + kWordName + "]";
    for (size_t at; (at = text.find(ref)) != std::string::npos;) text.replace(at, ref.size(), kWordValue);
    return text;
}

std::string failure_command(Failure f, int t, int i) {
    switch (f) {
    case MissingBlocking:
    case MissingNonBlocking:
        return "no-such-program-sysspawn " + marker(t, i);
    case TooManyWords: {
        std::string text = "probe-static " + marker(t, i);
        for (int k = 0; k < 300; ++k) text += " x";
        return text;
    }
    case TooLong:
        return "probe-static args " + marker(t, i) + " " + std::string(1100, 'y');
    case BadReference:
    case FailureCount:
        break;
    }
    return "probe-static cat " + marker(t, i) + " SUB[" + kWordName;
}

const char* failure_proc(Failure f) {
    return f == MissingBlocking || f == TooManyWords ? "SYS_spawn_process" : "SYS_spawn_process_non_block_pid";
}

std::string failure_message(Failure f, const std::string& command, int missing_error) {
    std::string proc = failure_proc(f);
    switch (f) {
    case MissingBlocking:
    case MissingNonBlocking:
        return "\nWARNING: child EXEC failed\n" + proc + ": posix_spawnp error=" + std::to_string(missing_error) + "\n";
    case TooManyWords:
    case TooLong:
        return reference_split(command.c_str()).message + "\nFAILED to build spawn args for command: " + command +
               "\n";
    case BadReference:
    case FailureCount:
        break;
    }
    return proc + " ERROR: Failed to substitute for environment variables in command line:\n" + command + "\n";
}

// Mostly small, now and then far more than a pipe holds.
std::string payload(int t, int i) {
    std::string head = marker(t, i) + ":";
    if ((i / KindCount) % 8 == 0) return head + std::string(200 * 1024, static_cast<char>('a' + t));
    return head + std::string(static_cast<size_t>(i % 500), '.') + "\n";
}

// What one thread saw. Written by its thread only, read after the join.
struct Tally {
    int launches = 0;
    int wrong_status = 0;  // return value, exit status or pid not as expected
    int wrong_output = 0;  // words, log file or pipe contents not as expected
    std::vector<int> failed;  // launches whose failure message is expected on stderr
    std::string first_faults;

    void fault(int& counter, const std::string& what) {
        ++counter;
        if (wrong_status + wrong_output <= 5) first_faults += what + "\n";
    }
};

// What every thread shares, set before the threads start and then only read.
struct Shared {
    std::string dir;
    int missing_error;  // posix_spawnp's error for a missing program here; 0 where it starts it anyway
};

class Worker {
public:
    Worker(const Shared& shared, int t, Tally& tally)
        : shared_(shared), t_(t), tally_(tally), report_(shared.dir + "/args-" + std::to_string(t)),
          log_(shared.dir + "/log-" + std::to_string(t)) {}

    void launch(int i) {
        switch (static_cast<Kind>(i % KindCount)) {
        case ArgsAndStatus:
            args_and_status(i);
            break;
        case LogFile:
            log_file(i);
            break;
        case Pipes:
            pipes(i);
            break;
        case FailedStart:
        case KindCount:
            failed_start(i);
            break;
        }
        ++tally_.launches;
    }

private:
    void args_and_status(int i) {
        std::string command = args_command(report_, t_, i);
        int status = -12345;
        int rc = SYS_spawn_process(command.c_str(), nullptr, &status);
        if (rc != 0 || status != status_for(t_, i))
            tally_.fault(tally_.wrong_status, command + ": rc " + std::to_string(rc) + ", status " +
                                                  std::to_string(status) + ", expected " +
                                                  std::to_string(status_for(t_, i)));
        std::string expected;
        for (const std::string& word : reference_split(substituted(command).c_str()).words) expected += word + "\n";
        std::string got = read_file(report_);
        if (got != expected) tally_.fault(tally_.wrong_output, command + ": the child reported\n" + got);
    }

    void log_file(int i) {
        std::string out = "out." + marker(t_, i);
        std::string err = "err." + marker(t_, i);
        std::string command = "probe-static write 1 " + out + " 2 " + err;
        int status = -12345;
        int rc = SYS_spawn_process(command.c_str(), log_.c_str(), &status);
        if (rc != 0 || status != 0)
            tally_.fault(tally_.wrong_status, command + ": rc " + std::to_string(rc) + ", status " +
                                                  std::to_string(status));
        std::string got = read_file(log_);
        if (got != out + err) tally_.fault(tally_.wrong_output, command + ": the log holds " + got);
    }

    void pipes(int i) {
        Pipe in(O_CLOEXEC), out(O_CLOEXEC);  // no other thread's child may hold them
        pid_t pid = -12345;
        int rc = SYS_spawn_process_non_block_pid("probe-static cat", nullptr, in.fd, out.fd, &pid);
        if (in.fd[0] < 0 || out.fd[0] < 0 || rc != 0 || pid <= 0) {
            tally_.fault(tally_.wrong_status, "probe-static cat: rc " + std::to_string(rc) + ", pid " +
                                                  std::to_string(pid));
            return;
        }
        in.close_end(0);
        out.close_end(1);
        std::string sent = payload(t_, i);
        bool ok = false;
        std::string got = exchange(in.fd[1], out.fd[0], sent, &ok);
        in.fd[1] = -1;  // exchange closed it
        if (!ok || got != sent)
            tally_.fault(tally_.wrong_output, marker(t_, i) + ": " + std::to_string(got.size()) + " bytes back of " +
                                                  std::to_string(sent.size()));
        wait_for(pid, 0, "probe-static cat");
    }

    void failed_start(int i) {
        Failure f = failure_of(i, shared_.missing_error != 0);
        std::string command = failure_command(f, t_, i);
        int status = -12345;
        pid_t pid = -12345;
        int rc;
        if (f == MissingBlocking || f == TooManyWords) {
            rc = SYS_spawn_process(command.c_str(), nullptr, &status);
        } else if (f == BadReference) {
            Pipe in(O_CLOEXEC), out(O_CLOEXEC);
            rc = SYS_spawn_process_non_block_pid(command.c_str(), nullptr, in.fd, out.fd, &pid);
        } else {
            rc = SYS_spawn_process_non_block_pid(command.c_str(), nullptr, nullptr, nullptr, &pid);
        }
        if (rc != -1 || status != -12345 || pid != -12345)
            tally_.fault(tally_.wrong_status, command + ": rc " + std::to_string(rc) + ", status " +
                                                  std::to_string(status) + ", pid " + std::to_string(pid));
        tally_.failed.push_back(i);
    }

    // This child alone: another thread's child is not ours to reap.
    void wait_for(pid_t pid, int expected, const std::string& what) {
        int w_status = 0;
        pid_t got;
        while ((got = waitpid(pid, &w_status, 0)) < 0 && errno == EINTR) {}
        if (got != pid || !WIFEXITED(w_status) || WEXITSTATUS(w_status) != expected)
            tally_.fault(tally_.wrong_status, what + ": waitpid " + std::to_string(got) + ", status " +
                                                  std::to_string(w_status));
    }

    const Shared& shared_;
    int t_;
    Tally& tally_;
    std::string report_;  // where the probe writes its argv
    std::string log_;
};

// Launches [from, to) in each of the threads, all started at once.
void run_round(const Shared& shared, std::vector<Tally>& tallies, int from, int to) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Worker worker(shared, t, tallies[t]);
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = from; i < to; ++i) worker.launch(i);
        });
    for (std::thread& thread : threads) thread.join();
}

// A write to a pipe whose reader is gone fails with EPIPE instead of ending
// the test; a caught signal is reset in the children at exec.
class ScopedSigpipeCatch {
public:
    ScopedSigpipeCatch() {
        struct sigaction act = {};
        act.sa_handler = [](int) {};
        act.sa_flags = SA_RESTART;
        sigemptyset(&act.sa_mask);
        sigaction(SIGPIPE, &act, &old_);
    }
    ~ScopedSigpipeCatch() { sigaction(SIGPIPE, &old_, nullptr); }
    ScopedSigpipeCatch(const ScopedSigpipeCatch&) = delete;
    ScopedSigpipeCatch& operator=(const ScopedSigpipeCatch&) = delete;

private:
    struct sigaction old_;
};

// The first two lines of the block starting at `at`; wherever a message
// repeats the failing text, they name the launch.
std::string block_key(const std::string& text, size_t at) {
    size_t first = text.find('\n', at);
    size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
    return text.substr(at, second == std::string::npos ? std::string::npos : second + 1 - at);
}

// Takes `text` apart into exactly the expected blocks, each whole, in any
// order. Gives what is wrong, or nothing.
std::string match_blocks(const std::string& text, const std::vector<std::string>& blocks) {
    std::map<std::string, std::map<std::string, int>> by_key;
    for (const std::string& block : blocks) ++by_key[block_key(block, 0)][block];
    size_t at = 0;
    size_t matched = 0;
    while (at < text.size()) {
        bool found = false;
        auto group = by_key.find(block_key(text, at));
        if (group != by_key.end())
            for (auto& [block, count] : group->second)
                if (count > 0 && text.compare(at, block.size(), block) == 0) {
                    --count;
                    at += block.size();
                    ++matched;
                    found = true;
                    break;
                }
        if (!found)
            return "after " + std::to_string(matched) + " whole blocks, at byte " + std::to_string(at) +
                   ", no expected block:\n" + text.substr(at, 1500);
    }
    if (matched != blocks.size()) return std::to_string(blocks.size() - matched) + " expected blocks missing";
    return "";
}

TEST(Threads, SixteenThreadsLaunchAtOnce) {
    reap_children();
    ScratchDir dir;
    ScopedEnv word(kWordName, kWordValue);
    const Shared shared{dir.path(), spawn_error({"no-such-program-sysspawn"})};
    const int launches = launches_per_thread();
    std::vector<Tally> tallies(kThreads);
    const int warm = warm_up();
    for (Tally& tally : tallies) tally.failed.reserve(static_cast<size_t>(warm + launches));

    ScopedSigpipeCatch sigpipe;
    FdCapture empty_stdin(0);  // a child that reads stdin by mistake ends instead of waiting
    StderrCapture err;         // every thread's messages, taken apart at the end
    run_round(shared, tallies, 0, warm);
    long long heap = heap_in_use();
    int fds = count_open_fds();
    auto start = std::chrono::steady_clock::now();
    run_round(shared, tallies, warm, warm + launches);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long long heap_drift = heap_in_use() - heap;
    int fd_drift = count_open_fds() - fds;
    std::vector<Child> left = children_of_self();
    std::string seen = err.text();

    int total = 0, wrong_status = 0, wrong_output = 0;
    std::vector<std::string> blocks;
    for (int t = 0; t < kThreads; ++t) {
        const Tally& tally = tallies[t];
        total += tally.launches;
        wrong_status += tally.wrong_status;
        wrong_output += tally.wrong_output;
        if (!tally.first_faults.empty()) ADD_FAILURE() << "thread " << t << ":\n" << tally.first_faults;
        for (int i : tally.failed) {
            Failure f = failure_of(i, shared.missing_error != 0);
            blocks.push_back(failure_message(f, failure_command(f, t, i), shared.missing_error));
        }
    }
    std::printf("[threads] %d threads: %d launches in %.1f s after %d warm-up launches; wrong statuses %d, wrong "
                "outputs %d, failure blocks %zu; heap drift %lld bytes, descriptor drift %d, children left %zu\n",
                kThreads, total - kThreads * warm, seconds, kThreads * warm, wrong_status, wrong_output,
                blocks.size(), heap_drift, fd_drift, left.size());
    RecordProperty("launches", total - kThreads * warm);
    RecordProperty("seconds", std::to_string(seconds));

    EXPECT_EQ(total, kThreads * (warm + launches));
    EXPECT_EQ(wrong_status, 0);
    EXPECT_EQ(wrong_output, 0);
    EXPECT_EQ(heap_drift, 0);
    EXPECT_EQ(fd_drift, 0);
    EXPECT_TRUE(left.empty()) << left.size() << " children left, the first " << left[0].pid << " in state "
                              << left[0].state;
    EXPECT_EQ(match_blocks(seen, blocks), "");
}

// The 1.2 launchers from 16 threads at once, each thread with a working
// directory of its own: no launch starts in another thread's directory, the
// deadlines and the result of each launch are its own, and each thread's
// failure messages reach stderr whole.
int opts_launches_per_thread() { return running_under_valgrind() ? 24 : 200; }

enum OptsKind { ArgvLogged, TextLogged, NoWaitPiped, FailedOrTimedOut, OptsKindCount };

struct OptsTally {
    int launches = 0;
    int wrong_dirs = 0;
    int wrong_results = 0;
    std::vector<std::string> messages;  // expected on stderr, one line each
    std::string first_faults;

    void fault(int& counter, const std::string& what) {
        ++counter;
        if (wrong_dirs + wrong_results <= 5) first_faults += what + "\n";
    }
};

class OptsWorker {
public:
    OptsWorker(const std::string& dir, int t, OptsTally& tally)
        : t_(t), tally_(tally), workdir_(dir + "/work-" + std::to_string(t)),
          log_(dir + "/opts-log-" + std::to_string(t)), missing_(workdir_ + "/missing") {}

    void launch(int i) {
        switch (static_cast<OptsKind>(i % OptsKindCount)) {
        case ArgvLogged:
        case TextLogged:
            logged(i);
            break;
        case NoWaitPiped:
            piped(i);
            break;
        case FailedOrTimedOut:
        case OptsKindCount:
            if ((i / OptsKindCount) % 10 == 0) {
                timed_out(i);
            } else {
                failed(i);
            }
            break;
        }
        ++tally_.launches;
    }

    const std::string& workdir() const { return workdir_; }

private:
    void check_dir(const std::string& got, const std::string& what) {
        if (got != workdir_ + "\n") tally_.fault(tally_.wrong_dirs, what + " ran in " + got);
    }

    void logged(int i) {
        SYS_spawn_options o;
        o.workdir = workdir_.c_str();
        o.logfile = log_.c_str();
        o.close_other_fds = i % 3 == 0;
        o.timeout_ms = 60000;
        SYS_spawn_result r;
        const char* argv[] = {"probe-static", "cwd", nullptr};
        int rc = i % OptsKindCount == ArgvLogged ? SYS_spawn_argv_opts(argv, &o, &r)
                                                 : SYS_spawn_process_opts("probe-static cwd", &o, &r);
        if (rc != 0 || r.exited != 1 || r.exit_status != 0 || r.timed_out != 0)
            tally_.fault(tally_.wrong_results, marker(t_, i) + ": rc " + std::to_string(rc) + " " + r.message);
        check_dir(read_file(log_), marker(t_, i));
    }

    void piped(int i) {
        Pipe out(O_CLOEXEC);
        SYS_spawn_options o;
        o.workdir = workdir_.c_str();
        o.pipe_out = out.fd;
        o.no_wait = 1;
        o.new_process_group = 1;
        SYS_spawn_result r;
        const char* argv[] = {"probe-static", "cwd", nullptr};
        if (SYS_spawn_argv_opts(argv, &o, &r) != 0) {
            tally_.fault(tally_.wrong_results, marker(t_, i) + ": " + r.message);
            return;
        }
        out.close_end(1);
        check_dir(read_all(out.fd[0]), marker(t_, i));
        pid_t pid = r.pid;
        if (SYS_wait_process(pid, 60000, 0, &r) != 0 || r.pid != pid || r.exited != 1 || r.exit_status != 0)
            tally_.fault(tally_.wrong_results, marker(t_, i) + ": wait " + r.message);
    }

    void timed_out(int i) {
        SYS_spawn_options o;
        o.workdir = workdir_.c_str();
        o.new_process_group = 1;
        o.timeout_ms = 20;
        SYS_spawn_result r;
        int rc = SYS_spawn_process_opts("probe-static sleep 30000", &o, &r);
        if (rc != 0 || r.timed_out != 1 || r.term_signal != SIGTERM)
            tally_.fault(tally_.wrong_results, marker(t_, i) + ": not timed out, rc " + std::to_string(rc));
    }

    // Loud and quiet in turn: the message is the same, stderr gets it or not.
    void failed(int i) {
        SYS_spawn_options o;
        o.workdir = missing_.c_str();
        o.quiet = (i / OptsKindCount) % 2;
        SYS_spawn_result r;
        std::string m = marker(t_, i);
        const char* argv[] = {"probe-static", m.c_str(), nullptr};
        int rc = SYS_spawn_argv_opts(argv, &o, &r);
        std::string message = "SYS_spawn_argv_opts: ERROR: cannot start 'probe-static': cannot use working "
                              "directory '" + missing_ + "': " + std::strerror(ENOENT);
        if (rc != -1 || r.error != ENOENT || r.message != message + "\n")
            tally_.fault(tally_.wrong_results, m + ": " + r.message);
        if (!o.quiet) tally_.messages.push_back(message);
    }

    int t_;
    OptsTally& tally_;
    std::string workdir_;
    std::string log_;
    std::string missing_;
};

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        lines.push_back(text.substr(at, eol - at));
        at = eol + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(Threads, SixteenThreadsEachWithItsOwnWorkdir) {
    reap_children();
    ScratchDir dir;
    char* real = realpath(dir.path().c_str(), nullptr);
    ASSERT_TRUE(real);
    const std::string base = real;
    std::free(real);
    const int launches = opts_launches_per_thread();
    std::vector<OptsTally> tallies(kThreads);
    for (int t = 0; t < kThreads; ++t) ASSERT_EQ(mkdir((base + "/work-" + std::to_string(t)).c_str(), 0755), 0);

    FdCapture empty_stdin(0);
    StderrCapture err;
    int fds = count_open_fds();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            OptsWorker worker(base, t, tallies[t]);
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < launches; ++i) worker.launch(i);
        });
    for (std::thread& thread : threads) thread.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int fd_drift = count_open_fds() - fds;
    std::vector<Child> left = children_of_self();

    int total = 0, wrong_dirs = 0, wrong_results = 0;
    std::vector<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        const OptsTally& tally = tallies[t];
        total += tally.launches;
        wrong_dirs += tally.wrong_dirs;
        wrong_results += tally.wrong_results;
        if (!tally.first_faults.empty()) ADD_FAILURE() << "thread " << t << ":\n" << tally.first_faults;
        expected.insert(expected.end(), tally.messages.begin(), tally.messages.end());
    }
    std::sort(expected.begin(), expected.end());
    std::printf("[threads] %d threads with their own directories: %d launches in %.1f s; wrong directories %d, "
                "wrong results %d, messages %zu; descriptor drift %d, children left %zu\n",
                kThreads, total, seconds, wrong_dirs, wrong_results, expected.size(), fd_drift, left.size());
    EXPECT_EQ(total, kThreads * launches);
    EXPECT_EQ(wrong_dirs, 0);
    EXPECT_EQ(wrong_results, 0);
    EXPECT_EQ(fd_drift, 0);
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(sorted_lines(err.text()) == expected) << "the messages are not the expected whole lines";
}

// 16 threads each give their child its own JOB_ID in a whole `env` (and now
// and then one more entry in env_set) while another thread keeps setting and
// removing unrelated variables: a launch with `env` reads no environment, so
// each child sees exactly its own and nothing of the churn.
TEST(Threads, SixteenThreadsEachWithItsOwnEnvironment) {
    reap_children();
    ScratchDir dir;
    const int launches = opts_launches_per_thread();
    const std::string path = std::string("PATH=") + getenv("PATH");  // finds probe-static
    std::atomic<bool> stop{false};
    std::atomic<long> changes{0};
    // valgrind runs one thread at a time: a churn that never pauses takes most of the run's slices.
    const bool pause = running_under_valgrind();
    std::thread churn([&] {
        for (long k = 0; !stop.load(); ++k) {
            std::string name = "SYSSPAWN_CHURN_" + std::to_string(k % 64);
            if (k % 3 == 2) unsetenv(name.c_str());
            else setenv(name.c_str(), std::to_string(k).c_str(), 1);
            changes.fetch_add(1);
            if (pause) usleep(200);
        }
    });
    std::vector<int> wrong(kThreads, 0), ran(kThreads, 0);
    std::vector<std::string> first_wrong(kThreads);
    int fds = count_open_fds();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::string log = dir.file("env-log-" + std::to_string(t));
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < launches; ++i) {
                const std::string job = "JOB_ID=" + marker(t, i);
                const std::string extra = "JOB_EXTRA=" + marker(t, i);
                const char* env[] = {path.c_str(), job.c_str(), nullptr};
                const char* set[] = {extra.c_str(), nullptr};
                SYS_spawn_options o;
                o.env = env;
                if (i % 3 == 0) o.env_set = set;
                o.logfile = log.c_str();
                SYS_spawn_result r;
                const char* argv[] = {"probe-static", "environ", nullptr};
                int rc = i % 2 ? SYS_spawn_argv_opts(argv, &o, &r)
                               : SYS_spawn_process_opts("probe-static environ", &o, &r);
                std::string expected = path + "\n" + job + "\n" + (o.env_set ? extra + "\n" : "");
                std::string seen = read_file(log);
                ++ran[t];
                if (rc == 0 && r.exit_status == 0 && seen == expected) continue;
                if (wrong[t]++ == 0)
                    first_wrong[t] = marker(t, i) + ": rc " + std::to_string(rc) + " " + r.message + seen;
            }
        });
    for (std::thread& thread : threads) thread.join();
    stop.store(true);
    churn.join();
    int total = 0, wrong_total = 0;
    for (int t = 0; t < kThreads; ++t) {
        total += ran[t];
        wrong_total += wrong[t];
        if (wrong[t]) ADD_FAILURE() << "thread " << t << ": " << first_wrong[t];
    }
    std::printf("[threads] %d threads with their own environments: %d launches during %ld changes of the "
                "caller's; wrong %d\n", kThreads, total, changes.load(), wrong_total);
    EXPECT_EQ(total, kThreads * launches);
    EXPECT_EQ(wrong_total, 0);
    EXPECT_EQ(count_open_fds(), fds);
    EXPECT_TRUE(children_of_self().empty());
}

// A refused launch that kept stderr locked would stall every other thread's
// next message: another thread must get the lock at once afterwards.
TEST(Threads, RefusedLaunchReleasesTheLockOnStderr) {
    struct Row {
        const char* what;
        std::string command;
    };
    std::string many_words = "probe";
    for (int k = 0; k < 300; ++k) many_words += " x";
    const Row rows[] = {
        {"too many words", many_words},
        {"too long", "probe args " + std::string(1100, 'y')},
        {"bad reference", "probe args SUB[SYSSPAWN_NO_CLOSING"},
    };
    for (const Launcher* launcher : {&blocking_launcher, &non_blocking_launcher, &non_blocking_pid_launcher}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(launcher->procName) + ", " + row.what);
            int rc;
            {
                StderrCapture err;
                rc = launcher->launch(row.command.c_str(), nullptr, nullptr);
                EXPECT_NE(err.text(), "");
            }
            EXPECT_EQ(rc, -1);
            bool got_lock = false;
            std::thread other([&got_lock] {
                got_lock = ftrylockfile(stderr) == 0;
                if (got_lock) funlockfile(stderr);
            });
            other.join();
            EXPECT_TRUE(got_lock) << "stderr is still locked";
        }
    }
}

}  // namespace
