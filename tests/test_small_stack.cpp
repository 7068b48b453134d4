// SPDX-License-Identifier: MIT
// Every launcher's paths, the failing ones included, on a thread whose stack
// is PTHREAD_STACK_MIN bytes with a guard page below: an overflow ends the
// test with SIGSEGV instead of writing past the stack. The stack is filled
// with a pattern first, so each case's deepest use is read back and printed.
#include <gtest/gtest.h>

#include <limits.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/launch_support.h"
#include "support/opts_support.h"
#include "sysspawn.h"

using namespace testing_support;

namespace {

// Every byte of the stack gets this value before the thread starts, and a byte that still holds it
// afterwards counts as unused. The figure is therefore a lower bound: space that a frame reserves
// but does not write, at the deep end, is not seen.
constexpr unsigned char kPattern = 0xa5;

// Runs `body` on a fresh thread with a stack of `size` bytes; gives the most
// of it that was used, thread set-up and the library's thread block included.
size_t run_on_small_stack(const std::function<void()>& body, size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // One page more than `size`, for the guard. With 4,096-byte pages and a 16,384-byte stack the
    // mapping is 20,480 bytes.
    void* map = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    // The body has not run here, so the caller's return code keeps its start value. Both tests
    // start it at a value they don't expect, so this shows up as a failure.
    if (map == MAP_FAILED) return 0;
    // The stack grows down towards `map`, so the guard takes the low page and the usable part
    // starts right above it.
    unsigned char* stack = static_cast<unsigned char*>(map) + page;
    // A stack given through pthread_attr_setstack gets no guard from the thread library, so this
    // page has to be closed by hand.
    mprotect(map, page, PROT_NONE);
    std::memset(stack, kPattern, size);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Takes the lowest address of the stack, not its top.
    pthread_attr_setstack(&attr, stack, size);
    pthread_t thread;
    // Without captures the lambda converts to the plain function pointer pthread_create wants. The
    // body travels as its address, which stays valid because the thread is joined before this
    // function returns.
    auto trampoline = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    size_t used = 0;
    const bool under_valgrind = running_under_valgrind();  // to memcheck, an ended thread's stack is unreadable
    // The const_cast only gets the address through void*; the trampoline casts it back to const.
    // If no thread starts, `used` stays 0.
    if (pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body)) == 0) {
        // The join has to come before the scan and the munmap: until then the thread still writes
        // to this stack. It also makes what the body stored in the caller's variables visible.
        pthread_join(thread, nullptr);
        // Counts from the lowest address, the last one a stack reaches, up to the first changed
        // byte. If 12,000 of 16,384 bytes are untouched, 4,384 were used.
        size_t untouched = 0;
        while (!under_valgrind && untouched < size && stack[untouched] == kPattern) ++untouched;
        used = under_valgrind ? 0 : size - untouched;
    }
    pthread_attr_destroy(&attr);
    // A stack supplied by the caller is not released by the thread library, so guard and stack are
    // unmapped together here.
    munmap(map, size + page);
    return used;
}

// `call` runs on the small stack and its result is compared with `expected_rc`. Cases that check
// more than a return code fold it all into 0 for right and -1 for wrong.
struct Case {
    std::string what;
    std::function<int()> call;
    int expected_rc;
};

// Gives -1 for a failed wait or an end by signal, which no exit status, 0 to 255, can be mistaken
// for.
int wait_for(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The table is built on the caller's ordinary stack; only each `call` runs on the small one. The
// shared values are static so that the lambdas can use them without capturing and after this
// function has returned.
std::vector<Case> cases() {
    // 11 characters and 1,100 more: 1,111 in two words, so the length is what gets it refused, not
    // the word count.
    static const std::string too_long = "probe args " + std::string(1100, 'y');
    // 301 words in only 605 characters, shorter than `too_long`, so this one reaches the limit on
    // words.
    static std::string too_many = [] {
        std::string text = "probe";
        for (int i = 0; i < 300; ++i) text += " x";
        return text;
    }();
    static char missing_log[] = "/nonexistent-sysspawn/log";
    static char* args[301];
    // 0 where posix_spawnp starts the child anyway, which exits 127 (see spawn_error).
    static const int missing_rc = spawn_error({"no-such-program-sysspawn"}) != 0 ? -1 : 0;
    // The same question for a log that cannot be opened: -1 where the start reports it, 0 where
    // the child is started anyway.
    static const int missing_log_rc = spawn_error({"probe"}, missing_log) != 0 ? -1 : 0;
    return {
        {"SYS_spawn_process: missing program",
         [] { return SYS_spawn_process("no-such-program-sysspawn", nullptr, nullptr); }, missing_rc},
        {"SYS_spawn_process: missing log folder",
         [] { return SYS_spawn_process("probe exit 0", missing_log, nullptr); }, missing_log_rc},
        {"SYS_spawn_process: too long", [] { return SYS_spawn_process(too_long.c_str(), nullptr, nullptr); }, -1},
        {"SYS_spawn_process: too many words", [] { return SYS_spawn_process(too_many.c_str(), nullptr, nullptr); }, -1},
        {"SYS_spawn_process: unclosed reference",
         [] { return SYS_spawn_process("probe SUB[X", nullptr, nullptr); }, -1},
        {"SYS_spawn_process_non_block: missing program",
         [] { return SYS_spawn_process_non_block("no-such-program-sysspawn", nullptr, nullptr, nullptr); },
         missing_rc},
        {"SYS_spawn_process_non_block: too long",
         [] { return SYS_spawn_process_non_block(too_long.data(), nullptr, nullptr, nullptr); }, -1},
        {"SYS_spawn_process_non_block_pid: missing log folder",
         [] {
             pid_t pid;
             return SYS_spawn_process_non_block_pid("probe exit 0", missing_log, nullptr, nullptr, &pid);
         },
         missing_log_rc},
        {"SYS_spawn_process_non_block_pid: unclosed reference",
         [] { return SYS_spawn_process_non_block_pid("probe SUB[X", nullptr, nullptr, nullptr, nullptr); }, -1},
        {"SYS_build_spawn_args: too long", [] { return SYS_build_spawn_args(too_long.c_str(), args); }, -1},
        {"SYS_cmd_line_subs: unclosed reference", [] { return SYS_cmd_line_subs("a SUB[X") ? 0 : -1; }, -1},
        {"SYS_get_rmt_sh_cmd, SYS_get_rmt_cp_cmd",
         [] { return SYS_get_rmt_sh_cmd() && SYS_get_rmt_cp_cmd() ? 0 : -1; }, 0},
        {"SYS_spawn_process_opts: missing program",
         [] { return SYS_spawn_process_opts("no-such-program-sysspawn", nullptr, nullptr); }, missing_rc},
        {"SYS_spawn_process_opts: too long",
         [] { return SYS_spawn_process_opts(too_long.c_str(), nullptr, nullptr); }, -1},
        {"SYS_spawn_process_opts: unclosed reference",
         [] {
             SYS_spawn_result r;
             return SYS_spawn_process_opts("probe SUB[X", nullptr, &r);
         },
         -1},
        {"SYS_spawn_process_opts: missing log folder",
         [] {
             // Expects -1 on every system, while SYS_spawn_process with the same log expects
             // whatever the start reports.
             SYS_spawn_options o;
             o.logfile = missing_log;
             SYS_spawn_result r;
             return SYS_spawn_process_opts("probe exit 0", &o, &r);
         },
         -1},
        {"SYS_spawn_argv_opts: missing working directory",
         [] {
             SYS_spawn_options o;
             o.workdir = "/nonexistent-sysspawn";
             const char* argv[] = {"probe", "exit", "0", nullptr};
             SYS_spawn_result r;
             return SYS_spawn_argv_opts(argv, &o, &r);
         },
         -1},
        {"SYS_spawn_argv_opts: conflicting settings",
         [] {
             SYS_spawn_options o;
             o.no_wait = 1;
             o.timeout_ms = 5;
             const char* argv[] = {"probe", nullptr};
             return SYS_spawn_argv_opts(argv, &o, nullptr);
         },
         -1},
        {"SYS_spawn_argv_opts: empty list",
         [] {
             const char* argv[] = {nullptr};
             return SYS_spawn_argv_opts(argv, nullptr, nullptr);
         },
         -1},
        {"SYS_spawn_argv_opts: own environment, missing on its PATH",
         [] {
             // The child's own PATH names only folders that don't exist, so `probe` is not found
             // there although the other cases start it by the same name.
             const char* set[] = {"PATH=/nonexistent-sysspawn:/nonexistent-too", nullptr};
             SYS_spawn_options o;
             o.env_set = set;
             const char* argv[] = {"probe", "exit", "0", nullptr};
             SYS_spawn_result r;
             return SYS_spawn_argv_opts(argv, &o, &r);
         },
         // The child searches its PATH itself: under valgrind, which runs it as a fork, a
         // search that finds nothing is a child that exits 127.
         running_under_valgrind() ? 0 : -1},
        {"SYS_spawn_argv_opts: own environment, started", [] {
             const char* set[] = {"SYSSPAWN_SMALL=1", nullptr};
             const char* unset[] = {"HOME", nullptr};
             SYS_spawn_options o;
             o.env_set = set;
             o.env_unset = unset;
             const char* argv[] = {"probe", "exit", "3", nullptr};
             SYS_spawn_result r;
             // Status 3 rather than 0, so that a result left at zero does not pass for a child
             // that ran.
             return SYS_spawn_argv_opts(argv, &o, &r) == 0 && r.exit_status == 3 ? 0 : -1;
         }, 0},
        {"SYS_wait_process: not a child", [] { return SYS_wait_process(getpid(), 10, 0, nullptr); }, -1},
        {"SYS_spawn_process: started", [] {
             // Starts at a value the probe doesn't give, so the 3 must have been written by the
             // launcher.
             int status = -1;
             return SYS_spawn_process("probe exit 3", nullptr, &status) == 0 && status == 3 ? 0 : -1;
         }, 0},
        {"SYS_spawn_process_non_block_pid: started", [] {
             pid_t pid = 0;
             if (SYS_spawn_process_non_block_pid("probe exit 3", nullptr, nullptr, nullptr, &pid) != 0) return -1;
             // This launcher does not wait, so the child is reaped here; status 3 also shows that
             // the pid handed back is the right one.
             return wait_for(pid) == 3 ? 0 : -1;
         }, 0},
        {"SYS_spawn_process_opts: every setting, timed out", [] {
             ScratchDir dir;
             std::string log = dir.file("log");
             SYS_spawn_options o;
             o.logfile = log.c_str();
             o.null_stdin = 1;
             o.workdir = "/";
             o.close_other_fds = 1;
             o.new_process_group = 1;
             o.timeout_ms = 100;
             o.kill_after_ms = 10;
             SYS_spawn_result r;
             // The probe ignores signal 15, SIGTERM, and would sleep for 30 s, so the deadline at
             // 100 ms does not end it by itself and the launch also goes through `kill_after_ms`.
             return SYS_spawn_process_opts("probe ignore 15 sleep 30000", &o, &r) == 0 && r.timed_out ? 0 : -1;
         }, 0},
        {"SYS_spawn_argv_opts and SYS_wait_process: started", [] {
             const char* argv[] = {"probe", "exit", "3", nullptr};
             SYS_spawn_options o;
             o.no_wait = 1;
             SYS_spawn_result r;
             if (SYS_spawn_argv_opts(argv, &o, &r) != 0) return -1;
             // The pid is read from `r` before the call fills the same `r` with how the child
             // ended.
             return SYS_wait_process(r.pid, 10000, 0, &r) == 0 && r.exit_status == 3 ? 0 : -1;
         }, 0},
    };
}

// Instrumented frames are larger: clang's AddressSanitizer without its fake
// stack took a failing launch to 17,472 bytes, so its runs give the cases
// twice the stack, to check their memory; the plain and valgrind runs hold
// them to the smallest. SYSSPAWN_SMALL_STACK sets the size, to measure.
size_t stack_size() {
    // Comes before the sanitizer check, so a size set by hand also holds in instrumented runs.
    if (const char* text = getenv("SYSSPAWN_SMALL_STACK")) return static_cast<size_t>(std::atol(text));
    // With glibc this can be a sysconf call giving a signed long, hence the cast and a value taken
    // at run time.
    const size_t smallest = static_cast<size_t>(PTHREAD_STACK_MIN);
    if (!under_address_sanitizer) return smallest;
    std::printf("[small stack] under AddressSanitizer: %zu bytes instead of PTHREAD_STACK_MIN, for its frames\n",
                2 * smallest);
    // Where the minimum is 16,384 bytes this gives 32,768, enough for the 17,472 measured.
    return 2 * smallest;
}

// ThreadSanitizer reports any stack a caller gives that is under 137,280
// bytes as too small for itself, and a report fails its job.
bool skipped_under_thread_sanitizer() {
    // Only answers the question: GTEST_SKIP returns from the function it stands in, so it has to
    // be in the test body.
    if (!under_thread_sanitizer) return false;
    std::printf("[small stack] skipped under ThreadSanitizer: it wants 137,280 bytes of any stack a caller "
                "gives a thread\n");
    return true;
}

TEST(SmallStack, EveryLauncherPathRunsOnTheSmallestStack) {
    if (skipped_under_thread_sanitizer()) GTEST_SKIP() << "ThreadSanitizer needs a larger stack of its own";
    const size_t size = stack_size();
    // The cost of thread set-up alone; taken off each case's figure, it leaves what the launcher
    // itself used.
    size_t baseline = run_on_small_stack([] {}, size);
    std::printf("[small stack] stack %zu bytes, %zu used by an empty thread\n", size, baseline);
    size_t most = 0;
    // Takes stderr only; the figures are printed to stdout and still appear.
    StderrCapture err;  // the failures' messages
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        // A value no case expects, so a thread that never ran fails the comparison below.
        int rc = -12345;
        size_t used = run_on_small_stack([&] { rc = c.call(); }, size);
        EXPECT_EQ(rc, c.expected_rc);
        most = std::max(most, used);
        std::printf("[small stack] %-56s %6zu bytes (+%zu)\n", c.what.c_str(), used, used - baseline);
    }
    // A non-blocking case leaves a child behind where the start goes ahead despite the missing
    // program or log.
    reap_children();
    std::printf("[small stack] deepest: %zu bytes of %zu (+%zu over an empty thread)\n", most, size, most - baseline);
    RecordProperty("deepest_bytes", static_cast<int>(most));
    // Writing the message is part of a failing path's stack use, so silence would mean the figures
    // lack it.
    EXPECT_NE(err.text(), "");
}

// The 1.x wait's failure after SYS_no_zombies has a message of its own.
TEST(SmallStack, WaitFailuresRunOnTheSmallestStack) {
    if (skipped_under_thread_sanitizer()) GTEST_SKIP() << "ThreadSanitizer needs a larger stack of its own";
    // From here on the system reaps children itself, so a blocking launch finds none to wait for
    // and gives -1 although its program ran.
    ASSERT_EQ(SYS_no_zombies(), 0);
    StderrCapture err;
    // Both start at 0, the value of success, so the -1 expected below can only come from the
    // launchers.
    int rc_old = 0, rc_new = 0;
    const size_t size = stack_size();
    size_t old_used = run_on_small_stack([&] { rc_old = SYS_spawn_process("probe exit 0", nullptr, nullptr); }, size);
    size_t new_used =
        run_on_small_stack([&] { rc_new = SYS_spawn_process_opts("probe exit 0", nullptr, nullptr); }, size);
    EXPECT_EQ(rc_old, -1);
    EXPECT_EQ(rc_new, -1);
    std::printf("[small stack] wait failures: SYS_spawn_process %zu bytes, SYS_spawn_process_opts %zu bytes\n",
                old_used, new_used);
    EXPECT_NE(err.text(), "");
}

}  // namespace
