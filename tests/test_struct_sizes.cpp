// SPDX-License-Identifier: MIT
// The structs' sizes over releases: a caller built against 1.2.0's structs
// runs against this library and has only its own bytes read and written;
// this version's reserved members must be zero; every refusal sets errno.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "support/abi_1_2.h"
#include "support/fixtures.h"
#include "support/launch_support.h"
#include "support/opts_support.h"
#include "sysspawn.h"

using namespace testing_support;

namespace {

// Each use compares one field's offset in the 1.2.0 copy with its offset in this version's struct,
// at compile time, and names the field when they differ. The tests below fill the old struct and
// pass its address as the new one, so a moved field would make the library read another member's
// bytes.
#define SAME_OFFSET(type, field) static_assert(offsetof(abi_1_2::type, field) == offsetof(::type, field), #field)
SAME_OFFSET(SYS_spawn_options, logfile);
SAME_OFFSET(SYS_spawn_options, pipe_in);
SAME_OFFSET(SYS_spawn_options, pipe_out);
SAME_OFFSET(SYS_spawn_options, pipe_err);
SAME_OFFSET(SYS_spawn_options, null_stdin);
SAME_OFFSET(SYS_spawn_options, workdir);
SAME_OFFSET(SYS_spawn_options, close_other_fds);
SAME_OFFSET(SYS_spawn_options, new_process_group);
SAME_OFFSET(SYS_spawn_options, inherit_signals);
SAME_OFFSET(SYS_spawn_options, no_wait);
SAME_OFFSET(SYS_spawn_options, timeout_ms);
SAME_OFFSET(SYS_spawn_options, kill_after_ms);
SAME_OFFSET(SYS_spawn_options, quiet);
SAME_OFFSET(SYS_spawn_result, pid);
SAME_OFFSET(SYS_spawn_result, exited);
SAME_OFFSET(SYS_spawn_result, exit_status);
SAME_OFFSET(SYS_spawn_result, term_signal);
SAME_OFFSET(SYS_spawn_result, core_dumped);
SAME_OFFSET(SYS_spawn_result, timed_out);
SAME_OFFSET(SYS_spawn_result, error);
SAME_OFFSET(SYS_spawn_result, message);
static_assert(sizeof(abi_1_2::SYS_spawn_options) == SYS_SPAWN_OPTIONS_SIZE_1_2);
static_assert(sizeof(abi_1_2::SYS_spawn_result) == SYS_SPAWN_RESULT_SIZE_1_2);

// Nonzero, so that a stray byte read as a flag or pointer is not mistaken for an unset one, and a
// zero written past the end shows up.
constexpr unsigned char kGarbage = 0xA5;
// An overlong write has to land inside the buffer to be noticed instead of damaging other memory,
// so this must grow if the structs outgrow it.
constexpr size_t kGuard = 128;  // more than this version's structs add

// A 1.2.0 caller's structs on a stack that held other things: padding and
// whatever follows them hold garbage, which this library must neither read
// as fields of its own nor overwrite.
struct OldCaller {
    // Raw bytes rather than the struct itself, so that the guard follows the last member directly;
    // the alignment is what lets a struct be constructed in them.
    alignas(8) unsigned char options_bytes[sizeof(abi_1_2::SYS_spawn_options) + kGuard];
    alignas(8) unsigned char result_bytes[sizeof(abi_1_2::SYS_spawn_result) + kGuard];
    // Both pointers lead into this object's own arrays, so a copy would still point at the
    // original's bytes.
    abi_1_2::SYS_spawn_options* options;
    abi_1_2::SYS_spawn_result* result;

    // The fill comes first, since it would wipe out the constructed members. The new expressions
    // have no parentheses: an empty pair could zero the whole struct, padding included, before the
    // members are set.
    OldCaller() {
        std::memset(options_bytes, kGarbage, sizeof options_bytes);
        std::memset(result_bytes, kGarbage, sizeof result_bytes);
        options = new (options_bytes) abi_1_2::SYS_spawn_options;
        result = new (result_bytes) abi_1_2::SYS_spawn_result;
    }
    // The same bytes under the new type: beyond the old size there are no members, only garbage,
    // and the size field is what tells the library so.
    const ::SYS_spawn_options* new_options() const { return reinterpret_cast<const ::SYS_spawn_options*>(options); }
    ::SYS_spawn_result* new_result() const { return reinterpret_cast<::SYS_spawn_result*>(result); }
    // Only the result is scanned, from its first byte past the old size; the options go to the
    // library as const.
    bool guard_intact() const {
        for (size_t i = sizeof(abi_1_2::SYS_spawn_result); i < sizeof result_bytes; ++i)
            if (result_bytes[i] != kGarbage) return false;
        return true;
    }
};

// Every test of this fixture runs once for each entry of opts_launchers.
class OldCallerOpts : public ::testing::TestWithParam<OptsLauncher> {
protected:
    // Runs even when a failed ASSERT has left the test early, so a child it had not waited for is
    // dealt with before the next test.
    void TearDown() override { reap_children(); }
};

// Each row gets a new OldCaller, so the guard starts out whole and no option carries over. The
// timed_out and error columns are both expectations and switches: they also decide which options
// are set.
TEST_P(OldCallerOpts, RunsAndGetsOnlyItsOwnBytesWritten) {
    const OptsLauncher& launcher = GetParam();
    ScratchDir dir;
    const std::string log = dir.file("log");
    const std::string missing = dir.file("missing");
    struct Row {
        const char* what;
        std::vector<std::string> words;
        int rc;
        int exit_status;
        int timed_out;
        int error;
        std::string message;
    };
    const std::string missing_message = start_message(
        launcher.name, "probe", "cannot use working directory '" + missing + "': " + std::strerror(ENOENT));
    // A job that exits nonzero or runs out of time is still a successful launch with rc 0; only
    // the missing directory gives -1.
    const Row rows[] = {
        {"writes its log", {"probe", "write", "1", "old"}, 0, 0, 0, 0, ""},
        {"exits 5", {"probe", "exit", "5"}, 0, 5, 0, 0, ""},
        {"timed out", {"probe", "sleep", "30000"}, 0, 0, 1, 0, ""},
        {"missing workdir, quiet", {"probe", "exit", "0"}, -1, 0, 0, ENOENT, missing_message},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Otherwise the "old" left by the first row could be read back as the output of a later
        // one.
        unlink(log.c_str());
        OldCaller caller;
        caller.options->logfile = log.c_str();
        if (row.timed_out) {
            caller.options->timeout_ms = 50;
            caller.options->new_process_group = 1;
        }
        // With quiet set the failure must reach the caller through the result alone, which is why
        // stderr is expected to be empty for every row.
        if (row.error) {
            caller.options->workdir = missing.c_str();
            caller.options->quiet = 1;
        }
        StderrCapture err;
        errno = 0;
        int rc = launcher.launch(row.words, caller.new_options(), caller.new_result());
        // Saved at once, because the checks that follow make calls that may change errno.
        int errno_after = errno;
        EXPECT_EQ(rc, row.rc) << caller.result->message;
        EXPECT_EQ(err.text(), "");
        EXPECT_TRUE(caller.guard_intact()) << "bytes past the 1.2.0 result were written";
        EXPECT_EQ(caller.result->size, sizeof(abi_1_2::SYS_spawn_result));
        EXPECT_EQ(caller.result->error, row.error);
        EXPECT_EQ(caller.result->message, row.message);
        // After a failed launch there is no process to describe, so the checks on pid, exit and
        // log are skipped.
        if (row.rc != 0) {
            EXPECT_EQ(errno_after, row.error);
            continue;
        }
        EXPECT_GT(caller.result->pid, 0);
        EXPECT_EQ(caller.result->exited, row.timed_out ? 0 : 1);
        EXPECT_EQ(caller.result->exit_status, row.exit_status);
        EXPECT_EQ(caller.result->timed_out, row.timed_out);
        EXPECT_EQ(caller.result->term_signal, row.timed_out ? SIGTERM : 0);
        EXPECT_EQ(read_file(log), row.words[1] == "write" ? "old" : "");
    }
}

// The no_wait pid and the wait's result, into a 1.2.0-sized result.
TEST_P(OldCallerOpts, WaitsIntoAnOldResult) {
    // The pid is copied out before the wait, because the wait writes into the same result.
    OldCaller caller;
    caller.options->no_wait = 1;
    ASSERT_EQ(GetParam().launch({"probe", "exit", "6"}, caller.new_options(), caller.new_result()), 0)
        << caller.result->message;
    pid_t pid = caller.result->pid;
    ASSERT_GT(pid, 0);
    // Refilled between the two calls, so the check at the end speaks for the wait alone.
    std::memset(caller.result_bytes + sizeof(abi_1_2::SYS_spawn_result), kGarbage, kGuard);
    ASSERT_EQ(SYS_wait_process(pid, 10000, 0, caller.new_result()), 0) << caller.result->message;
    EXPECT_EQ(caller.result->pid, pid);
    EXPECT_EQ(caller.result->exit_status, 6);
    EXPECT_TRUE(caller.guard_intact()) << "bytes past the 1.2.0 result were written";
}

// The suffix comes from the text flag only, and gtest requires unique names, so a second launcher
// with the same flag would need a name of its own.
INSTANTIATE_TEST_SUITE_P(Sizes, OldCallerOpts, ::testing::ValuesIn(opts_launchers),
                         [](const ::testing::TestParamInfo<OptsLauncher>& info) {
                             return std::string(info.param.text ? "Text" : "Argv");
                         });

// A 1.4.0 or 1.5.0 caller: this version's fields up to that release's
// sizes, then bytes of whatever the caller keeps there, which the library
// must neither read as options nor overwrite with what a job cost.
class Caller15 {
public:
    // Default structs of this version are copied in only up to the old size, and garbage stays
    // behind them. The copy brings this version's size value along, so size must be set after it.
    explicit Caller15(size_t results) : count_(results), result_bytes_(results * kResultSize + kGuard, kGarbage) {
        std::memset(options_bytes_, kGarbage, sizeof options_bytes_);
        SYS_spawn_options o;
        std::memcpy(options_bytes_, &o, kOptionsSize);
        options()->size = kOptionsSize;
        SYS_spawn_result r;
        for (size_t i = 0; i < results; ++i) {
            std::memcpy(&result_bytes_[i * kResultSize], &r, kResultSize);
            result(i)->size = kResultSize;
        }
    }
    SYS_spawn_options* options() { return reinterpret_cast<SYS_spawn_options*>(options_bytes_); }
    // Steps by the old size, not by sizeof: result(1) starts 672 bytes in. Adding 1 to the
    // returned pointer would step by this version's size instead.
    SYS_spawn_result* result(size_t i) { return reinterpret_cast<SYS_spawn_result*>(&result_bytes_[i * kResultSize]); }
    // Covers only the bytes after the last result; a write past an earlier one lands in its
    // neighbour and has to be caught by checking that neighbour's fields.
    bool guard_intact() const {
        for (size_t i = count_ * kResultSize; i < result_bytes_.size(); ++i)
            if (result_bytes_[i] != kGarbage) return false;
        return true;
    }

    static constexpr size_t kOptionsSize = SYS_SPAWN_OPTIONS_SIZE_1_4, kResultSize = SYS_SPAWN_RESULT_SIZE_1_4;

private:
    alignas(8) unsigned char options_bytes_[kOptionsSize + kGuard];
    size_t count_;
    std::vector<unsigned char> result_bytes_;  // malloc'd, so 8-aligned, as is every 672-byte step
};

// A waiting launch, timed out or not, and a no_wait job ended by SYS_wait_any.
TEST(Sizes, Release15CallerGetsOnlyItsOwnBytesWritten) {
    struct Row {
        const char* what;
        std::vector<std::string> words;
        int timeout_ms;
        bool no_wait;
        int exit_status;
    };
    const Row rows[] = {
        {"waiting launch", {"probe", "exit", "5"}, 0, false, 5},
        {"waiting launch, timed out", {"probe", "sleep", "30000"}, 50, false, 0},
        {"SYS_wait_any", {"probe", "exit", "6"}, 0, true, 6},
        {"SYS_wait_any, timed out", {"probe", "sleep", "30000"}, 50, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Caller15 caller(1);
        caller.options()->timeout_ms = row.timeout_ms;
        caller.options()->no_wait = row.no_wait;
        SYS_spawn_result* r = caller.result(0);
        ASSERT_EQ(argv_launcher.launch(row.words, caller.options(), r), 0) << r->message;
        if (row.no_wait) {
            SYS_spawn_result* list[] = {r};
            // Not a valid index into a list of one, so the 0 checked below must have been written
            // by the call.
            size_t ended = 9;
            int got;
            // A return of 1 means asking again; anything else leaves the loop, and only 0 passes.
            while ((got = SYS_wait_any(list, 1, -1, &ended)) == 1) {
            }
            ASSERT_EQ(got, 0) << r->message;
            EXPECT_EQ(ended, 0u);
            EXPECT_EQ(r->done, 1);
        }
        EXPECT_EQ(r->size, Caller15::kResultSize);
        EXPECT_EQ(r->timed_out, row.timeout_ms ? 1 : 0);
        EXPECT_EQ(r->exit_status, row.exit_status);
        EXPECT_EQ(r->term_signal, row.timeout_ms ? SIGTERM : 0);
        EXPECT_TRUE(caller.guard_intact()) << "bytes past the 1.5.0 result were written";
    }
}

// The batch steps through the caller's array by 1.5.0's size. The first job
// ends last, so a result written at this version's size would overrun the
// next one after it was stored.
TEST(Sizes, Release15BatchOfResults) {
    Caller15 caller(3);
    const char* first[] = {"probe", "sleep", "300", "exit", "0", nullptr};
    const char* second[] = {"probe", "sleep", "150", "exit", "1", nullptr};
    const char* third[] = {"probe", "exit", "2", nullptr};
    SYS_job_spec jobs[3];
    jobs[0].argv = first;
    jobs[1].argv = second;
    jobs[2].argv = third;
    // All three jobs share one options block of the old size.
    for (SYS_job_spec& job : jobs) job.options = caller.options();
    struct Seen {
        Caller15* caller;
        std::vector<size_t> order;
        bool pointers_right = true;
    } seen{&caller, {}, true};
    SYS_run_options run;
    // As many as there are jobs, so all run side by side and end in the order of their sleeps: 2
    // at once, 1 after 150 ms, 0 after 300 ms. One at a time they would end as 0, 1, 2.
    run.max_running = 3;
    run.arg = &seen;
    // A lambda without captures, as a plain function pointer is needed; its state travels through
    // arg.
    run.on_end = [](size_t index, const SYS_spawn_result* result, void* arg) {
        Seen& s = *static_cast<Seen*>(arg);
        s.order.push_back(index);
        // Once false it stays false, so a single wrong address among the three calls is enough to
        // fail.
        s.pointers_right = s.pointers_right && result == s.caller->result(index);
        return 0;
    };
    ASSERT_EQ(SYS_run_jobs(jobs, 3, &run, caller.result(0)), 0);
    EXPECT_EQ(seen.order, (std::vector<size_t>{2, 1, 0}));
    EXPECT_TRUE(seen.pointers_right) << "on_end was given a result at another stride";
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("job " + std::to_string(i));
        const SYS_spawn_result* r = caller.result(i);
        EXPECT_EQ(r->size, Caller15::kResultSize);
        EXPECT_GT(r->pid, 0);
        EXPECT_EQ(r->exited, 1);
        // Job i exits with status i, so a result stored in another job's slot is noticed.
        EXPECT_EQ(r->exit_status, static_cast<int>(i));
        EXPECT_EQ(r->done, 1);
        EXPECT_EQ(r->error, 0) << r->message;
    }
    EXPECT_TRUE(caller.guard_intact()) << "bytes past the last 1.5.0 result were written";
}

// This version's callers: a reserved member set, or a size the library does
// not know, is refused with EINVAL in errno too, quiet or not; a result it
// cannot trust is not written, so errno is the quiet caller's only word.
TEST(Sizes, RefusalsSetErrnoQuietOrNot) {
    struct Row {
        const char* what;
        int reserved;         // 44, 84 or 164: that member set to 1
        long options_change;  // added to options.size
        long result_change;   // added to result.size
        std::string message;  // after "SYS_spawn_argv_opts: ERROR: "
        bool result_written;
    };
    // The size changes cancel this version's sizeof: 8 + 1.2.0 size - sizeof, added to sizeof,
    // leaves the 1.2.0 size plus 8, which matches neither struct. The last row lands 8 below the
    // 1.2.0 size in the same way.
    const Row rows[] = {
        {"reserved_44", 44, 0, 0, "the reserved fields must be zero", true},
        {"reserved_84", 84, 0, 0, "the reserved fields must be zero", true},
        {"reserved_164", 164, 0, 0, "the reserved fields must be zero", true},
        {"options between the releases", 0, 8 + static_cast<long>(SYS_SPAWN_OPTIONS_SIZE_1_2) -
                                                static_cast<long>(sizeof(SYS_spawn_options)),
         0, "SYS_spawn_options.size is smaller than this version's struct", true},
        {"result between the releases", 0, 0,
         8 + static_cast<long>(SYS_SPAWN_RESULT_SIZE_1_2) - static_cast<long>(sizeof(SYS_spawn_result)),
         "SYS_spawn_result.size is smaller than this version's struct", false},
        {"result below 1.2.0's", 0, 0,
         static_cast<long>(SYS_SPAWN_RESULT_SIZE_1_2) - 8 - static_cast<long>(sizeof(SYS_spawn_result)),
         "SYS_spawn_result.size is smaller than this version's struct", false},
    };
    // A valid command, so that a refusal can only come from the structs.
    const char* argv[] = {"probe", "exit", "0", nullptr};
    for (const Row& row : rows) {
        for (int quiet : {0, 1}) {
            SCOPED_TRACE(std::string(row.what) + (quiet ? " quiet" : ""));
            SYS_spawn_options o;
            o.quiet = quiet;
            if (row.reserved == 44) o.reserved_44 = 1;
            if (row.reserved == 84) o.reserved_84 = 1;
            if (row.reserved == 164) o.reserved_164 = 1;
            // Worked out in signed long because the change may be negative.
            o.size = static_cast<size_t>(static_cast<long>(o.size) + row.options_change);
            SYS_spawn_result r;
            r.size = static_cast<size_t>(static_cast<long>(r.size) + row.result_change);
            // A marker that survives only if the library leaves the result alone.
            std::strcpy(r.message, "untouched");
            StderrCapture err;
            errno = 0;
            int rc = SYS_spawn_argv_opts(argv, &o, &r);
            int errno_after = errno;
            const std::string message = "SYS_spawn_argv_opts: ERROR: " + row.message + "\n";
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno_after, EINVAL);
            EXPECT_EQ(err.text(), quiet ? "" : message);
            // The message is expected in a written result whether quiet or not; quiet only keeps
            // it off stderr.
            EXPECT_EQ(r.message, row.result_written ? message : "untouched");
            // The refusal has to come before any process is started.
            EXPECT_TRUE(children_of_self().empty());
        }
    }
}

}  // namespace
