// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "job.h"
#include "report.h"
#include "spawn_options.h"
#include "sysspawn.h"

namespace {

using sysspawn_detail::Job;

// Why a listed result cannot be used, or null.
const char* job_problem(const SYS_spawn_result* r) {
    if (!r) return "is null";
    if (r->size < SYS_SPAWN_RESULT_SIZE_1_4) return "is smaller than this version's SYS_spawn_result";
    if (r->done) return nullptr;
    if (r->pid <= 0) return "holds no child: its pid is not above 0";
    if (r->kill_after_ms < 0) return "has a negative kill_after_ms";
    if (r->signals_sent < 0 || r->signals_sent > 2) return "has a signals_sent this library did not write";
    return nullptr;
}

// The call's Job records and the results they came from. A pidfd of the
// caller's is lent, never closed; the ones opened here are closed with the jobs.
class WaitSet {
public:
    WaitSet(SYS_spawn_result* const* results, size_t live)
        : results_(results), jobs_(new (std::nothrow) Job[live]), from_(new (std::nothrow) size_t[live]), live_(live) {}
    ~WaitSet() {
        for (size_t k = 0; jobs_ && k < count_; ++k)
            if (jobs_[k].pidfd == results_[from_[k]]->pidfd) jobs_[k].pidfd = -1;
    }
    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;

    bool allocated() { return jobs_ && from_ && scan_.reserve(live_); }
    size_t size() const { return count_; }
    Job* jobs() { return jobs_.get(); }
    sysspawn_detail::GroupScan& scan() { return scan_; }
    size_t index(size_t k) const { return from_[k]; }

    // Job `i` as its result was left at the end of the last call.
    void add(size_t i) {
        const SYS_spawn_result* r = results_[i];
        Job& j = jobs_[count_];
        from_[count_++] = i;
        j.hold = true;  // one reap per call, so no other ended job goes unreported
        j.group = r->leads_group != 0;
        j.end_group = r->end_group != 0;
        j.kill_after = int64_t{r->kill_after_ms} * 1000000;
        j.drain = -1;
        j.deadline = r->deadline_ns;
        j.kill_at = r->kill_at_ns;
        j.sent = static_cast<Job::Sent>(r->signals_sent);
        j.group_done = j.sent == Job::Sent::kill && r->kill_at_ns < 0;  // an earlier call saw its group empty
        j.timed_out = r->timed_out != 0;
        // A no_wait job's cgroup: lent, like its pidfd; the reap removes the folder and closes it.
        if (r->size >= sizeof(SYS_spawn_result) && r->cgroup_fd >= 0 && j.cgroup.adopt(r->cgroup_fd) != 0)
            j.cgroup.release_dir();
        if (j.cgroup.made() && r->watched) j.cgroup.set_watched();
        if (r->size >= sizeof(SYS_spawn_result)) j.started = r->start_monotonic_ns;  // an older result has none
        j.watched = r->size >= sizeof(SYS_spawn_result) && r->watched;
        if (r->pidfd >= 0) {
            j.pid = r->pid;
            j.pidfd = r->pidfd;
        } else {
            j.watch(r->pid);  // ECHILD: not ours, or the system reaped it; the job is then done
        }
        // The pidfd tells of its end; without one, step() looks every time.
        if (j.pidfd >= 0) j.maybe_ended = false;
    }

    // The first job that is reaped now, or size().
    size_t reap_one() {
        for (size_t k = 0; k < count_; ++k)
            if (jobs_[k].done() || sysspawn_detail::reap_if_ready(jobs_[k])) return k;
        return count_;
    }

    // What the next call needs, for every job; how it ended, for job `ended`.
    void store(size_t ended) {
        for (size_t k = 0; k < count_; ++k) {
            const Job& j = jobs_[k];
            SYS_spawn_result* r = results_[from_[k]];
            // A job left for a later call whose group is done owes no signal, and is
            // neither signalled nor scanned for again.
            bool owes_none = k != ended && j.state == Job::State::ended && j.group_done;
            bool signalled = owes_none && j.sent != Job::Sent::none;
            r->signals_sent = static_cast<int>(signalled ? Job::Sent::kill : j.sent);
            r->kill_at_ns = signalled ? -1 : j.kill_at;
            r->timed_out = j.timed_out ? 1 : 0;
            if (k == ended) store_end(j, r);
        }
    }

private:
    static void store_end(const Job& j, SYS_spawn_result* r) {
        r->done = 1;
        if (r->size >= sizeof(SYS_spawn_result)) r->watched = 0;  // forgotten by the reap
        if (r->size >= sizeof(SYS_spawn_result)) {
            r->cgroup_fd = -1;  // closed with its folder at the reap
            r->cgroup_user_ns = j.cgroup_usage.user_ns;
            r->cgroup_system_ns = j.cgroup_usage.system_ns;
            r->memory_peak = j.cgroup_usage.memory_peak;
            r->pids_peak = j.cgroup_usage.pids_peak;
            r->oom_killed = j.cgroup_usage.oom_killed ? 1 : 0;
            r->signals_partial = j.signals_partial ? 1 : 0;
        }
        r->message[0] = '\0';
        sysspawn_detail::Reporter reporter("SYS_wait_any", r, true);
        if (j.error != 0) {
            r->exited = r->exit_status = r->term_signal = r->core_dumped = 0;
            reporter.report() << "SYS_wait_any: ERROR: cannot wait for pid " << static_cast<int>(j.pid) << ": "
                              << sysspawn_detail::error_text(j.error) << "\n";
            r->error = j.error;
            return;
        }
        sysspawn_detail::store_ending(r, j.w_status, j.timed_out);
        sysspawn_detail::store_cost(r, j);
        if (j.pidfd < 0)
            reporter.report() << "SYS_wait_any: no pidfd for pid " << static_cast<int>(j.pid)
                              << ": its end was looked for every 10 ms\n";
    }

    SYS_spawn_result* const* results_;
    std::unique_ptr<Job[]> jobs_;
    std::unique_ptr<size_t[]> from_;  // the index in the caller's list
    size_t live_;
    size_t count_ = 0;
    sysspawn_detail::GroupScan scan_;  // one pass over /proc for every group the call waits on
};

}  // namespace

// Stateless on purpose: every call builds its records from the results, so a
// caller may add, drop and reorder jobs between calls.
int SYS_wait_any(SYS_spawn_result* const* jobs, size_t n, int timeout_ms, size_t* ended) {
    sysspawn_detail::Reporter r("SYS_wait_any", nullptr, false);
    const char* problem = !ended               ? "ended is null"
                          : n > 0 && !jobs     ? "jobs is null"
                          : timeout_ms < -1    ? "timeout_ms cannot be below -1"
                                               : nullptr;
    if (problem) {
        r.report() << "SYS_wait_any: ERROR: " << problem << "\n";
        return r.failed(EINVAL);
    }
    size_t live = 0;
    for (size_t i = 0; i < n; ++i) {
        if ((problem = job_problem(jobs[i]))) {
            r.report() << "SYS_wait_any: ERROR: jobs[" << static_cast<int>(i) << "] " << problem << "\n";
            return r.failed(EINVAL);
        }
        live += !jobs[i]->done;
    }
    if (live == 0) return r.failed(ECHILD);
    WaitSet set(jobs, live);
    if (!set.allocated()) {
        r.report() << "SYS_wait_any: ERROR: no memory for " << static_cast<int>(live) << " jobs\n";
        return r.failed(ENOMEM);
    }
    for (size_t i = 0; i < n; ++i)
        if (!jobs[i]->done) set.add(i);

    const int64_t until = timeout_ms >= 0 ? sysspawn_detail::monotonic_ns() + int64_t{timeout_ms} * 1000000 : 0;
    size_t k = set.reap_one();
    for (bool looked = false; k == set.size(); k = set.reap_one()) {
        // A pass begun is finished: the next call's scan would begin anew.
        if (looked && until != 0 && !set.scan().busy() && sysspawn_detail::monotonic_ns() >= until) break;
        sysspawn_detail::step(set.jobs(), set.size(), until, set.scan());
        looked = true;
    }
    set.store(k);
    if (k == set.size()) return 1;
    *ended = set.index(k);
    return 0;
}
