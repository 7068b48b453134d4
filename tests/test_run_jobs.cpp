// SPDX-License-Identifier: MIT
// The batch runner: a mix of jobs at several limits with every result
// checked, the limit held, nothing left behind; a stop by fail_fast, by the
// callback and by stop_fd; jobs waiting for descriptors; SIGCHLD ignored.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cgroup_support.h"
#include "support/fixtures.h"
#include "support/launch_support.h"
#include "support/reliability.h"
#include "sysspawn.h"

using namespace testing_support;

namespace {


// How a job should end; -1 where a field is not checked.
struct Expect {
    int error = 0;
    int exited = 1;
    int status = 0;
    int signal = 0;
    int timed_out = 0;
    const char* out = nullptr;
    const char* err = nullptr;
    int abandoned = 0;
};

// A batch and the storage its entries point into.
class Batch {
public:
    // `words` run as a text (joined with blanks) or as a word list.
    size_t add(const std::vector<std::string>& words, const SYS_spawn_options& o = {}, bool as_text = true) {
        options_.push_back(o);
        SYS_job_spec entry;
        entry.options = &options_.back();
        if (as_text) {
            std::string text;
            for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
            texts_.push_back(text);
            entry.text = texts_.back().c_str();
        } else {
            words_.push_back(words);
            argvs_.emplace_back();
            for (const std::string& w : words_.back()) argvs_.back().push_back(w.c_str());
            argvs_.back().push_back(nullptr);
            entry.argv = argvs_.back().data();
        }
        entries.push_back(entry);
        return entries.size() - 1;
    }
    int run(SYS_run_options run = {}) {
        results.assign(entries.size(), SYS_spawn_result{});
        return SYS_run_jobs(entries.data(), entries.size(), &run, results.data());
    }
    ~Batch() {
        for (SYS_spawn_result& r : results) SYS_spawn_result_release(&r);
    }

    std::vector<SYS_job_spec> entries;
    std::vector<SYS_spawn_result> results;

private:
    std::deque<SYS_spawn_options> options_;
    std::deque<std::string> texts_;
    std::deque<std::vector<std::string>> words_;
    std::deque<std::vector<const char*>> argvs_;
};

// `what` names the job in a failure; no SCOPED_TRACE, whose first use
// keeps a block that a heap check around the batch would count.
void check(const SYS_spawn_result& r, const Expect& e, const char* what = "") {
    EXPECT_EQ(r.error, e.error) << what << ": " << r.message;
    if (e.error != 0) {
        EXPECT_NE(r.message[0], '\0') << what;
        return;
    }
    EXPECT_EQ(r.done, 1) << what;
    EXPECT_EQ(r.exited, e.exited) << what;
    EXPECT_EQ(r.exit_status, e.status) << what;
    EXPECT_EQ(r.term_signal, e.signal) << what;
    EXPECT_EQ(r.timed_out, e.timed_out) << what;
    if (e.out) EXPECT_STREQ(r.out, e.out) << what;
    else EXPECT_EQ(r.out, nullptr) << what;
    if (e.err) {
        EXPECT_STREQ(r.err, e.err) << what;
    }
    EXPECT_EQ(r.pipes_abandoned, e.abandoned) << what;
}

// The kinds of job in the mix, taken in turn; a job that cannot start at
// every 100th place from the 37th.
struct Kind {
    const char* name;
    std::vector<std::string> words;
    SYS_spawn_options options;
    Expect expect;
};

SYS_spawn_options with(void (*set)(SYS_spawn_options&)) {
    SYS_spawn_options o;
    set(o);
    return o;
}

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> table = {
        {"exit 0", {"exit", "0"}, {}, {}},
        {"exit 1", {"exit", "1"}, {}, {0, 1, 1}},
        {"exit 2", {"exit", "2"}, {}, {0, 1, 2}},
        {"exit 3", {"exit", "3"}, {}, {0, 1, 3}},
        {"SIGKILL", {"kill", "9"}, {}, {0, 0, 0, SIGKILL}},
        {"SIGTERM", {"kill", "15"}, {}, {0, 0, 0, SIGTERM}},
        {"deadline", {"sleep", "10000"}, with([](SYS_spawn_options& o) { o.timeout_ms = 30; }), {0, 0, 0, SIGTERM, 1}},
        {"deadline, SIGTERM ignored",
         {"ignore", "15", "sleep", "10000"},
         with([](SYS_spawn_options& o) {
             o.timeout_ms = 30;
             o.kill_after_ms = 30;
         }),
         {0, 0, 0, SIGKILL, 1}},
        // SIGCONT after SIGTERM lets it take the SIGTERM well before the grace's SIGKILL.
        {"stopped itself",
         {"stop", "exit", "0"},
         with([](SYS_spawn_options& o) {
             o.timeout_ms = 30;
             o.kill_after_ms = 5000;
         }),
         {0, 0, 0, SIGTERM, 1}},
        {"capture both",
         {"write", "1", "to-out", "2", "to-err"},
         with([](SYS_spawn_options& o) { o.capture_out = o.capture_err = 1; }),
         {0, 1, 0, 0, 0, "to-out", "to-err"}},
        {"input",
         {"cat"},
         with([](SYS_spawn_options& o) {
             o.input = "fed in";
             o.input_size = 6;
             o.capture_out = 1;
         }),
         {0, 1, 0, 0, 0, "fed in"}},
        {"merged",
         {"write", "1", "a", "2", "b", "1", "c"},
         with([](SYS_spawn_options& o) { o.capture_out = o.merge_err = 1; }),
         {0, 1, 0, 0, 0, "abc"}},
        {"short sleep", {"sleep", "20"}, {}, {}},
        // The leftover outlives the drain by far, however late a loaded loop comes to it (valgrind
        // on a small machine comes seconds late).
        {"a leftover holding the capture",
         {"grandchild", running_under_valgrind() ? "20000" : "3000", "write", "1", "kept"},
         with([](SYS_spawn_options& o) {
             o.capture_out = 1;
             o.drain_ms = 20;
         }),
         {0, 1, 0, 0, 0, "kept", nullptr, 1}},
        {"group with a leftover",
         {"grandchild", "10000", "exit", "0"},
         with([](SYS_spawn_options& o) { o.new_process_group = o.end_group_on_exit = 1; }),
         {}},
    };
    return table;
}

constexpr const char* kMissing = "no-such-program-sysspawn";

bool cannot_start(size_t i) { return i % 100 == 37; }

// What the missing program's job gives: its start's error, or where the start
// succeeds anyway (valgrind runs posix_spawn as a fork), exit status 127.
Expect missing_program() {
    int error = spawn_error({kMissing});
    return error != 0 ? Expect{error} : Expect{0, 1, 127};
}

// The mix of `n` jobs; every probe stamps its start into `stamps`.
void fill_mix(Batch& batch, size_t n, const std::string& stamps) {
    for (size_t i = 0; i < n; ++i) {
        const Kind& kind = kinds()[i % kinds().size()];
        std::vector<std::string> words{"probe-static", "stamp", stamps};
        words.insert(words.end(), kind.words.begin(), kind.words.end());
        if (cannot_start(i)) words = {kMissing};
        SYS_spawn_options o = cannot_start(i) ? SYS_spawn_options{} : kind.options;
        o.quiet = 1;
        batch.add(words, o, i % 2 == 0);
    }
}

// The most jobs alive at once, each from its probe's start to its callback:
// a job's callback comes before any later job of its slot starts.
size_t most_at_once(const std::string& stamps, const std::vector<SYS_spawn_result>& results,
                    const std::vector<int64_t>& ended_at) {
    std::map<pid_t, int64_t> started;
    std::istringstream lines(read_file(stamps));
    long pid;
    long long ns;
    while (lines >> pid >> ns) started[static_cast<pid_t>(pid)] = ns;
    std::vector<std::pair<int64_t, int>> edges;
    for (size_t i = 0; i < results.size(); ++i) {
        auto at = started.find(results[i].pid);
        if (results[i].pid == 0 || at == started.end()) continue;
        edges.push_back({at->second, +1});
        edges.push_back({ended_at[i], -1});
    }
    std::sort(edges.begin(), edges.end());
    int alive = 0, most = 0;
    for (const auto& edge : edges) most = std::max(most, alive += edge.second);
    return static_cast<size_t>(most);
}

struct Timed {
    std::vector<int64_t>* ended_at;
    static int on_end(size_t index, const SYS_spawn_result*, void* arg) {
        (*static_cast<Timed*>(arg)->ended_at)[index] = now_ns();
        return 0;
    }
};

class MixedJobs : public ::testing::TestWithParam<size_t> {};

TEST_P(MixedJobs, EveryResultRightWithinTheLimitAndNothingLeft) {
    const size_t n = 1000, limit = GetParam();
    ScratchDir dir;
    {  // one round first, so the allocator holds a block of every size the batch uses
        Batch warm;
        fill_mix(warm, 2 * kinds().size(), dir.file("warm"));
        ASSERT_EQ(warm.run(), 0);
    }
    const std::string stamps = dir.file("stamps");
    Batch batch;
    fill_mix(batch, n, stamps);
    std::vector<int64_t> ended_at(n, 0);
    Timed timed{&ended_at};
    SYS_run_options run;
    run.max_running = limit;
    run.on_end = Timed::on_end;
    run.arg = &timed;
    batch.results.assign(n, SYS_spawn_result{});

    const Expect missing = missing_program();
    FdSnapshot fds_before = fd_snapshot();
    long long heap_before = heap_in_use();
    ASSERT_EQ(SYS_run_jobs(batch.entries.data(), n, &run, batch.results.data()), 0);
    for (size_t i = 0; i < n; ++i) {
        const char* what = cannot_start(i) ? kMissing : kinds()[i % kinds().size()].name;
        if (cannot_start(i)) check(batch.results[i], missing, what);
        else check(batch.results[i], kinds()[i % kinds().size()].expect, what);
        SYS_spawn_result_release(&batch.results[i]);
    }
    EXPECT_EQ(heap_in_use(), heap_before);
    EXPECT_EQ(describe(fd_snapshot()), describe(fds_before));
    EXPECT_TRUE(children_of_self().empty());

    size_t most = most_at_once(stamps, batch.results, ended_at);
    EXPECT_LE(most, limit);
    if (limit > 1) {
        EXPECT_GT(most, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, MixedJobs, ::testing::Values(1, 8, 64));

// Batches share nothing: four threads' jobs, started and waited for at once.
TEST(RunJobs, BatchesFromFourThreadsAtOnce) {
    // Its fork copy of a threaded caller, whose exec fails, reports the other threads' blocks as lost.
    if (running_under_valgrind()) GTEST_SKIP() << "valgrind runs posix_spawn as a fork";
    ScratchDir dir;
    std::vector<Batch> batches(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < batches.size(); ++t) {
        fill_mix(batches[t], 200, dir.file("stamps" + std::to_string(t)));
        threads.emplace_back([&batch = batches[t]] {
            SYS_run_options run;
            run.max_running = 8;
            EXPECT_EQ(batch.run(run), 0);
        });
    }
    for (std::thread& t : threads) t.join();
    const Expect missing = missing_program();
    for (Batch& batch : batches)
        for (size_t i = 0; i < batch.results.size(); ++i) {
            const char* what = cannot_start(i) ? kMissing : kinds()[i % kinds().size()].name;
            check(batch.results[i], cannot_start(i) ? missing : kinds()[i % kinds().size()].expect, what);
        }
    EXPECT_TRUE(children_of_self().empty());
}

// A stopped batch: the running jobs end with the grace, each says it was
// stopped, and the jobs never started say so too.
void check_stopped(const SYS_spawn_result& r, int signal) {
    EXPECT_EQ(r.error, ECANCELED);
    EXPECT_NE(std::strstr(r.message, "ended early: the batch was stopped"), nullptr) << r.message;
    EXPECT_EQ(r.done, 1);
    EXPECT_EQ(r.term_signal, signal);
    EXPECT_EQ(r.timed_out, 0);
}

void check_not_started(const SYS_spawn_result& r) {
    EXPECT_EQ(r.error, ECANCELED);
    EXPECT_NE(std::strstr(r.message, "not started: the batch was stopped"), nullptr) << r.message;
    EXPECT_EQ(r.pid, 0);
    EXPECT_EQ(r.done, 0);
}

// Three that run long (one ignores SIGTERM, one leads a group with a
// leftover), one short (so the three are set up when the failure comes),
// then the job that fails, then four that never start.
struct FailRow {
    const char* name;
    std::vector<std::string> words;
    SYS_spawn_options options;
};

void PrintTo(const FailRow& row, std::ostream* os) { *os << row.name; }

class FailFast : public ::testing::TestWithParam<FailRow> {};

TEST_P(FailFast, StartsNoMoreAndEndsTheRunningOnes) {
    const FailRow& row = GetParam();
    Batch batch;
    batch.add({"probe-static", "sleep", "20000"});
    batch.add({"probe-static", "ignore", "15", "sleep", "20000"});
    SYS_spawn_options group;
    group.new_process_group = 1;
    batch.add({"probe-static", "grandchild", "20000", "sleep", "20000"}, group);
    batch.add({"probe-static", "sleep", "100"});
    SYS_spawn_options failing = row.options;
    failing.quiet = 1;
    batch.add(row.words, failing, false);
    for (int k = 0; k < 4; ++k) batch.add({"probe-static", "exit", "0"});
    SYS_run_options run;
    run.max_running = 4;
    run.fail_fast = 1;
    int64_t start = now_ns();
    ASSERT_EQ(batch.run(run), 0);
    int64_t took_ms = (now_ns() - start) / 1000000;

    const SYS_spawn_result* r = batch.results.data();
    check_stopped(r[0], SIGTERM);
    check_stopped(r[1], SIGKILL);  // the default grace of 2 s, then SIGKILL
    check_stopped(r[2], SIGTERM);
    EXPECT_TRUE(live_in_group(r[2].pid).empty());
    EXPECT_EQ(r[3].error, 0) << r[3].message;
    bool refused = std::string(row.name) == "cannot start" && missing_program().error != 0;
    EXPECT_EQ(r[4].error != 0, refused) << r[4].message;
    for (int k = 5; k < 9; ++k) check_not_started(r[k]);
    EXPECT_GE(took_ms, 1900);
    EXPECT_LT(took_ms, 15000);
    EXPECT_TRUE(children_of_self().empty());
}

INSTANTIATE_TEST_SUITE_P(Failures, FailFast,
                         ::testing::Values(FailRow{"cannot start", {kMissing}, {}},
                                           FailRow{"exit 1", {"probe-static", "exit", "1"}, {}},
                                           FailRow{"signal", {"probe-static", "kill", "9"}, {}},
                                           FailRow{"deadline", {"probe-static", "sleep", "20000"},
                                                   with([](SYS_spawn_options& o) { o.timeout_ms = 100; })}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// The jobs end in the order of their sleeps, the callback sees each result
// final, and a nonzero return stops the batch as fail_fast does.
struct Callback {
    std::vector<size_t> order;
    std::vector<int> final_status;
    std::vector<int> errors;
    size_t stop_after = SIZE_MAX;
    static int on_end(size_t index, const SYS_spawn_result* r, void* arg) {
        Callback& c = *static_cast<Callback*>(arg);
        c.order.push_back(index);
        c.errors.push_back(r->error);
        c.final_status.push_back(r->done ? r->exit_status : -1);
        return c.order.size() == c.stop_after ? 1 : 0;
    }
};

TEST(RunJobs, CallbackInTheOrderTheJobsEnd) {
    Batch batch;
    for (int i = 0; i < 5; ++i)
        batch.add({"probe-static", "sleep", std::to_string(100 * (5 - i)), "exit", std::to_string(i)}, {}, i % 2);
    Callback c;
    SYS_run_options run;
    run.max_running = 5;
    run.on_end = Callback::on_end;
    run.arg = &c;
    ASSERT_EQ(batch.run(run), 0);
    EXPECT_EQ(c.order, (std::vector<size_t>{4, 3, 2, 1, 0}));
    EXPECT_EQ(c.final_status, (std::vector<int>{4, 3, 2, 1, 0}));
}

TEST(RunJobs, CallbackStopsTheBatch) {
    Batch batch;
    batch.add({"probe-static", "exit", "0"});
    batch.add({"probe-static", "sleep", "20000"});
    for (int i = 0; i < 3; ++i) batch.add({"probe-static", "exit", "0"});
    Callback c;
    c.stop_after = 1;
    SYS_run_options run;
    run.max_running = 2;
    run.on_end = Callback::on_end;
    run.arg = &c;
    ASSERT_EQ(batch.run(run), 0);
    EXPECT_EQ(batch.results[0].error, 0);
    check_stopped(batch.results[1], SIGTERM);
    for (int k = 2; k < 5; ++k) check_not_started(batch.results[k]);
    // The stopped job reports as it ends, then the jobs never started, in their order.
    EXPECT_EQ(c.order, (std::vector<size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(c.errors, (std::vector<int>{0, ECANCELED, ECANCELED, ECANCELED, ECANCELED}));
}

// A timer that fires while two jobs run, and one that fired before the call.
TEST(RunJobs, StopFdEndsTheRunningJobsAndStartsNoMore) {
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    ASSERT_GE(timer, 0);
    itimerspec in_200ms{{0, 0}, {0, 200000000}};
    timerfd_settime(timer, 0, &in_200ms, nullptr);
    Batch batch;
    for (int i = 0; i < 2; ++i) batch.add({"probe-static", "sleep", "20000"});
    for (int i = 0; i < 3; ++i) batch.add({"probe-static", "exit", "0"});
    SYS_run_options run;
    run.max_running = 2;
    run.stop_fd = &timer;
    int64_t start = now_ns();
    ASSERT_EQ(batch.run(run), 0);
    EXPECT_LT((now_ns() - start) / 1000000, 5000);
    check_stopped(batch.results[0], SIGTERM);
    check_stopped(batch.results[1], SIGTERM);
    for (int k = 2; k < 5; ++k) check_not_started(batch.results[k]);
    close(timer);

    int asked = eventfd(1, EFD_CLOEXEC);
    run.stop_fd = &asked;
    Callback c;
    run.on_end = Callback::on_end;
    run.arg = &c;
    ASSERT_EQ(batch.run(run), 0);
    for (const SYS_spawn_result& r : batch.results) check_not_started(r);
    EXPECT_EQ(c.order, (std::vector<size_t>{0, 1, 2, 3, 4}));
    close(asked);
}

// A bad batch has no result to keep a message in: stderr gets it, unless
// every job asked for quiet.
TEST(RunJobs, BadBatchRefused) {
    Batch batch;
    batch.add({"probe-static", "exit", "0"});
    SYS_spawn_options quiet;
    quiet.quiet = 1;
    Batch quiet_batch;
    quiet_batch.add({"probe-static", "exit", "0"}, quiet);
    quiet_batch.add({"probe-static", "exit", "0"}, quiet);
    SYS_spawn_result result;
    SYS_run_options run;
    ScratchDir dir;
    std::string file = dir.file("regular");
    write_file(file, "");
    int regular = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int closed = 1000;
    const struct {
        const char* why;
        const SYS_job_spec* jobs;
        SYS_spawn_result* results;
        size_t run_size;
        int reserved;
        const int* stop_fd;
        const char* says;  // null: nothing on stderr
    } rows[] = {
        {"null jobs", nullptr, &result, sizeof run, 0, nullptr, "SYS_run_jobs: ERROR: jobs is null\n"},
        {"null results", batch.entries.data(), nullptr, sizeof run, 0, nullptr, "SYS_run_jobs: ERROR: results is null\n"},
        {"small run options", batch.entries.data(), &result, sizeof run - 8, 0, nullptr,
         "SYS_run_jobs: ERROR: SYS_run_options.size is smaller than this version's struct\n"},
        {"reserved set", batch.entries.data(), &result, sizeof run, 1, nullptr,
         "SYS_run_jobs: ERROR: SYS_run_options.reserved_20 must be zero\n"},
        {"stop_fd closed", batch.entries.data(), &result, sizeof run, 0, &closed,
         "SYS_run_jobs: ERROR: stop_fd 1000 cannot be watched: Bad file descriptor\n"},
        {"stop_fd a regular file", batch.entries.data(), &result, sizeof run, 0, &regular,
         "cannot be watched: Operation not permitted\n"},
        {"all quiet, null results", quiet_batch.entries.data(), nullptr, sizeof run, 0, nullptr, nullptr},
        {"all quiet, reserved set", quiet_batch.entries.data(), &result, sizeof run, 1, nullptr, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        run.size = row.run_size;
        run.reserved_20 = row.reserved;
        run.stop_fd = row.stop_fd;
        StderrCapture err;
        errno = 0;
        EXPECT_EQ(SYS_run_jobs(row.jobs, 1, &run, row.results), -1);
        EXPECT_EQ(errno, EINVAL);
        std::string said = err.text();
        if (!row.says) {
            EXPECT_EQ(said, "");
            continue;
        }
        EXPECT_EQ(said.rfind("SYS_run_jobs: ERROR: ", 0), 0u) << said;
        EXPECT_NE(said.find(row.says), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
    close(regular);
    EXPECT_EQ(SYS_run_jobs(nullptr, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(children_of_self().empty());
}

// Each bad job gets its own error and message; the others run.
TEST(RunJobs, BadJobsFailAloneAndTheOthersRun) {
    Batch batch;
    batch.add({"probe-static", "exit", "0"});
    SYS_spawn_options no_wait;
    no_wait.no_wait = 1;
    batch.add({"probe-static", "exit", "0"}, no_wait);
    SYS_spawn_options conflict;
    conflict.merge_err = 1;
    batch.add({"probe-static", "exit", "0"}, conflict);
    batch.add({"probe-static", "SUB[", "exit", "0"});
    batch.add({"probe-static", "exit", "4"}, {}, false);
    SYS_spawn_options in_missing;
    in_missing.workdir = "/no/such/dir";
    batch.add({"probe-static", "exit", "0"}, in_missing);
    batch.entries.push_back(SYS_job_spec{});                         // neither
    batch.entries.push_back(SYS_job_spec{"x", batch.entries[4].argv, nullptr});  // both
    size_t n = batch.entries.size();
    batch.results.assign(n, SYS_spawn_result{});
    batch.results[4].size = 100;  // no struct of any release
    SYS_run_options run;
    run.max_running = 3;
    {
        StderrCapture err;
        ASSERT_EQ(SYS_run_jobs(batch.entries.data(), n, &run, batch.results.data()), 0);
    }
    const struct {
        size_t job;
        int error;
        const char* says;
    } rows[] = {
        {0, 0, ""},
        {1, EINVAL, "no_wait is refused in a batch"},
        {2, EINVAL, "merge_err goes with capture_out"},
        {3, EINVAL, "Failed to substitute"},
        {5, ENOENT, "cannot use working directory '/no/such/dir'"},
        {6, EINVAL, "neither a text nor a word list"},
        {7, EINVAL, "a text and a word list"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.job);
        EXPECT_EQ(batch.results[row.job].error, row.error);
        EXPECT_NE(std::strstr(batch.results[row.job].message, row.says), nullptr) << batch.results[row.job].message;
    }
    EXPECT_EQ(batch.results[4].size, 100u);  // refused, and not written
    EXPECT_TRUE(children_of_self().empty());
}

// Below the descriptors 40 captured jobs need at once, the jobs wait for each
// other; with none to spare even for one job, each fails with EMFILE.
TEST(RunJobs, JobsWaitForDescriptors) {
    if (running_under_valgrind()) GTEST_SKIP() << "valgrind keeps RLIMIT_NOFILE as it set it";
    std::string report = run_in_own_process(
        [](CaseReport& r) {
            size_t open_now = 0;
            for (int fd = 0; fd < 1024; ++fd) open_now += fcntl(fd, F_GETFD) >= 0;
            const struct {
                size_t spare;
                int error;
            } rows[] = {{30, 0}, {2, EMFILE}};
            for (const auto& row : rows) {
                rlimit low{open_now + row.spare, 4096};
                if (setrlimit(RLIMIT_NOFILE, &low) != 0) r.check(false, "setrlimit failed");
                Batch batch;
                SYS_spawn_options o;
                o.capture_out = o.capture_err = 1;
                o.quiet = 1;
                for (int i = 0; i < 40; ++i)
                    batch.add({"probe-static", "sleep", "50", "write", "1", "x" + std::to_string(i)}, o);
                SYS_run_options run;
                run.max_running = 40;
                r.check(batch.run(run) == 0, "SYS_run_jobs failed");
                for (int i = 0; i < 40; ++i) {
                    const SYS_spawn_result& res = batch.results[static_cast<size_t>(i)];
                    std::string want = "x" + std::to_string(i);
                    if (row.error == 0)
                        r.check(res.error == 0 && res.out && res.out == want,
                                "job " + std::to_string(i) + ": " + res.message);
                    else
                        r.check(res.error == EMFILE && std::strstr(res.message, "pipe2"),
                                "job " + std::to_string(i) + " with no descriptor: " + res.message);
                }
            }
        },
        60);
    EXPECT_EQ(report, "");
}

// The system reaps each child, so there is no status to give: ECHILD, not a hang.
TEST(RunJobs, ChildEndedSignalIgnoredGivesEchild) {
    for (bool no_zombies : {false, true}) {
        SCOPED_TRACE(no_zombies ? "SYS_no_zombies" : "SIG_IGN");
        std::string report = run_in_own_process(
            [no_zombies](CaseReport& r) {
                if (no_zombies) SYS_no_zombies();
                else signal(SIGCHLD, SIG_IGN);
                Batch batch;
                SYS_spawn_options o;
                o.quiet = 1;
                for (int i = 0; i < 20; ++i) batch.add({"probe-static", "sleep", std::to_string(i % 3 * 20)}, o);
                r.check(batch.run() == 0, "SYS_run_jobs failed");
                for (const SYS_spawn_result& res : batch.results)
                    r.check(res.error == ECHILD && res.exited == 0 && res.term_signal == 0,
                            std::string("not ECHILD: ") + res.message);
            },
            30);
        EXPECT_EQ(report, "");
    }
}

// A stop's grace from kill_after_ms alone, and a group that outlives its
// leader: the leader ends at the SIGTERM, a member that ignores it gets the
// grace's SIGKILL before the batch returns. With a cgroup the member may
// have left the group (setsid).
TEST(RunJobs, StoppedJobsEndWholeWithinTheirGrace) {
    const struct {
        const char* name;
        std::vector<std::string> words;
        bool cgroup;
    } rows[] = {
        {"group", {"probe-static", "ignore", "15", "grandchild", "20000", "default", "15", "sleep", "20000"}, false},
        {"cgroup, member in its own session",
         {"probe-static", "ignore", "15", "detached", "20000", "default", "15", "sleep", "20000"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string cgroup_parent;
        if (row.cgroup) {
            std::string why = cgroup_unwritable(own_cgroup());
            if (!why.empty()) {
                std::printf("skipped row '%s': %s\n", row.name, why.c_str());
                continue;
            }
        }
        Batch batch;
        SYS_spawn_options o;
        o.new_process_group = 1;
        o.cgroup = row.cgroup ? 1 : 0;
        o.kill_after_ms = 300;
        o.capture_out = row.cgroup ? 1 : 0;  // the member's pid
        batch.add(row.words, o, false);
        batch.add({"probe-static", "sleep", "200", "exit", "1"});
        batch.add({"probe-static", "exit", "0"});
        SYS_run_options run;
        run.max_running = 2;
        run.fail_fast = 1;
        int64_t start = now_ns();
        ASSERT_EQ(batch.run(run), 0);
        int64_t took_ms = (now_ns() - start) / 1000000;
        check_stopped(batch.results[0], SIGTERM);
        EXPECT_TRUE(live_in_group(batch.results[0].pid).empty());
        if (row.cgroup && batch.results[0].out) {
            // Killed, it may wait a moment as a zombie for the reaper it was handed to.
            std::string member(batch.results[0].out, std::strcspn(batch.results[0].out, "\n"));
            std::string stat = read_file("/proc/" + member + "/stat");
            size_t state = stat.rfind(") ");
            EXPECT_TRUE(state == std::string::npos || stat[state + 2] == 'Z') << "the member outlived the batch: " << stat;
        }
        EXPECT_EQ(batch.results[1].exit_status, 1);
        check_not_started(batch.results[2]);
        EXPECT_GE(took_ms, 450);   // the failure at 200 ms, then the grace of 300
        EXPECT_LT(took_ms, 1800);  // not the 2 s where no grace is given
        EXPECT_TRUE(children_of_self().empty());
    }
}

// A job's descriptors are its streams: nothing of the batch's own (its
// epoll set, the other jobs' pidfds and pipes) reaches it. Whatever this
// process holds without close-on-exec, a single launch's child sees too.
TEST(RunJobs, JobsInheritNothingOfTheBatch) {
    auto fd_numbers = [](const char* listing) {
        std::vector<int> fds;
        std::istringstream lines(listing ? listing : "");
        std::string line;
        while (std::getline(lines, line)) fds.push_back(std::atoi(line.c_str()));
        return fds;
    };
    SYS_spawn_options o;
    o.capture_out = 1;
    const char* fds_argv[] = {"probe-static", "fds", nullptr};
    SYS_spawn_result alone;
    ASSERT_EQ(SYS_spawn_argv_opts(fds_argv, &o, &alone), 0) << alone.message;
    std::vector<int> expected = fd_numbers(alone.out);
    SYS_spawn_result_release(&alone);
    ASSERT_FALSE(expected.empty());

    Batch batch;
    for (int i = 0; i < 6; ++i) batch.add({"probe-static", "sleep", std::to_string(50 * i), "fds"}, o, i % 2 == 0);
    SYS_run_options run;
    run.max_running = 6;
    ASSERT_EQ(batch.run(run), 0);
    for (const SYS_spawn_result& r : batch.results) {
        EXPECT_EQ(r.error, 0) << r.message;
        EXPECT_EQ(fd_numbers(r.out), expected) << r.out;
    }
}

// Below the processes a batch would run at once (RLIMIT_NPROC, which root
// ignores: the case runs as a user of its own), a start that finds none
// waits for a running job to end; with none running it fails alone.
// The probe where a user without an account can run it: the build tree may sit in a folder
// only its owner can enter.
class ProbeForAnyone {
public:
    ProbeForAnyone() {
        char name[] = "/tmp/sysspawn-probe-XXXXXX";
        if (!mkdtemp(name)) return;
        dir_ = name;
        std::ifstream from(SYSSPAWN_PROBE_DIR "/probe-static", std::ios::binary);
        std::ofstream(dir_ + "/probe-static", std::ios::binary) << from.rdbuf();
        chmod(dir_.c_str(), 0755);
        chmod((dir_ + "/probe-static").c_str(), 0755);
    }
    ~ProbeForAnyone() {
        if (dir_.empty()) return;
        unlink((dir_ + "/probe-static").c_str());
        rmdir(dir_.c_str());
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

TEST(RunJobs, JobsWaitForProcesses) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the case as a user whose processes it can count";
    ProbeForAnyone probe;
    ASSERT_FALSE(probe.dir().empty()) << "mkdtemp in /tmp failed";
    const std::string path = probe.dir() + ":" + getenv("PATH");
    std::string report = run_in_own_process(
        [&path](CaseReport& r) {
            // No account, and one per case process: no process of it elsewhere, a parallel case's included.
            const uid_t kUser = 600000 + static_cast<uid_t>(getpid());
            rlimit few{4, 4};              // this process and three jobs
            if (setenv("PATH", path.c_str(), 1) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0 ||
                setrlimit(RLIMIT_NPROC, &few) != 0) {
                r.check(false, "setuid or setrlimit failed");
                return;
            }
            Batch batch;
            SYS_spawn_options o;
            o.quiet = 1;
            for (int i = 0; i < 12; ++i) batch.add({"probe-static", "sleep", "50", "exit", std::to_string(i)}, o, i % 2);
            SYS_run_options run;
            run.max_running = 12;
            r.check(batch.run(run) == 0, "SYS_run_jobs failed");
            for (size_t i = 0; i < batch.results.size(); ++i) {
                const SYS_spawn_result& res = batch.results[i];
                r.check(res.error == 0 && res.exit_status == static_cast<int>(i),
                        "job " + std::to_string(i) + ": " + res.message);
            }
            rlimit none{1, 1};  // this process alone: no job can start, and none runs
            setrlimit(RLIMIT_NPROC, &none);
            Batch alone;
            alone.add({"probe-static", "exit", "0"}, o);
            r.check(alone.run() == 0, "SYS_run_jobs failed");
            r.check(alone.results[0].error == EAGAIN, std::string("not EAGAIN: ") + alone.results[0].message);
        },
        60);
    EXPECT_EQ(report, "");
}

}  // namespace
