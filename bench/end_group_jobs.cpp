// SPDX-License-Identifier: MIT
#include "end_group_jobs.h"

#include "cgroup_floor.h"
#include "contenders.h"
#include "host_load.h"
#include "rounds.h"
#include "setups.h"

#include <sysspawn.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {
namespace {

// Measures what ending a job's whole process group or cgroup costs in SYS_run_jobs, compared with
// a plain batch. One table runs many sleeping jobs at once; the other times a job with large
// captured output among many short ones, first on the host as it is and then with idle processes
// added. Each way becomes a contender whose batch is timed, checked and released before the next
// begins. The plain way has to stay first, because the ratios divide by series 0.
enum class Way { plain, group, cgroup };

const char* way_name(Way w) {
    switch (w) {
    case Way::plain: return "SYS_run_jobs, plain";
    case Way::group: return "end_group_on_exit + new_process_group, no cgroup";
    case Way::cgroup: return "cgroup";
    }
    return "";
}

// The plain way sets no field at all, so a difference between the tables' rows comes from these
// options alone. Job specs keep a pointer to the options, so callers must hold the returned value
// until the batch is over.
SYS_spawn_options options_for(Way w) {
    SYS_spawn_options o;
    if (w == Way::group) {
        o.new_process_group = 1;
        o.end_group_on_exit = 1;
    } else if (w == Way::cgroup) {
        o.cgroup = 1;
    }
    return o;
}

// The cgroup way is left out where no usable cgroup folder exists; the tables then add a row with
// the reason. It is appended last, so the indices of the other two never change.
std::vector<Way> ways() {
    std::vector<Way> w = {Way::plain, Way::group};
    if (cgroup_home().usable())
        w.push_back(Way::cgroup);
    return w;
}

// Every result released, and each job's end checked: `ok` says what it must be.
template <typename Ok>
void check_and_release(std::vector<SYS_spawn_result>& results, const char* who, Ok ok) {
    for (size_t i = 0; i < results.size(); ++i) {
        bool good = results[i].error == 0 && ok(i, results[i]);
        // Copied before the release, because the failure text below still needs it.
        std::string message = results[i].message;
        SYS_spawn_result_release(&results[i]);
        if (!good)
            fail(who, "job " + std::to_string(i) + " did not end as it should: " + message);
    }
}

double sleepers_once(Way w, size_t n) {
    static const char* const argv[] = {"/bin/sleep", "1", nullptr};
    const SYS_spawn_options options = options_for(w);
    std::vector<SYS_job_spec> jobs(n);
    for (SYS_job_spec& j : jobs) {
        j.argv = argv;
        j.options = &options;
    }
    std::vector<SYS_spawn_result> results(n);
    SYS_run_options run;
    // All jobs may run together, so an ideal batch takes about 1 s whatever `n` is, and the time
    // above that is the cost of starting, watching and ending them.
    run.max_running = n;
    double ns = time_once([&] {
        if (SYS_run_jobs(jobs.data(), n, &run, results.data()) != 0)
            fail("SYS_run_jobs", "a batch of sleep 1 was refused");
    });
    // Checked outside the timed part, so releasing the results does not count.
    check_and_release(results, way_name(w), [](size_t, const SYS_spawn_result& r) { return r.exited && r.exit_status == 0; });
    return ns;
}

int sleepers(bool quick, std::mt19937& rng) {
    const size_t n = quick ? 50 : 1000;
    const int rounds = quick ? 1 : 5;
    // Raised before the first batch and kept in scope until the table is printed, which also shows
    // the limit reached.
    FdLimit fds(RLIM_INFINITY);  // a pidfd per job, and a cgroup's two descriptors
    const size_t before = processes_on_host();
    const auto ws = ways();
    std::vector<Contender> contenders;
    for (Way w : ws)
        contenders.push_back({way_name(w), [w, n] { return sleepers_once(w, n); }});
    auto t = run_rounds(contenders, rounds, rng);
    std::vector<Row> rows;
    for (size_t i = 0; i < ws.size(); ++i) {
        Row r{way_name(ws[i]), quartiles(t[i]).median, std::nullopt, std::nullopt, ""};
        if (i != 0)
            r.ratio = quartiles(ratios(t[i], t[0]));
        // The sleep itself is part of both times: with a plain batch of 1.1 s, the group way may
        // take up to 2.2 s.
        if (ws[i] == Way::group)
            r.target = Target{Target::AtMost, 2};
        rows.push_back(r);
    }
    if (!cgroup_home().usable())
        rows.push_back({way_name(Way::cgroup), std::nullopt, std::nullopt, std::nullopt, cgroup_skip_note()});
    return print_table(std::to_string(n) + " `sleep 1` jobs at once in one SYS_run_jobs, " + std::to_string(before) +
                           " processes on the host before (" + std::to_string(rounds) + " rounds; RLIMIT_NOFILE " +
                           std::to_string(fds.limit()) + ")",
                       "the plain batch", rows);
}

// Must agree with the byte count that big_argv passes to head, as a finished writer is checked
// against it.
constexpr size_t kBigBytes = 50000000;

// One batch: the writer first, then the /bin/true jobs, all with `w`'s
// options; the writer's deadline is its own.
struct BigRun {
    double job_ns = 0, batch_ns = 0;
    bool timed_out = false;
};

// The writer starts first, at the batch's start: its run time ends when it is reported.
struct WriterEnd {
    std::chrono::steady_clock::time_point start, end;
    // Called as jobs end; only index 0, the writer's place in the batch, is recorded. `arg` is the
    // WriterEnd that big_once puts into the run options.
    static int on_end(size_t index, const SYS_spawn_result*, void* arg) {
        if (index == 0)
            static_cast<WriterEnd*>(arg)->end = std::chrono::steady_clock::now();
        return 0;
    }
};

BigRun big_once(Way w, size_t trues) {
    static const char* const big_argv[] = {"/usr/bin/head", "-c", "50000000", "/dev/zero", nullptr};
    static const char* const true_argv[] = {"/bin/true", nullptr};
    // The writer needs options of its own, as the capture and the deadline must not apply to the
    // short jobs. To finish within 2000 ms it has to get 50 MB through, or 25 MB per second.
    SYS_spawn_options big = options_for(w);
    big.capture_out = 1;
    big.timeout_ms = 2000;
    const SYS_spawn_options small = options_for(w);
    std::vector<SYS_job_spec> jobs(trues + 1);
    jobs[0].argv = big_argv;
    jobs[0].options = &big;
    for (size_t i = 1; i < jobs.size(); ++i) {
        jobs[i].argv = true_argv;
        jobs[i].options = &small;
    }
    std::vector<SYS_spawn_result> results(jobs.size());
    SYS_run_options run;
    // The writer holds one of the four places, so at most three short jobs run beside it until it
    // ends.
    run.max_running = 4;
    WriterEnd writer;
    run.on_end = WriterEnd::on_end;
    run.arg = &writer;
    BigRun b;
    b.batch_ns = time_once([&] {
        writer.start = std::chrono::steady_clock::now();
        if (SYS_run_jobs(jobs.data(), jobs.size(), &run, results.data()) != 0)
            fail("SYS_run_jobs", "the batch with the 50 MB job was refused");
    });
    b.job_ns = std::chrono::duration<double, std::nano>(writer.end - writer.start).count();
    b.timed_out = results[0].timed_out != 0;
    // A writer that hit its deadline is a result to be counted, not a broken run. One that
    // finished must have exited with 0 and delivered all its bytes, and the short jobs get no such
    // allowance.
    check_and_release(results, way_name(w), [](size_t i, const SYS_spawn_result& r) {
        if (i == 0)
            return r.timed_out || (r.exited && r.exit_status == 0 && r.out_total == kBigBytes);
        return r.exited && r.exit_status == 0;
    });
    return b;
}

int big_output(bool quick, const std::string& host_note, std::mt19937& rng) {
    const size_t trues = quick ? 40 : 400;
    const int rounds = quick ? 1 : 10;
    const auto ws = ways();
    // run_rounds keeps a single number per sample, the writer's time. The batch time and the
    // timeout are stored here on the side, one entry per call, in a vector sized beforehand
    // because the samples refer to it.
    std::vector<std::vector<BigRun>> runs(ws.size());
    std::vector<Contender> contenders;
    for (size_t i = 0; i < ws.size(); ++i)
        contenders.push_back({way_name(ws[i]), [&runs, &ws, i, trues] {
                                  runs[i].push_back(big_once(ws[i], trues));
                                  return runs[i].back().job_ns;
                              }});
    auto t = run_rounds(contenders, rounds, rng);
    int missed = 0;
    std::vector<Row> rows;
    for (size_t i = 0; i < ws.size(); ++i) {
        std::vector<double> batch;
        int timed_out = 0;
        for (const BigRun& b : runs[i]) {
            batch.push_back(b.batch_ns);
            timed_out += b.timed_out;
        }
        char note[256];
        // No timeout at all is the target. It is judged here with `missed` passed along,
        // separately from the table, whose own count is added below. Dividing by 1e6 turns
        // nanoseconds into milliseconds.
        std::snprintf(note, sizeof note, "timed out in %d of %d, %s; the batch: %.1f ms", timed_out, rounds,
                      target_text(Target{Target::AtMost, 0}, timed_out, &missed).c_str(), quartiles(batch).median / 1e6);
        Row r{way_name(ws[i]), quartiles(t[i]).median, std::nullopt, std::nullopt, note};
        if (i != 0)
            r.ratio = quartiles(ratios(t[i], t[0]));
        rows.push_back(r);
    }
    if (!cgroup_home().usable())
        rows.push_back({way_name(Way::cgroup), std::nullopt, std::nullopt, std::nullopt, cgroup_skip_note()});
    missed += print_table("A job writing 50 MB to a captured stdout (2 s deadline) among " + std::to_string(trues) +
                              " /bin/true, 4 at once, every job with the same options; its own run time (" +
                              std::to_string(rounds) + " rounds, " + std::to_string(processes_on_host()) +
                              " processes on the host" + host_note + ")",
                          "the same batch without the options", rows);
    return missed;
}

}  // namespace

// The large-output table is printed twice so that the two can be compared: same jobs, but more
// processes on the host the second time.
int end_group_jobs_section(bool quick, std::mt19937& rng) {
    int missed = sleepers(quick, rng);
    missed += big_output(quick, "", rng);
    {
        // Quick mode adds a few only: enough to run every path.
        IdleProcesses idle(quick ? processes_on_host() + 100 : 2000);
        std::string note = ", " + std::to_string(idle.started()) + " of them idle children of the bench's";
        if (!idle.refused().empty())
            note += " (no more: " + idle.refused() + ")";
        missed += big_output(quick, note, rng);
    }
    // Counted after all batches are done. The number is printed for the reader and does not enter
    // the missed targets.
    if (cgroup_home().usable())
        std::printf("\nCgroup folders of this run left in %s: %d\n", cgroup_home().path.c_str(),
                    cgroup_folders_left(cgroup_home().path));
    return missed;
}

}  // namespace bench
