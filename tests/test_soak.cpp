// SPDX-License-Identifier: MIT
// Many launches of every kind in a mix: the process's heap, descriptors and
// children stay flat, and with SYS_no_zombies in force no zombie is left.
// The child is a statically linked probe, so most of the time goes to the
// launches themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/launch_support.h"
#include "support/reliability.h"
#include "sysspawn.h"

using namespace testing_support;

namespace {

// Launches before the baseline is taken: one whole cycle of the mix, so the
// allocator has cached a freed block of every size the test itself uses.
constexpr int kWarmUp = 2000;
constexpr int kCheckEvery = 1000;  // launches between two checks of heap, descriptors and children
constexpr int kZombieScanEvery = 50;

// Launches per test: 10,000 unless SYSSPAWN_SOAK_LAUNCHES says otherwise, and
// at least a warm-up and one check more.
int launches_per_test() {
    const char* text = getenv("SYSSPAWN_SOAK_LAUNCHES");
    int n = text ? std::atoi(text) : 10000;
    return n > kWarmUp + kCheckEvery ? n : kWarmUp + kCheckEvery;
}

enum Kind { BlockingPlain, BlockingLog, PipesBothWays, NonBlockingLog, FailedStart, KindCount };

// The failures the mix makes, each with its message.
struct Failure {
    const char* command;
    bool blocking;
};
const Failure kFailures[] = {
    {"no-such-program-sysspawn", true},
    {"no-such-program-sysspawn", false},
    {" probe-static exit 0", true},  // empty program name
    {"probe-static SUB[", false},     // unclosed reference
};

constexpr signed char kWaitFailed = -1;

std::string wait_failed() {
    return "SYS_spawn_process ERROR: Failed to wait: " + std::string(std::strerror(ECHILD)) + "\n";
}

bool is_bad_reference(const Failure& f) { return std::strchr(f.command, '[') != nullptr; }

// What posix_spawnp gives for a failure's program here (-1 for a text refused
// before any start); 0 where it starts it anyway, and it exits 127 (see spawn_error).
int start_error(const Failure& f) {
    if (is_bad_reference(f)) return -1;
    return spawn_error({f.command[0] == ' ' ? "" : f.command});
}

std::string failure_message(const Failure& f, int error) {
    std::string proc = f.blocking ? "SYS_spawn_process" : "SYS_spawn_process_non_block";
    if (is_bad_reference(f))
        return proc + " ERROR: Failed to substitute for environment variables in command line:\n" + f.command + "\n";
    return "\nWARNING: child EXEC failed\n" + proc + ": posix_spawnp error=" + std::to_string(error) + "\n";
}

// Feeds the child a payload, mostly small, now and then far more than a pipe holds.
std::string payload(int i) {
    if (i % 97 == 0) return std::string(256 * 1024, static_cast<char>('a' + i % 26));
    return "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 300), '.') + "\n";
}

struct Figures {
    int launches = 0;
    long long heap_drift = 0;  // the largest difference from the baseline seen at a check
    int fd_drift = 0;
    size_t most_children = 0;
    int zombies_seen = 0;
    double seconds = 0;
};

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
        reap_children();
        log_ = dir_.file("log");
        log_non_block_ = dir_.file("log-non-block");
        for (int k = 0; k < 4; ++k) start_errors_[k] = start_error(kFailures[k]);
    }

    // One launch of the given kind, checked.
    void launch(int i, bool no_zombies) {
        int status = -12345;
        switch (static_cast<Kind>(i % KindCount)) {
        case BlockingPlain: {
            std::string command = "probe-static exit " + std::to_string(i % 256);
            int rc = SYS_spawn_process(command.c_str(), nullptr, &status);
            check_blocking_ran(rc, status, i % 256, no_zombies);
            break;
        }
        case BlockingLog: {
            int rc = SYS_spawn_process("probe-static write 1 abc 2 X", log_.c_str(), &status);
            ASSERT_EQ(rc, no_zombies ? -1 : 0);
            if (no_zombies) messages_.push_back(kWaitFailed);
            ASSERT_EQ(read_file(log_), "abcX");
            break;
        }
        case PipesBothWays: {
            Pipe in(O_CLOEXEC), out(O_CLOEXEC);
            ASSERT_EQ(SYS_spawn_process_non_block("probe-static cat", nullptr, in.fd, out.fd), 0);
            in.close_end(0);
            out.close_end(1);
            std::string sent = payload(i);
            bool ok = false;
            std::string got = exchange(in.fd[1], out.fd[0], sent, &ok);
            in.fd[1] = -1;  // exchange closed it
            ASSERT_TRUE(ok);
            ASSERT_TRUE(got == sent) << got.size() << " bytes back of " << sent.size();
            if (!no_zombies) reap_only_child();
            break;
        }
        case NonBlockingLog:
            // A file of its own: with no wait, the child may still write when the next launch starts.
            ASSERT_EQ(SYS_spawn_process_non_block("probe-static write 1 abc 2 X", log_non_block_.data(), nullptr,
                                                  nullptr),
                      0);
            if (!no_zombies) {
                reap_only_child();
                ASSERT_EQ(read_file(log_non_block_), "abcX");
            }
            break;
        case FailedStart: {
            int which = (i / KindCount) % 4;
            const Failure& f = kFailures[which];
            int rc = f.blocking ? SYS_spawn_process(f.command, nullptr, &status)
                                : SYS_spawn_process_non_block(f.command, nullptr, nullptr, nullptr);
            if (start_errors_[which] == 0) {  // started after all: the child exits 127
                if (f.blocking) {
                    check_blocking_ran(rc, status, 127, no_zombies);
                } else {
                    ASSERT_EQ(rc, 0);
                    if (!no_zombies) reap_only_child(127);
                }
                break;
            }
            ASSERT_EQ(rc, -1);
            ASSERT_EQ(status, -12345);
            messages_.push_back(static_cast<signed char>(which));
            break;
        }
        case KindCount:
            break;
        }
    }

    // With SYS_no_zombies in force the blocking launch's wait fails once its program has ended.
    void check_blocking_ran(int rc, int status, int expected_status, bool no_zombies) {
        if (no_zombies) {
            ASSERT_EQ(rc, -1);
            messages_.push_back(kWaitFailed);
        } else {
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(status, expected_status);
        }
    }

    // The non-blocking launch hands back no pid: its child is the only one.
    void reap_only_child(int expected_status = 0) {
        int w_status = 0;
        ASSERT_GT(waitpid(-1, &w_status, 0), 0);
        ASSERT_TRUE(WIFEXITED(w_status) && WEXITSTATUS(w_status) == expected_status) << w_status;
        pid_t more = waitpid(-1, &w_status, WNOHANG);
        ASSERT_TRUE(more <= 0) << "a second child";
    }

    Figures run(bool no_zombies) {
        Figures fig;
        StderrCapture err;  // the failures' messages, compared at the end
        auto start = std::chrono::steady_clock::now();
        int total = launches_per_test();
        messages_.reserve(static_cast<size_t>(total));  // no allocation inside the measured run
        long long heap = 0;
        int fds = 0;
        for (int i = 0; i < total; ++i) {
            launch(i, no_zombies);
            if (::testing::Test::HasFatalFailure()) return fig;
            ++fig.launches;
            if (i + 1 == kWarmUp) {
                heap = heap_in_use();
                fds = count_open_fds();
            }
            if (no_zombies && i % kZombieScanEvery == 0) count_zombies(fig);
            if (i + 1 > kWarmUp && ((i + 1) % kCheckEvery == 0 || i + 1 == total)) {
                long long heap_now = heap_in_use();
                int fds_now = count_open_fds();
                if (std::llabs(heap_now - heap) > std::llabs(fig.heap_drift)) fig.heap_drift = heap_now - heap;
                if (std::abs(fds_now - fds) > std::abs(fig.fd_drift)) fig.fd_drift = fds_now - fds;
                size_t children = children_of_self().size();
                fig.most_children = std::max(fig.most_children, children);
                EXPECT_TRUE(no_zombies || children == 0) << children << " children after " << i + 1 << " launches";
            }
        }
        if (no_zombies) {
            EXPECT_TRUE(no_children_within(10000)) << "children left at the end";
            count_zombies(fig);
        }
        fig.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        std::string texts[4];
        for (int k = 0; k < 4; ++k) texts[k] = failure_message(kFailures[k], start_errors_[k]);
        std::string expected;
        for (signed char m : messages_) expected += m == kWaitFailed ? wait_failed() : texts[m];
        std::string seen = err.text();
        EXPECT_TRUE(seen == expected) << seen.size() << " bytes of messages, expected " << expected.size();
        return fig;
    }

    void count_zombies(Figures& fig) {
        for (const Child& c : children_of_self()) fig.zombies_seen += c.state == 'Z';
    }

    void report(const char* what, const Figures& fig) {
        std::printf("[soak] %s: %d launches in %.1f s (%.2f ms each); heap drift %lld bytes, descriptor drift %d, "
                    "most children at a check %zu, zombies seen %d\n",
                    what, fig.launches, fig.seconds, fig.launches ? 1000 * fig.seconds / fig.launches : 0.0,
                    fig.heap_drift, fig.fd_drift, fig.most_children, fig.zombies_seen);
        RecordProperty("launches", fig.launches);
        RecordProperty("heap_drift_bytes", static_cast<int>(fig.heap_drift));
        RecordProperty("fd_drift", fig.fd_drift);
        RecordProperty("seconds", std::to_string(fig.seconds));
    }

    ScratchDir dir_;
    std::string log_;
    std::string log_non_block_;
    int start_errors_[4] = {};
    std::vector<signed char> messages_;  // an index into kFailures, or kWaitFailed, per message expected
};

TEST_F(Soak, MixedLaunches) {
    Figures fig = run(false);
    report("mixed", fig);
    EXPECT_EQ(fig.launches, launches_per_test());
    EXPECT_EQ(fig.heap_drift, 0);
    EXPECT_EQ(fig.fd_drift, 0);
}

// Nothing is waited for here but by the blocking launches, whose waits then
// fail once their program has ended; the system reaps everything.
TEST_F(Soak, MixedLaunchesWithNoZombies) {
    ASSERT_EQ(SYS_no_zombies(), 0);
    Figures fig = run(true);
    report("no zombies", fig);
    EXPECT_EQ(fig.launches, launches_per_test());
    EXPECT_EQ(fig.heap_drift, 0);
    EXPECT_EQ(fig.fd_drift, 0);
    EXPECT_EQ(fig.zombies_seen, 0);
}

// The 1.2 launchers in a mix of their own: logs, working directories, closed
// descriptors, pipes with SYS_wait_process, deadlines that pass now and then,
// input and captured output, and quiet failures of every kind.
class OptsSoak : public ::testing::Test {
protected:
    void SetUp() override {
        reap_children();
        log_ = dir_.file("opts-log");
        missing_dir_ = dir_.file("missing");
        missing_log_ = dir_.file("missing/log");
        missing_error_ = spawn_error({"no-such-program-sysspawn"});
    }

    void launch(int i) {
        SYS_spawn_options o;
        SYS_spawn_result r;
        switch (i % 6) {
        case 0: {
            o.logfile = log_.c_str();
            o.timeout_ms = 60000;
            std::string command = "probe-static exit " + std::to_string(i % 256);
            ASSERT_EQ(SYS_spawn_process_opts(command.c_str(), &o, &r), 0) << r.message;
            ASSERT_EQ(r.exit_status, i % 256);
            ASSERT_EQ(read_file(log_), "");
            break;
        }
        case 1: {
            o.logfile = log_.c_str();
            o.workdir = dir_.path().c_str();
            o.close_other_fds = 1;
            o.null_stdin = 1;
            const char* argv[] = {"probe-static", "write", "1", "abc", "2", "X", nullptr};
            ASSERT_EQ(SYS_spawn_argv_opts(argv, &o, &r), 0) << r.message;
            ASSERT_EQ(read_file(log_), "abcX");
            break;
        }
        case 2: {
            Pipe in(O_CLOEXEC), out(O_CLOEXEC);
            o.pipe_in = in.fd;
            o.pipe_out = out.fd;
            o.no_wait = 1;
            o.new_process_group = i % 2;
            const char* argv[] = {"probe-static", "cat", nullptr};
            ASSERT_EQ(SYS_spawn_argv_opts(argv, &o, &r), 0) << r.message;
            in.close_end(0);
            out.close_end(1);
            std::string sent = payload(i);
            bool ok = false;
            std::string got = exchange(in.fd[1], out.fd[0], sent, &ok);
            in.fd[1] = -1;  // exchange closed it
            ASSERT_TRUE(ok && got == sent) << got.size() << " bytes back of " << sent.size();
            ASSERT_EQ(SYS_wait_process(r.pid, 60000, 0, &r), 0) << r.message;
            ASSERT_EQ(r.exit_status, 0);
            break;
        }
        case 3:
            failure(i / 6, o, r);
            break;
        case 5:
            captured(i / 6, o, r);
            break;
        default:
            if ((i / 6) % 100 == 0) {  // a deadline that passes: it costs its 10 ms
                o.timeout_ms = 10;
                o.new_process_group = 1;
                ASSERT_EQ(SYS_spawn_process_opts("probe-static sleep 30000", &o, &r), 0) << r.message;
                ASSERT_EQ(r.timed_out, 1);
                ASSERT_EQ(r.term_signal, SIGTERM);
            } else {
                o.logfile = log_.c_str();
                o.null_stdin = 1;
                ASSERT_EQ(SYS_spawn_process_opts("probe-static count", &o, &r), 0) << r.message;
                ASSERT_EQ(read_file(log_), "0\n");
            }
            break;
        }
    }

    // Input through cat into a capture, now and then cut at a small limit,
    // merged with stderr, or started in vain: the buffers come and go.
    void captured(int n, SYS_spawn_options& o, SYS_spawn_result& r) {
        std::string sent = payload(n);
        o.input = sent.data();
        o.input_size = sent.size();
        o.capture_out = 1;
        o.capture_err = n % 3 == 1;
        o.merge_err = n % 3 == 2;
        o.capture_limit = n % 7 == 0 ? 64 : 0;
        o.timeout_ms = 60000;
        // Where the start is not refused the missing program would exit 127 instead (see spawn_error).
        const bool in_vain = n % 11 == 0 && missing_error_ != 0;
        const char* argv[] = {in_vain ? "no-such-program-sysspawn" : "probe-static", "cat", nullptr};
        o.quiet = 1;
        int rc = SYS_spawn_argv_opts(argv, &o, &r);
        if (in_vain) {
            ASSERT_EQ(rc, -1);
            ASSERT_TRUE(r.out == nullptr && r.err == nullptr);
            return;
        }
        ASSERT_EQ(rc, 0) << r.message;
        // Compared in place: blocks of new sizes in the test would move the heap figure.
        const bool cut = n % 7 == 0 && sent.size() > 64;
        const size_t half = cut ? 32 : sent.size();
        bool same = r.out && r.out_size == (cut ? 64 : sent.size()) && r.out_total == sent.size() &&
                    std::memcmp(r.out, sent.data(), half) == 0 &&
                    (!cut || std::memcmp(r.out + 32, sent.data() + sent.size() - 32, 32) == 0);
        SYS_spawn_result_release(&r);
        ASSERT_TRUE(same) << "not what was sent: " << sent.size() << " bytes";
    }

    // Each refused with its errno, quietly, leaving nothing behind.
    void failure(int n, SYS_spawn_options& o, SYS_spawn_result& r) {
        o.quiet = 1;
        const char* argv[] = {"probe-static", "exit", "0", nullptr};
        int expected = EINVAL;
        int rc;
        switch (n % 5) {
        case 0:
            if (missing_error_ == 0) return;  // started after all where the start is not refused (see spawn_error)
            rc = SYS_spawn_process_opts("no-such-program-sysspawn", &o, &r);
            expected = missing_error_;
            break;
        case 1:
            o.workdir = missing_dir_.c_str();
            rc = SYS_spawn_argv_opts(argv, &o, &r);
            expected = ENOENT;
            break;
        case 2:
            o.logfile = missing_log_.c_str();
            rc = SYS_spawn_argv_opts(argv, &o, &r);
            expected = ENOENT;
            break;
        case 3:
            rc = SYS_spawn_process_opts("probe-static SUB[", &o, &r);
            break;
        default:
            o.no_wait = 1;
            o.timeout_ms = 5;
            o.size = SYS_SPAWN_OPTIONS_SIZE_1_3;  // since 1.4.0 allowed; an earlier caller keeps the refusal
            rc = SYS_spawn_argv_opts(argv, &o, &r);
            break;
        }
        ASSERT_EQ(rc, -1);
        ASSERT_EQ(r.error, expected) << r.message;
        ASSERT_NE(r.message[0], '\0');
    }

    ScratchDir dir_;
    std::string log_;
    std::string missing_dir_;
    std::string missing_log_;
    int missing_error_ = 0;
};

TEST_F(OptsSoak, MixedOptionLaunches) {
    Figures fig;
    StderrCapture err;  // every failure is quiet: nothing may reach it
    auto start = std::chrono::steady_clock::now();
    const int total = launches_per_test();
    long long heap = 0;
    int fds = 0;
    for (int i = 0; i < total; ++i) {
        launch(i);
        if (::testing::Test::HasFatalFailure()) return;
        ++fig.launches;
        if (i + 1 == kWarmUp) {
            heap = heap_in_use();
            fds = count_open_fds();
        }
        if (i + 1 > kWarmUp && ((i + 1) % kCheckEvery == 0 || i + 1 == total)) {
            long long heap_now = heap_in_use();
            int fds_now = count_open_fds();
            if (std::llabs(heap_now - heap) > std::llabs(fig.heap_drift)) fig.heap_drift = heap_now - heap;
            if (std::abs(fds_now - fds) > std::abs(fig.fd_drift)) fig.fd_drift = fds_now - fds;
            fig.most_children = std::max(fig.most_children, children_of_self().size());
        }
    }
    fig.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[soak] options: %d launches in %.1f s (%.2f ms each); heap drift %lld bytes, descriptor drift %d, "
                "most children at a check %zu\n",
                fig.launches, fig.seconds, 1000 * fig.seconds / fig.launches, fig.heap_drift, fig.fd_drift,
                fig.most_children);
    RecordProperty("launches", fig.launches);
    EXPECT_EQ(fig.launches, total);
    EXPECT_EQ(fig.heap_drift, 0);
    EXPECT_EQ(fig.fd_drift, 0);
    EXPECT_EQ(fig.most_children, 0u);
    EXPECT_EQ(err.text(), "");
}

}  // namespace
