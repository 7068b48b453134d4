// SPDX-License-Identifier: MIT
// Remote stderr as it comes: whole, at once, in its order with stdout where one
// descriptor takes both, and never cut by a limit on another stream. Each case
// runs through the fake remote shell and through ssh to a loopback sshd. A
// caller that leaves the stream unread holds back the remote program, never
// the call.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/loopback_sshd.h"
#include "sysspawn.h"

using testing_support::LoopbackSshd;
using testing_support::ScopedEnv;
using testing_support::ScratchDir;
using Clock = std::chrono::steady_clock;

namespace {

struct Result : SYS_spawn_result {
    ~Result() { SYS_spawn_result_release(this); }
    std::string out_text() const { return out ? std::string(out, out_size) : ""; }
    std::string err_text() const { return err ? std::string(err, err_size) : ""; }
};

// A remote shell for the test: the fake one by a scratch name, or ssh to a loopback sshd.
class Remote {
public:
    explicit Remote(bool ssh) {
        if (ssh) {
            sshd_ = std::make_unique<LoopbackSshd>();
            host_ = sshd_->hosts()[0];
            shell_ = std::make_unique<ScopedEnv>("ZELK_REMOTE_SHELL", sshd_->remote_shell());
        } else {
            if (symlink(FAKE_RSH_PATH, dir_.file("rsh").c_str()) != 0) ADD_FAILURE() << "cannot link rsh";
            host_ = "h";
            shell_ = std::make_unique<ScopedEnv>("ZELK_REMOTE_SHELL", dir_.file("rsh"));
        }
    }
    const char* host() const { return host_.c_str(); }

private:
    ScratchDir dir_;
    std::unique_ptr<LoopbackSshd> sshd_;
    std::unique_ptr<ScopedEnv> shell_;
    std::string host_;
};

// The read end of a pipe_err, read on a thread of its own: the bytes and when
// the first came. Nobody reads it for `delay`, or until finish(): a caller
// that leaves it unread, and a watchdog, as a call held by it still ends then.
class ErrReader {
public:
    explicit ErrReader(std::chrono::milliseconds delay = {}) {
        if (pipe2(fds_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
        thread_ = std::thread([this, delay] {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait_for(lock, delay, [this] { return finishing_; });
            }
            char buf[65536];
            for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) {
                if (bytes_.empty()) first_ = Clock::now();
                bytes_.append(buf, static_cast<size_t>(n));
            }
        });
    }
    ~ErrReader() { finish(); }
    int* fds() { return fds_; }
    // After the call: the write end closed, everything read.
    const std::string& finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finishing_ = true;
        }
        wake_.notify_one();
        if (fds_[1] >= 0) close(fds_[1]);
        fds_[1] = -1;
        if (thread_.joinable()) thread_.join();
        if (fds_[0] >= 0) close(fds_[0]);
        fds_[0] = -1;
        return bytes_;
    }
    Clock::time_point first() const { return first_; }

private:
    int fds_[2] = {-1, -1};
    std::string bytes_;
    Clock::time_point first_{};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finishing_ = false;
    std::thread thread_;
};

// This process's stderr to `fd` while alive.
class StderrTo {
public:
    explicit StderrTo(int fd) : saved_(fcntl(2, F_DUPFD_CLOEXEC, 3)) { dup2(fd, 2); }
    ~StderrTo() {
        dup2(saved_, 2);
        close(saved_);
    }
    StderrTo(const StderrTo&) = delete;
    StderrTo& operator=(const StderrTo&) = delete;

private:
    int saved_;
};

// Where the remote stderr goes in the caller: its pipe_err, or its own stderr, a pipe too.
enum class Sink { pipe_err, stderr_pipe };
const Sink kSinks[] = {Sink::pipe_err, Sink::stderr_pipe};
const char* name(Sink sink) { return sink == Sink::pipe_err ? "pipe_err" : "stderr a pipe"; }

// `seq 1 160000`: a MiB of lines, each telling where it belongs.
std::string numbered_mib() {
    std::string all;
    for (int i = 1; i <= 160000; ++i) all += std::to_string(i) + '\n';
    return all;
}

constexpr auto kWatchdog = std::chrono::seconds(20);  // the call ends when the reader comes, even one that waits

class RemoteStream : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) SYSSPAWN_SKIP_WITHOUT_SSHD();
        remote_ = std::make_unique<Remote>(GetParam());
    }
    int run(const char* script, SYS_spawn_options& o, Result& r) {
        const char* argv[] = {"sh", "-c", script, nullptr};
        if (o.timeout_ms == 0) o.timeout_ms = 30000;
        return SYS_spawn_remote_opts(remote_->host(), argv, &o, &r);
    }
    // run(), its stderr to `reader` as `sink` says.
    int run_into(Sink sink, ErrReader& reader, const char* script, SYS_spawn_options& o, Result& r) {
        if (sink == Sink::pipe_err) {
            o.pipe_err = reader.fds();
            return run(script, o, r);
        }
        StderrTo to(reader.fds()[1]);
        return run(script, o, r);
    }
    std::unique_ptr<Remote> remote_;
};

TEST_P(RemoteStream, LargeStderrArrivesWholeWhereverItGoes) {
    const char* script = "yes 0123456789abcde | head -c 3145728 >&2; echo done";
    {
        SCOPED_TRACE("pipe_err");
        ErrReader reader;
        SYS_spawn_options o;
        o.pipe_err = reader.fds();
        Result r;
        ASSERT_EQ(run(script, o, r), 0) << r.message;
        EXPECT_EQ(r.remote_shell_failed, 0);
        EXPECT_EQ(r.exit_status, 0);
        const std::string& got = reader.finish();
        EXPECT_EQ(got.size(), 3145728u);
        EXPECT_EQ(got.find("sysspawn-remote-status-"), std::string::npos);
    }
    {
        SCOPED_TRACE("capture_err with a limit of its own");
        SYS_spawn_options o;
        o.capture_err = 1;
        o.capture_limit = 4 << 20;
        Result r;
        ASSERT_EQ(run(script, o, r), 0) << r.message;
        EXPECT_EQ(r.remote_shell_failed, 0);
        EXPECT_EQ(r.err_total, 3145728u);
        EXPECT_EQ(r.err_truncated, 0);
    }
}

TEST_P(RemoteStream, ProgressReachesTheCallerBeforeTheJobEnds) {
    ErrReader reader;
    SYS_spawn_options o;
    o.pipe_err = reader.fds();
    Result r;
    Clock::time_point start = Clock::now();
    ASSERT_EQ(run("echo progress >&2; sleep 3; echo result", o, r), 0) << r.message;
    Clock::time_point end = Clock::now();
    EXPECT_EQ(reader.finish(), "progress\n");
    EXPECT_EQ(r.remote_shell_failed, 0);
    EXPECT_LT(reader.first() - start, end - start - std::chrono::milliseconds(1500)) << "stderr held back to the end";
}

// A limit on stdout touches neither stderr nor the status; one on stderr counts the program's bytes only.
TEST_P(RemoteStream, SmallLimitCutsOnlyTheProgramsBytes) {
    const char* script = "printf '%0200d\\n' 0; printf '%0100d\\n' 1 >&2; exit 5";
    const std::string err_line = std::string(99, '0') + "1\n";
    {
        SCOPED_TRACE("capture_out with 64 bytes, stderr to pipe_err");
        ErrReader reader;
        SYS_spawn_options o;
        o.capture_out = 1;
        o.capture_limit = 64;
        o.pipe_err = reader.fds();
        Result r;
        ASSERT_EQ(run(script, o, r), 0) << r.message;
        EXPECT_EQ(r.remote_shell_failed, 0);
        EXPECT_EQ(r.exit_status, 5);
        EXPECT_EQ(r.out_total, 201u);
        EXPECT_EQ(reader.finish(), err_line);
    }
    {
        SCOPED_TRACE("both captured with 64 bytes");
        SYS_spawn_options o;
        o.capture_out = 1;
        o.capture_err = 1;
        o.capture_limit = 64;
        Result r;
        ASSERT_EQ(run(script, o, r), 0) << r.message;
        EXPECT_EQ(r.remote_shell_failed, 0);
        EXPECT_EQ(r.exit_status, 5);
        EXPECT_EQ(r.err_total, err_line.size());
        EXPECT_EQ(r.err_text(), err_line.substr(0, 32) + err_line.substr(err_line.size() - 32));
    }
}

// One descriptor for both streams, as locally: the order written is the order
// kept, with pauses between the writes and without (two channels would mix those).
TEST_P(RemoteStream, LogAndMergedCaptureKeepTheOrderWritten) {
    std::string tight;
    for (int i = 0; i < 300; ++i) tight += std::to_string(i) + "-out\n" + std::to_string(i) + "-err\n";
    const struct {
        const char* script;
        std::string order;
    } rows[] = {
        {"echo 1-out; sleep 0.2; echo 2-err >&2; sleep 0.2; echo 3-out; sleep 0.2; echo 4-err >&2",
         "1-out\n2-err\n3-out\n4-err\n"},
        {"i=0; while [ $i -lt 300 ]; do echo $i-out; echo $i-err >&2; i=$((i+1)); done", tight},
    };
    ScratchDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.script);
        {
            SCOPED_TRACE("logfile");
            SYS_spawn_options o;
            std::string log = dir.file("log");
            o.logfile = log.c_str();
            Result r;
            ASSERT_EQ(run(row.script, o, r), 0) << r.message;
            EXPECT_EQ(r.remote_shell_failed, 0);
            EXPECT_EQ(testing_support::read_file(log), row.order);
        }
        {
            SCOPED_TRACE("merge_err");
            SYS_spawn_options o;
            o.capture_out = 1;
            o.merge_err = 1;
            Result r;
            ASSERT_EQ(run(row.script, o, r), 0) << r.message;
            EXPECT_EQ(r.remote_shell_failed, 0);
            EXPECT_EQ(r.out_text(), row.order);
        }
    }
}


// Nobody reads: the deadline still ends the job, and what its stderr could not
// hand on by the drain's end is lost, as pipes_abandoned says.
TEST_P(RemoteStream, UnreadStderrDoesNotHoldTheDeadline) {
    for (Sink sink : kSinks) {
        SCOPED_TRACE(name(sink));
        ErrReader reader(kWatchdog);
        SYS_spawn_options o;
        o.timeout_ms = 1000;
        o.drain_ms = 500;
        Result r;
        Clock::time_point start = Clock::now();
        ASSERT_EQ(run_into(sink, reader, "seq 1 160000 >&2; sleep 30", o, r), 0) << r.message;
        Clock::duration took = Clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(8)) << "the call waited for the reader";
        EXPECT_EQ(r.timed_out, 1);
        EXPECT_EQ(r.pipes_abandoned, 1);
        std::string got = reader.finish();
        EXPECT_LT(got.size(), numbered_mib().size());
        EXPECT_EQ(numbered_mib().compare(0, got.size(), got), 0) << "what came is not the stream's beginning";
    }
}

// A reader that comes late gets it all, in its order: the program waited for it.
TEST_P(RemoteStream, LateReaderGetsEveryByteInOrder) {
    const std::string expected = numbered_mib();
    for (Sink sink : kSinks) {
        SCOPED_TRACE(name(sink));
        ErrReader reader(std::chrono::seconds(2));
        SYS_spawn_options o;
        Result r;
        ASSERT_EQ(run_into(sink, reader, "seq 1 160000 >&2; exit 7", o, r), 0) << r.message;
        EXPECT_EQ(r.remote_shell_failed, 0);
        EXPECT_EQ(r.exit_status, 7);
        EXPECT_EQ(r.timed_out, 0);
        EXPECT_EQ(r.pipes_abandoned, 0);
        const std::string& got = reader.finish();
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "bytes out of their order";
    }
}

// Two hosts, one stderr nobody reads: the host that writes none ends and is
// reported at once, the other at its deadline.
TEST_P(RemoteStream, UnreadHostDoesNotHoldTheBatch) {
    ScratchDir dir;
    const std::string script = "if mkdir '" + dir.file("first") + "' 2>/dev/null; then seq 1 160000 >&2; sleep 30; fi; exit 0";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    const char* hosts[] = {remote_->host(), remote_->host()};
    ErrReader reader(kWatchdog);
    SYS_spawn_options o;
    o.pipe_err = reader.fds();
    o.timeout_ms = 3000;
    o.drain_ms = 500;
    struct Ended {
        Clock::time_point start;
        std::vector<std::pair<size_t, Clock::duration>> at;
    } ended{Clock::now(), {}};
    SYS_run_options run;
    run.arg = &ended;
    run.on_end = [](size_t index, const SYS_spawn_result*, void* arg) {
        Ended& e = *static_cast<Ended*>(arg);
        e.at.emplace_back(index, Clock::now() - e.start);
        return 0;
    };
    Result results[2];
    ASSERT_EQ(SYS_run_on_hosts(hosts, 2, argv, &o, &run, results, nullptr), 0);
    reader.finish();
    ASSERT_EQ(ended.at.size(), 2u);
    const size_t quick = ended.at[0].first;
    EXPECT_EQ(results[quick].timed_out, 0);
    EXPECT_EQ(results[quick].exit_status, 0);
    EXPECT_EQ(results[quick].remote_shell_failed, 0);
    EXPECT_LT(ended.at[0].second, std::chrono::milliseconds(2500)) << "the quick host waited for the unread one";
    EXPECT_EQ(results[1 - quick].timed_out, 1);
    EXPECT_LT(ended.at[1].second, std::chrono::seconds(10)) << "the unread host waited for its reader";
}

INSTANTIATE_TEST_SUITE_P(Shells, RemoteStream, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ssh" : "fake_rsh"; });

}  // namespace
