// SPDX-License-Identifier: MIT
// Talking to a waiting launch's child: input written and output captured in
// the one loop that waits, the drain after the program ends, and the group
// it leaves behind. Time bounds are loose: a loaded machine must pass.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/fault_shim.h"
#include "support/fixtures.h"
#include "support/launch_support.h"
#include "support/opts_support.h"
#include "support/reliability.h"
#include "sysspawn.h"

using namespace testing_support;

namespace {

constexpr double kSlack = 1.5;  // seconds past a bound that still pass

// Bytes of every value, zeros included, in an order that no short cycle repeats.
std::string noise(size_t size) {
    std::string data(size, '\0');
    uint64_t x = 0x9e3779b97f4a7c15u;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }
    return data;
}

// What `probe spew N` writes: 'a' to 'z' over and over.
std::string spewed(size_t from, size_t count) {
    std::string text(count, '\0');
    for (size_t i = 0; i < count; ++i) text[i] = static_cast<char>('a' + (from + i) % 65536 % 26);
    return text;
}

std::string text_of(const char* buffer, size_t size) { return buffer ? std::string(buffer, size) : "(null)"; }

// A result whose buffers are released however the test ends.
struct Captured : SYS_spawn_result {
    ~Captured() { SYS_spawn_result_release(this); }
};

class Capture : public ::testing::TestWithParam<OptsLauncher> {
protected:
    void TearDown() override { reap_children(); }
};

// Through `probe cat` into the capture and back, byte for byte.
TEST_P(Capture, InputComesBackUnchanged) {
    // 64 MiB through valgrind's slowed reads and memcmp takes minutes: 8 MiB crosses as many pipe fills' edges.
    const size_t large = running_under_valgrind() ? size_t{8} << 20 : size_t{64} << 20;
    for (size_t size : {size_t{0}, size_t{1}, size_t{64 * 1024 + 1}, large}) {
        SCOPED_TRACE(size);
        std::string input = noise(size);
        SYS_spawn_options o;
        o.input = input.data();
        o.input_size = input.size();
        o.capture_out = 1;
        o.capture_limit = std::max<size_t>(size, 1);
        o.timeout_ms = 120000;
        Captured r;
        ASSERT_EQ(GetParam().launch({"probe", "cat"}, &o, &r), 0) << r.message;
        EXPECT_EQ(r.exited, 1);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.input_written, size);
        EXPECT_EQ(r.out_total, size);
        EXPECT_EQ(r.out_truncated, 0);
        ASSERT_NE(r.out, nullptr);
        ASSERT_EQ(r.out_size, size);
        EXPECT_TRUE(std::memcmp(r.out, input.data(), size) == 0) << "the bytes came back changed";
        EXPECT_EQ(r.out[size], '\0');
    }
}

int sigpipes_seen;

// A child that ends without reading is no error, and the caller sees no
// SIGPIPE: not delivered, not left pending, its mask as it was; one that was
// pending before stays pending.
TEST_P(Capture, ChildThatReadsNothingRaisesNoSigpipeInTheCaller) {
    const std::string input = noise(4 << 20);
    for (bool pending_before : {false, true}) {
        SCOPED_TRACE(pending_before ? "SIGPIPE blocked and pending before" : "SIGPIPE handled");
        sigpipes_seen = 0;
        ScopedDisposition handler(SIGPIPE, [](int) { ++sigpipes_seen; });
        ScopedBlock block(pending_before ? std::initializer_list<int>{SIGPIPE} : std::initializer_list<int>{});
        if (pending_before) raise(SIGPIPE);
        sigset_t mask_before, mask_after, pending;
        sigemptyset(&mask_before);
        sigemptyset(&mask_after);
        sigemptyset(&pending);
        pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
        SYS_spawn_options o;
        o.input = input.data();
        o.input_size = input.size();
        Captured r;
        ASSERT_EQ(GetParam().launch({"probe", "exit", "0"}, &o, &r), 0) << r.message;
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_LT(r.input_written, input.size());
        pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
        sigpending(&pending);
        EXPECT_EQ(sigismember(&mask_after, SIGPIPE), sigismember(&mask_before, SIGPIPE));
        EXPECT_EQ(sigismember(&pending, SIGPIPE), pending_before ? 1 : 0);
        EXPECT_EQ(sigpipes_seen, 0);
        if (pending_before) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            timespec now{0, 0};
            EXPECT_EQ(sigtimedwait(&pipe_only, nullptr, &now), SIGPIPE);
        }
    }
}

// Stdout and stderr apart, merged in the order written, and stdout to a log
// beside a captured stderr.
TEST_P(Capture, StreamsApartAndMerged) {
    const std::vector<std::string> words = {"probe", "write", "1", "o1", "2", "e1", "1", "o2", "2", "e2", "1", "o3"};
    ScratchDir dir;
    std::string log = dir.file("log");
    struct Row {
        const char* what;
        int capture_out, capture_err, merge_err;
        const char* logfile;
        const char *out, *err, *logged;
    } rows[] = {
        {"apart", 1, 1, 0, nullptr, "o1o2o3", "e1e2", ""},
        {"merged", 1, 0, 1, nullptr, "o1e1o2e2o3", "(null)", ""},
        {"stderr beside a log", 0, 1, 0, log.c_str(), "(null)", "e1e2", "o1o2o3"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::remove(log.c_str());
        SYS_spawn_options o;
        o.capture_out = row.capture_out;
        o.capture_err = row.capture_err;
        o.merge_err = row.merge_err;
        o.logfile = row.logfile;
        Captured r;
        ASSERT_EQ(GetParam().launch(words, &o, &r), 0) << r.message;
        EXPECT_EQ(text_of(r.out, r.out_size), row.out);
        EXPECT_EQ(text_of(r.err, r.err_size), row.err);
        EXPECT_EQ(read_file(log), row.logged);
        EXPECT_EQ(r.pipes_abandoned, 0);
    }
}

// Up to the limit all is kept; past it the first half and the last half.
TEST(CaptureLimit, KeepsHeadAndTail) {
    struct Row {
        size_t limit, bytes;
    } rows[] = {{16, 0},           {16, 16},          {16, 17},     {15, 100},
                {1, 5},            {SIZE_MAX, 100000}, {0, (3u << 20) + 5}, {0, 1u << 20},
                {100001, 300007},  {3 * 65536 + 7, 5u << 20}};
    for (const Row& row : rows) {
        SCOPED_TRACE("limit " + std::to_string(row.limit) + ", " + std::to_string(row.bytes) + " bytes");
        SYS_spawn_options o;
        o.capture_out = 1;
        o.capture_limit = row.limit;
        Captured r;
        std::string count = std::to_string(row.bytes);
        const char* argv[] = {"probe", "spew", count.c_str(), nullptr};
        ASSERT_EQ(SYS_spawn_argv_opts(argv, &o, &r), 0) << r.message;
        size_t limit = row.limit ? row.limit : 1u << 20;
        bool cut = row.bytes > limit;
        size_t head = cut ? limit / 2 : row.bytes;
        size_t tail = cut ? limit - head : 0;
        EXPECT_EQ(r.out_total, row.bytes);
        EXPECT_EQ(r.out_truncated, cut ? 1 : 0);
        ASSERT_NE(r.out, nullptr);
        ASSERT_EQ(r.out_size, head + tail);
        EXPECT_EQ(r.out[r.out_size], '\0');
        std::string expected = spewed(0, head) + spewed(row.bytes - tail, tail);
        EXPECT_TRUE(std::string(r.out, r.out_size) == expected) << "the kept bytes differ";
    }
}

// However small the limit, each wake of the loop empties the pipe: a read
// never shrinks to what is left of the kept part, so the child never waits
// on a full pipe. Counted in polls, not timed.
TEST(CaptureLimit, SmallLimitReadsWholePipes) {
    struct Row {
        std::vector<std::string> words;
        size_t limit;
        int timeout_ms;
    } rows[] = {
        {{"probe", "spew", "16777216"}, 1, 0},
        {{"probe", "spew", "16777216"}, 64, 0},
        {{"probe", "spew", "16777216"}, 0, 0},
        {{"yes"}, 2, 300},  // writes for as long as it may
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.words[0] + ", limit " + std::to_string(row.limit));
        SYS_spawn_options o;
        o.capture_out = 1;
        o.capture_limit = row.limit;
        o.timeout_ms = row.timeout_ms;
        Captured r;
        fault_reset();
        ASSERT_EQ(argv_launcher.launch(row.words, &o, &r), 0) << r.message;
        int polls = fault_calls("ppoll");
        if (polls == 0) GTEST_SKIP() << "ppoll is not the shim's here (a sanitizer's interceptor is in front)";
        EXPECT_GT(r.out_total, 0u);
        EXPECT_GE(r.out_total / static_cast<size_t>(polls), 1024u) << r.out_total << " bytes in " << polls << " polls";
        if (row.timeout_ms == 0) {
            EXPECT_EQ(r.out_total, size_t{16} << 20);
        }
    }
}

// A heap that refuses to grow the block mid-capture: the head read until
// then, no tail, every byte counted, and the result says which stream.
TEST(CaptureLimit, StarvedCaptureSaysSo) {
    struct Row {
        const char* what;
        int capture_out, capture_err;
        size_t result_size;
        int starved;  // what the result says
    } rows[] = {
        {"stdout", 1, 0, sizeof(SYS_spawn_result), 1},
        {"stdout and stderr", 1, 1, sizeof(SYS_spawn_result), 3},
        {"a 1.3 result has no such field", 1, 0, SYS_SPAWN_RESULT_SIZE_1_3, 0},
    };
    const size_t bytes = 3u << 20;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SYS_spawn_options o;
        o.capture_out = row.capture_out;
        o.capture_err = row.capture_err;
        o.capture_limit = 8u << 20;
        Captured r;
        r.size = row.result_size;
        const char* argv[] = {"sh", "-c", row.capture_err ? "probe spew 3145728; probe spew 3145728 >&2" : "probe spew 3145728",
                              nullptr};
        fault_reset();
        fault_refuse_realloc(200000);  // the first blocks are had, the fourth is refused
        int rc = SYS_spawn_argv_opts(argv, &o, &r);
        int refused = fault_refused_reallocs();
        fault_reset();
        ASSERT_EQ(rc, 0) << r.message;
        if (refused == 0) GTEST_SKIP() << "realloc is not the shim's here (a sanitizer's or valgrind's is in front)";
        EXPECT_EQ(r.exited, 1);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.reserved_620, row.starved);
        std::string message = row.starved == 0 ? ""
                              : std::string("SYS_spawn_argv_opts: out of memory for the capture of ") +
                                    (row.starved == 3 ? "stdout and stderr" : "stdout") +
                                    ": it holds the first bytes only, with no tail\n";
        EXPECT_EQ(r.message, message);
        struct Stream {
            const char* what;
            int captured;
            char* data;
            size_t size, total;
            int truncated;
        } streams[] = {{"out", row.capture_out, r.out, r.out_size, r.out_total, r.out_truncated},
                       {"err", row.capture_err, r.err, r.err_size, r.err_total, r.err_truncated}};
        for (const Stream& st : streams) {
            if (!st.captured) continue;
            SCOPED_TRACE(st.what);
            EXPECT_EQ(st.total, bytes);
            EXPECT_EQ(st.truncated, 1);
            ASSERT_NE(st.data, nullptr);
            EXPECT_GT(st.size, 0u);
            EXPECT_LT(st.size, 200000u);
            EXPECT_TRUE(std::string(st.data, st.size) == spewed(0, st.size)) << "the head is not the first bytes";
        }
    }
}

size_t peak_rss_kib() {
    std::string status = read_file("/proc/self/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

// A gigabyte through a megabyte: the child never blocks on a full pipe, and
// this process's memory does not grow with the output.
TEST(CaptureLimit, GigabyteThroughAMegabyte) {
    if (running_under_valgrind()) GTEST_SKIP() << "a gigabyte of reads is too slow under valgrind";
    const size_t gib = size_t{1} << 30;
    size_t before = peak_rss_kib();
    SYS_spawn_options o;
    o.capture_out = 1;
    o.timeout_ms = 300000;  // a guard only: a child blocked on the pipe would show as timed out
    Captured r;
    const char* argv[] = {"probe", "spew", "1073741824", nullptr};
    ASSERT_EQ(SYS_spawn_argv_opts(argv, &o, &r), 0) << r.message;
    size_t grown = peak_rss_kib() - before;
    EXPECT_LT(grown, 32u * 1024) << "peak RSS grew by " << grown << " KiB";
    std::printf("[capture] 1 GiB through a 1 MiB limit: peak RSS grew by %zu KiB\n", grown);
    EXPECT_EQ(r.timed_out, 0);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out_total, gib);
    EXPECT_EQ(r.out_truncated, 1);
    ASSERT_EQ(r.out_size, size_t{1} << 20);
    std::string expected = spewed(0, 512 * 1024) + spewed(gib - 512 * 1024, 512 * 1024);
    EXPECT_TRUE(std::string(r.out, r.out_size) == expected);
}

// A launch that fails leaves no buffer, no descriptor and no child.
TEST(CaptureFailure, FailedLaunchLeavesNothing) {
    ScratchDir dir;
    std::string missing = dir.file("missing");
    const std::string input = "abc";
    struct Row {
        const char* what;
        const char* program;
        const char* workdir;
        const char* stdin_file;
        int error;
    } rows[] = {
        {"missing program", "no-such-program-sysspawn", nullptr, nullptr, 0},
        {"missing folder", "probe", missing.c_str(), nullptr, ENOENT},
        {"missing stdin_file", "probe", nullptr, missing.c_str(), ENOENT},
        {"stdin_file a folder", "probe", nullptr, dir.path().c_str(), EISDIR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        int expected = row.error ? row.error : spawn_error({row.program});
        if (expected == 0) continue;  // started after all (see spawn_error)
        int fds = count_open_fds();
        SYS_spawn_options o;
        o.quiet = 1;
        o.capture_out = 1;
        o.capture_err = 1;
        o.workdir = row.workdir;
        o.stdin_file = row.stdin_file;
        if (!row.stdin_file) {
            o.input = input.data();
            o.input_size = input.size();
        }
        Captured r;
        const char* argv[] = {row.program, "cat", nullptr};
        errno = 0;
        EXPECT_EQ(SYS_spawn_argv_opts(argv, &o, &r), -1);
        EXPECT_EQ(errno, expected);
        EXPECT_EQ(r.error, expected);
        EXPECT_EQ(r.out, nullptr);
        EXPECT_EQ(r.err, nullptr);
        EXPECT_EQ(count_open_fds(), fds);
        EXPECT_TRUE(children_of_self().empty());
    }
}

// With SYS_no_zombies the system reaps the child, so the wait fails after
// the output came: -1, and what was read is freed, not handed over.
TEST(CaptureFailure, FailedWaitLeavesNoBuffer) {
    ASSERT_EQ(SYS_no_zombies(), 0);
    int fds = count_open_fds();
    SYS_spawn_options o;
    o.quiet = 1;
    o.capture_out = 1;
    o.capture_err = 1;
    Captured r;
    const char* argv[] = {"probe", "spew", "100000", nullptr};
    EXPECT_EQ(SYS_spawn_argv_opts(argv, &o, &r), -1);
    EXPECT_EQ(r.error, ECHILD);
    EXPECT_EQ(r.out, nullptr);
    EXPECT_EQ(r.err, nullptr);
    EXPECT_EQ(count_open_fds(), fds);
}

// The missing file has a message of its own, and the log is not truncated.
TEST(StdinFile, IsTheChildsInputOrItsOwnFailure) {
    ScratchDir dir;
    std::string file = dir.file("in");
    std::string log = dir.file("log");
    write_file(file, "from the file\n");
    SYS_spawn_options o;
    o.stdin_file = file.c_str();
    o.capture_out = 1;
    Captured r;
    const char* argv[] = {"probe", "cat", nullptr};
    ASSERT_EQ(SYS_spawn_argv_opts(argv, &o, &r), 0) << r.message;
    EXPECT_EQ(text_of(r.out, r.out_size), "from the file\n");

    struct Row {
        std::string path;
        int error;
    } rows[] = {{dir.file("missing"), ENOENT}, {dir.path(), EISDIR}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        write_file(log, "earlier run\n");
        SYS_spawn_options m;
        m.stdin_file = row.path.c_str();
        m.logfile = log.c_str();
        Captured failed;
        StderrCapture err;
        EXPECT_EQ(SYS_spawn_argv_opts(argv, &m, &failed), -1);
        std::string message = start_message("SYS_spawn_argv_opts", "probe",
                                            "cannot open stdin_file '" + row.path + "': " + std::strerror(row.error));
        EXPECT_EQ(err.text(), message);
        EXPECT_EQ(failed.message, message);
        EXPECT_EQ(failed.error, row.error);
        EXPECT_EQ(read_file(log), "earlier run\n");
    }
}

// input_written is what the child took: what it left in the pipe when it
// closed fd 0 or ended is not counted, whether all of it went in or not.
TEST(StdinInput, WrittenCountsWhatTheChildTook) {
    struct Row {
        const char* what;
        std::vector<std::string> words;
        size_t size, taken;
    } rows[] = {
        {"reads it all", {"probe", "count"}, 300000, 300000},
        {"reads nothing, all of it fits the pipe", {"probe", "exit", "0"}, 1000, 0},
        {"reads nothing, more than the pipe holds", {"probe", "exit", "0"}, 1u << 20, 0},
        {"closes fd 0 and lives on", {"probe", "close", "0", "sleep", "200", "exit", "0"}, 1u << 20, 0},
        {"a background child holds fd 0 and reads nothing", {"probe", "grandchild", "300", "exit", "0"}, 1000, 0},
        {"reads 10 bytes", {"head", "-c", "10"}, 10, 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string input = noise(row.size);
        SYS_spawn_options o;
        o.input = input.data();
        o.input_size = input.size();
        o.capture_out = 1;
        Captured r;
        ASSERT_EQ(argv_launcher.launch(row.words, &o, &r), 0) << r.message;
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.input_written, row.taken);
    }
    reap_children();
}

// Each refused with its message and EINVAL, in errno too, quiet or not;
// nothing started, no descriptor left.
TEST(CaptureRefusals, ConflictsAreRefused) {
    const char data[] = "x";
    int pipe_fds[2] = {-1, -1};
    SYS_spawn_result old_sized;
    old_sized.size = SYS_SPAWN_RESULT_SIZE_1_2;
    struct Row {
        const char* what;
        SYS_spawn_options o;
        SYS_spawn_result* result;  // the Row's own when null
    };
    auto row = [](const char* what, auto set, SYS_spawn_result* result = nullptr) {
        Row r{what, {}, result};
        set(r.o);
        return r;
    };
    std::vector<Row> rows = {
        row("input and stdin_file cannot be used together", [&](auto& o) { o.input = data; o.stdin_file = "/dev/null"; }),
        row("input and pipe_in cannot be used together", [&](auto& o) { o.input = data; o.pipe_in = pipe_fds; }),
        row("input and null_stdin cannot be used together", [&](auto& o) { o.input = data; o.null_stdin = 1; }),
        row("stdin_file and pipe_in cannot be used together", [&](auto& o) { o.stdin_file = "/dev/null"; o.pipe_in = pipe_fds; }),
        row("stdin_file and null_stdin cannot be used together", [&](auto& o) { o.stdin_file = "/dev/null"; o.null_stdin = 1; }),
        row("input_size goes with input, which is null", [&](auto& o) { o.input_size = 1; }),
        row("input goes with a waiting launch, not with no_wait", [&](auto& o) { o.input = data; o.no_wait = 1; }),
        row("capture_out and logfile cannot be used together", [&](auto& o) { o.capture_out = 1; o.logfile = "/dev/null"; }),
        row("capture_out and pipe_out cannot be used together", [&](auto& o) { o.capture_out = 1; o.pipe_out = pipe_fds; }),
        row("capture_err and pipe_err cannot be used together", [&](auto& o) { o.capture_err = 1; o.pipe_err = pipe_fds; }),
        row("merge_err goes with capture_out", [&](auto& o) { o.merge_err = 1; }),
        row("merge_err and capture_err cannot be used together", [&](auto& o) { o.capture_out = o.capture_err = o.merge_err = 1; }),
        row("capture_out and capture_err go with a waiting launch, not with no_wait", [&](auto& o) { o.capture_err = 1; o.no_wait = 1; }),
        row("capture_out and capture_err need a result of this version's size, or the output is lost",
            [&](auto& o) { o.capture_out = 1; }, &old_sized),
        row("end_group_on_exit goes with new_process_group", [&](auto& o) { o.end_group_on_exit = 1; }),
        row("end_group_on_exit goes with a waiting launch, not with no_wait",
            [&](auto& o) {  // since 1.4.0 allowed; an earlier caller keeps the refusal
                o.end_group_on_exit = o.new_process_group = o.no_wait = 1;
                o.size = SYS_SPAWN_OPTIONS_SIZE_1_3;
            }),
        row("drain_ms cannot be below -1", [&](auto& o) { o.drain_ms = -2; }),
        row("kill_after_ms goes with timeout_ms or end_group_on_exit", [&](auto& o) { o.kill_after_ms = 100; }),
    };
    int fds = count_open_fds();
    for (Row& r : rows) {
        for (int quiet : {0, 1}) {
            SCOPED_TRACE(std::string(r.what) + (quiet ? ", quiet" : ""));
            r.o.quiet = quiet;
            SYS_spawn_result own;
            SYS_spawn_result* result = r.result ? r.result : &own;
            StderrCapture err;
            const char* argv[] = {"probe", "exit", "0", nullptr};
            errno = 0;
            EXPECT_EQ(SYS_spawn_argv_opts(argv, &r.o, result), -1);
            EXPECT_EQ(errno, EINVAL);
            std::string message = std::string("SYS_spawn_argv_opts: ERROR: ") + r.what + "\n";
            EXPECT_EQ(err.text(), quiet ? "" : message);
            EXPECT_EQ(result->message, message);
            EXPECT_EQ(result->error, EINVAL);
        }
    }
    // A capture with no result at all, and a no_wait launch whose pid would be lost.
    for (bool capture : {true, false}) {
        SCOPED_TRACE(capture ? "capture, null result" : "no_wait, null result");
        SYS_spawn_options o;
        o.quiet = 1;
        o.capture_out = capture;
        o.no_wait = !capture;
        const char* argv[] = {"probe", "exit", "0", nullptr};
        errno = 0;
        EXPECT_EQ(SYS_spawn_argv_opts(argv, &o, nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(count_open_fds(), fds);
    EXPECT_TRUE(children_of_self().empty());
}

// What 1.2.0 accepted it still accepts from a caller of 1.2.0's size.
TEST(CaptureRefusals, OldSizedCallerKeepsItsAcceptance) {
    SYS_spawn_options o;
    o.size = SYS_SPAWN_OPTIONS_SIZE_1_2;
    o.kill_after_ms = 100;
    SYS_spawn_result r;
    const char* argv[] = {"probe", "exit", "4", nullptr};
    ASSERT_EQ(SYS_spawn_argv_opts(argv, &o, &r), 0) << r.message;
    EXPECT_EQ(r.exit_status, 4);
    o.kill_after_ms = 0;
    o.no_wait = 1;
    ASSERT_EQ(SYS_spawn_argv_opts(argv, &o, nullptr), 0);
    reap_children();
}

// A grandchild that holds the pipe: the call gives up reading drain_ms after
// the program ended (0: 2 s; -1: at once) and says so; one that lets go in
// time is waited for.
TEST(Drain, GrandchildHoldingThePipe) {
    struct Row {
        const char* hold_ms;
        int drain_ms;
        double at_least, at_most;  // seconds
        int abandoned;
    } rows[] = {
        {"30000", 300, 0.29, 0.3 + kSlack, 1},
        {"30000", -1, 0, kSlack, 1},
        {"30000", 0, 1.99, 2 + kSlack, 1},
        {"200", 0, 0.19, 2 - 0.2, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("held ") + row.hold_ms + " ms, drain_ms " + std::to_string(row.drain_ms));
        SYS_spawn_options o;
        o.capture_out = 1;
        o.new_process_group = 1;  // so the test can end the grandchild
        o.drain_ms = row.drain_ms;
        o.timeout_ms = 20000;
        Captured r;
        const char* argv[] = {"probe", "grandchild", row.hold_ms, "write", "1", "x", nullptr};
        timespec start = monotonic_now();
        ASSERT_EQ(SYS_spawn_argv_opts(argv, &o, &r), 0) << r.message;
        double took = seconds_since(start);
        if (r.pipes_abandoned) kill(-r.pid, SIGKILL);  // the grandchild still holds the group id
        EXPECT_GE(took, row.at_least);
        EXPECT_LT(took, row.at_most);
        EXPECT_EQ(r.pipes_abandoned, row.abandoned);
        EXPECT_EQ(r.timed_out, 0);
        EXPECT_EQ(r.exited, 1);
        EXPECT_EQ(text_of(r.out, r.out_size), "x");
    }
}

// drain_ms -1 keeps what is in the pipes when the program ended, however
// small the limit; a writer left behind that never stops cannot hold the call.
TEST(Drain, AtOnceKeepsWhatThePipeHolds) {
    // A pipe grown to 1 MiB (F_SETPIPE_SZ) still holds most of it once the wake's reads are done.
    const std::string big_pipe = "import fcntl, os; fcntl.fcntl(1, 1031, 1 << 20); "
                                 "os.write(1, b'abcdefghijklmnopqrstuvwxyz' * 40000); os._exit(0)";
    struct Row {
        std::vector<std::string> words;
        size_t bytes;
        int runs;
        std::string kept;
    } rows[] = {
        {{"probe", "spew", "10000"}, 10000, 20, spewed(0, 8) + spewed(10000 - 8, 8)},
        {{"python3", "-c", big_pipe}, 26 * 40000, 5, "abcdefghstuvwxyz"},
    };
    for (const Row& row : rows) {
        if (row.words[0] == "python3" && access("/usr/bin/python3", X_OK) != 0) continue;  // no such child here
        for (int run = 0; run < row.runs; ++run) {
            SCOPED_TRACE(row.words[0] + ", run " + std::to_string(run));
            SYS_spawn_options o;
            o.capture_out = 1;
            o.capture_limit = 16;
            o.drain_ms = -1;
            Captured r;
            ASSERT_EQ(argv_launcher.launch(row.words, &o, &r), 0) << r.message;
            EXPECT_EQ(r.exit_status, 0);
            EXPECT_EQ(r.out_total, row.bytes);
            EXPECT_EQ(r.pipes_abandoned, 0);
            EXPECT_EQ(text_of(r.out, r.out_size), row.kept);
        }
    }
    SYS_spawn_options o;
    o.capture_out = 1;
    o.capture_limit = 16;
    o.drain_ms = -1;
    o.new_process_group = 1;  // so the test can end the writer
    Captured r;
    timespec start = monotonic_now();
    ASSERT_EQ(argv_launcher.launch({"sh", "-c", "yes & sleep 0.1"}, &o, &r), 0) << r.message;
    double took = seconds_since(start);
    kill(-r.pid, SIGKILL);
    EXPECT_LT(took, 0.1 + kSlack);
    EXPECT_EQ(r.pipes_abandoned, 1);
    EXPECT_GT(r.out_total, 0u);
    EXPECT_EQ(r.out_size, 16u);
}

// With end_group_on_exit what the program left in its group is ended when it
// ends: at the SIGTERM, or at the SIGKILL kill_after_ms later, its cleanup
// given that long; the call returns as soon as none is left.
TEST(EndGroup, LeftoversAreEndedWithTheirGrace) {
    ScratchDir dir;
    std::string marker = dir.file("cleaned");
    struct Row {
        const char* what;
        std::vector<std::string> words;
        int kill_after_ms;
        double at_least, at_most;
        bool cleaned;
    } rows[] = {
        {"ends at SIGTERM", {"probe", "grandchild", "30000", "write", "1", "x"}, 5000, 0, kSlack, false},
        {"ignores SIGTERM", {"probe", "ignore", "15", "grandchild", "30000", "default", "15", "write", "1", "x"},
         500, 0.49, 0.5 + kSlack, false},
        {"cleans up for 100 ms",
         {"probe", "onterm", "100", marker, "grandchild", "30000", "default", "15", "write", "1", "x"}, 5000, 0.09,
         kSlack, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::remove(marker.c_str());
        SYS_spawn_options o;
        o.capture_out = 1;
        o.new_process_group = 1;
        o.end_group_on_exit = 1;
        o.kill_after_ms = row.kill_after_ms;
        Captured r;
        timespec start = monotonic_now();
        ASSERT_EQ(text_launcher.launch(row.words, &o, &r), 0) << r.message;
        double took = seconds_since(start);
        EXPECT_GE(took, row.at_least);
        EXPECT_LT(took, row.at_most);
        EXPECT_EQ(r.exited, 1);
        EXPECT_EQ(r.timed_out, 0);
        EXPECT_EQ(r.pipes_abandoned, 0);
        EXPECT_EQ(text_of(r.out, r.out_size), "x");
        EXPECT_EQ(read_file(marker), row.cleaned ? "done" : "");
        EXPECT_TRUE(group_gone_within(r.pid, 2000)) << live_in_group(r.pid).size() << " left";
    }
    // A leftover that left the group with setsid is not ended: the drain bounds the wait.
    {
        SYS_spawn_options o;
        o.capture_out = 1;
        o.new_process_group = 1;
        o.end_group_on_exit = 1;
        o.kill_after_ms = 200;
        o.drain_ms = 300;
        Captured r;
        timespec start = monotonic_now();
        ASSERT_EQ(argv_launcher.launch({"probe", "detached", "30000", "exit", "0"}, &o, &r), 0) << r.message;
        double took = seconds_since(start);
        pid_t detached = static_cast<pid_t>(std::atol(r.out ? r.out : "0"));
        EXPECT_GT(detached, 0);
        EXPECT_GE(took, 0.29);
        EXPECT_LT(took, 0.3 + kSlack);
        EXPECT_EQ(r.pipes_abandoned, 1);
        if (detached > 0) kill(detached, SIGKILL);
    }
    // Without any capture, and with nothing left to end.
    for (const char* hold : {static_cast<const char*>("30000"), static_cast<const char*>(nullptr)}) {
        SYS_spawn_options o;
        o.new_process_group = 1;
        o.end_group_on_exit = 1;
        SYS_spawn_result r;
        std::vector<std::string> words = {"probe", "exit", "3"};
        if (hold) words.insert(words.begin() + 1, {"grandchild", hold});
        ASSERT_EQ(argv_launcher.launch(words, &o, &r), 0) << r.message;
        EXPECT_EQ(r.exit_status, 3);
        EXPECT_TRUE(group_gone_within(r.pid, 2000));
    }
}

// A caller with its standard streams closed: the pipes take the numbers 0 to
// 2 in the caller, and the child still gets each on the right descriptor.
TEST(CaptureCaller, ClosedStandardStreams) {
    std::string seen = run_in_own_process([](CaseReport& report) {
        close(0);
        close(1);
        close(2);
        int fds = count_open_fds();
        const std::string input = "to cat\n";
        SYS_spawn_options o;
        o.quiet = 1;
        o.input = input.data();
        o.input_size = input.size();
        o.capture_out = 1;
        o.capture_err = 1;
        Captured r;
        const char* cat[] = {"probe", "cat", nullptr};
        int rc = SYS_spawn_argv_opts(cat, &o, &r);
        report.check(rc == 0 && text_of(r.out, r.out_size) == input && r.err_size == 0,
                     "cat: rc " + std::to_string(rc) + ", out '" + text_of(r.out, r.out_size) + "' " + r.message);
        SYS_spawn_options m;
        m.quiet = 1;
        m.capture_out = 1;
        m.merge_err = 1;
        Captured merged;
        const char* write[] = {"probe", "write", "1", "o", "2", "e", "1", "o", nullptr};
        rc = SYS_spawn_argv_opts(write, &m, &merged);
        report.check(rc == 0 && text_of(merged.out, merged.out_size) == "oeo",
                     "merged: '" + text_of(merged.out, merged.out_size) + "' " + merged.message);
        report.check(count_open_fds() == fds, "descriptors " + std::to_string(fds) + " before, " +
                                                   std::to_string(count_open_fds()) + " after");
    });
    EXPECT_EQ(seen, "");
}

// Launches on many threads at once, each feeding and capturing its own bytes.
TEST(CaptureCaller, ThreadsGetTheirOwnBytes) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 25; ++i) {
                std::string input = noise(static_cast<size_t>(t * 7919 + i * 9973) % 200000);
                for (size_t k = 0; k < input.size(); k += 4096) input[k] = static_cast<char>(t);
                SYS_spawn_options o;
                o.input = input.data();
                o.input_size = input.size();
                o.capture_out = 1;
                o.capture_limit = 1 << 20;
                o.timeout_ms = 60000;
                Captured r;
                const char* argv[] = {"probe", "cat", nullptr};
                bool same = SYS_spawn_argv_opts(argv, &o, &r) == 0 && r.out_size == input.size() &&
                            std::memcmp(r.out, input.data(), input.size()) == 0;
                wrong += !same;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Opts, Capture, ::testing::ValuesIn(opts_launchers),
                         [](const ::testing::TestParamInfo<OptsLauncher>& info) {
                             return std::string(info.param.text ? "Text" : "Argv");
                         });

}  // namespace
