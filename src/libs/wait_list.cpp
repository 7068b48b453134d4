// SPDX-License-Identifier: MIT
#include "wait_list.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

#include "job.h"
#include "spawn_options.h"

namespace sysspawn_detail {
namespace {

// Why a listed result cannot be used, or null.
const char* job_problem(const SYS_spawn_result* r) {
    if (!r) return "is null";
    if (r->size < SYS_SPAWN_RESULT_SIZE_1_4) return "is smaller than this version's SYS_spawn_result";
    if (r->library_pidfd != 0 && (r->library_pidfd != 1 || r->pidfd < 0))
        return "has a library_pidfd this library did not write";
    if (r->done) return nullptr;
    if (r->pid <= 0) return "holds no child: its pid is not above 0";
    if (r->kill_after_ms < 0) return "has a negative kill_after_ms";
    if (r->signals_sent < 0 || r->signals_sent > 2) return "has a signals_sent this library did not write";
    return nullptr;
}

bool has_cgroup(const SYS_spawn_result* r) { return r->size >= sizeof(SYS_spawn_result) && r->cgroup_fd >= 0; }

// A job whose end is told by its pidfd and owes nothing but its reap once it
// ended: it costs a call no more than its place in the poll until then.
bool quiet(const SYS_spawn_result* r) {
    return r->pidfd >= 0 && r->signals_sent == 0 && !r->timed_out && !(r->leads_group && r->end_group) &&
           !has_cgroup(r);
}

// The pidfd first, then the check that the pid is a child of ours: one the
// system reaped meanwhile may have handed its pid to a stranger. Without one
// (ENOSYS, EMFILE) the job is looked at every call, as before pidfds.
void give_pidfd(SYS_spawn_result* r) {
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(syscall(SYS_pidfd_open, r->pid, 0));
    if (fd < 0) return;
    siginfo_t info{};
    int rc;
    while ((rc = waitid(P_PID, static_cast<id_t>(r->pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
    }
    if (rc < 0) {
        close(fd);
        return;
    }
    r->pidfd = fd;
    r->library_pidfd = 1;
#else
    (void)r;
#endif
}

// The call's Job records, made only for the jobs that need one: those not
// quiet from the start, and quiet ones once their pidfd or deadline calls.
// A pidfd in a result is lent to its record and stays open, but a library
// one whose job is done.
class WaitSet {
public:
    WaitSet(const char* name, SYS_spawn_result* const* results, size_t n, size_t live)
        : name_(name),
          results_(results),
          n_(n),
          jobs_(static_cast<Job*>(::operator new(live * sizeof(Job), std::nothrow))),
          from_(new (std::nothrow) size_t[live]),
          taken_(new (std::nothrow) bool[live]),
          order_(new (std::nothrow) size_t[live]),
          quiet_(new (std::nothrow) pollfd[n]),
          deadline_(new (std::nothrow) int64_t[n]),
          pid_(new (std::nothrow) pid_t[n]) {}
    ~WaitSet() {
        for (size_t k = 0; k < count_; ++k) {
            if (jobs_[k].pidfd == results_[from_[k]]->pidfd) jobs_[k].pidfd = -1;
            jobs_[k].~Job();
        }
        ::operator delete(jobs_);
    }
    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;

    bool allocated() const { return jobs_ && from_ && taken_ && order_ && quiet_ && deadline_ && pid_; }
    Job* jobs() { return jobs_; }
    size_t size() const { return count_; }
    GroupScan& scan() { return scan_; }
    PollAlso& also() { return also_; }

    // Every live job as its result was left at the end of the last call.
    bool sort_out() {
        for (size_t i = 0; i < n_; ++i) {
            const SYS_spawn_result* r = results_[i];
            quiet_[i] = pollfd{-1, POLLIN, 0};
            if (r->done) continue;
            if (!quiet(r)) {
                if (!add(i)) return false;
                continue;
            }
            quiet_[i].fd = r->pidfd;
            pid_[i] = r->pid;
            deadline_[i] = r->deadline_ns != 0 ? r->deadline_ns : INT64_MAX;
            next_deadline_ = std::min(next_deadline_, deadline_[i]);
        }
        also_.fds = quiet_.get();
        also_.count = n_;
        return true;
    }

    // Quiet jobs whose deadline is due by `now` get records, which act on it.
    bool wake_due(int64_t now) {
        if (now < next_deadline_) return true;
        next_deadline_ = INT64_MAX;
        for (size_t i = 0; i < n_; ++i) {
            if (quiet_[i].fd < 0) continue;
            if (deadline_[i] <= now && !wake(i, Woken::due)) return false;
            if (quiet_[i].fd >= 0) next_deadline_ = std::min(next_deadline_, deadline_[i]);
        }
        return true;
    }
    int64_t next_deadline() const { return next_deadline_; }

    // Quiet jobs the poll said ended, in list order, until `want` jobs are
    // ready to be reaped: the others are left, unlooked at, for a later call.
    bool wake_ended(int64_t now, size_t want) {
        size_t ready = ready_count();
        for (size_t i = 0; i < n_ && ready < want; ++i) {
            if (quiet_[i].fd < 0 || quiet_[i].revents == 0) continue;
            // POLLIN alone: our child ended and waits for its reap, so act() needs no waitid to look.
            const bool exited = (quiet_[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) == POLLIN;
            if (!wake(i, exited ? Woken::exited : Woken::maybe_ended)) return false;
            Job& j = jobs_[count_ - 1];
            act(j, now, scan_);
            ready += j.done() || ready_to_reap(j);
        }
        return true;
    }

    // The child the kernel finds ended first, if it is a quiet listed one: a
    // look that costs one call however many are listed. Any other ended child
    // is left as it is (WNOWAIT), and the poll finds the listed ones.
    bool wake_first_ended(int64_t now) {
        siginfo_t info{};
        int rc;
        while ((rc = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
        }
        if (rc < 0 || info.si_pid <= 0) return false;
        for (size_t i = 0; i < n_; ++i) {
            if (quiet_[i].fd < 0 || pid_[i] != info.si_pid) continue;
            if (!wake(i, Woken::exited)) return false;
            act(jobs_[count_ - 1], now, scan_);
            return ready_to_reap(jobs_[count_ - 1]) || jobs_[count_ - 1].done();
        }
        return false;
    }

    size_t ready_count() const {
        size_t ready = 0;
        for (size_t k = 0; k < count_; ++k) ready += jobs_[k].done() || ready_to_reap(jobs_[k]);
        return ready;
    }

    // Reaps up to `most` of the ready jobs, the lowest indexes first; writes
    // their indexes, ascending.
    size_t take(size_t most, size_t* ended) {
        size_t ready = 0;
        for (size_t k = 0; k < count_; ++k)
            if (jobs_[k].done() || ready_to_reap(jobs_[k])) order_[ready++] = k;
        std::sort(order_.get(), order_.get() + ready, [this](size_t a, size_t b) { return from_[a] < from_[b]; });
        const size_t taken = std::min(ready, most);
        for (size_t t = 0; t < taken; ++t) {
            const size_t k = order_[t];
            reap_if_ready(jobs_[k]);
            taken_[k] = true;
            ended[t] = from_[k];
        }
        return taken;
    }

    // What the next call needs, for every record; how it ended, for the taken.
    void store() {
        for (size_t k = 0; k < count_; ++k) settle(jobs_[k]);  // no cgroup stays frozen between calls
        for (size_t k = 0; k < count_; ++k) {
            const Job& j = jobs_[k];
            SYS_spawn_result* r = results_[from_[k]];
            // A job left for a later call whose group is done owes no signal, and is
            // neither signalled nor scanned for again.
            bool owes_none = !taken_[k] && j.state == Job::State::ended && j.group_done;
            bool signalled = owes_none && j.sent != Job::Sent::none;
            r->signals_sent = static_cast<int>(signalled ? Job::Sent::kill : j.sent);
            r->kill_at_ns = signalled ? -1 : j.kill_at;
            r->timed_out = j.timed_out ? 1 : 0;
            if (taken_[k]) store_end(name_, j, r);
        }
    }

private:
    enum class Woken { due, maybe_ended, exited };

    bool wake(size_t i, Woken why) {
        quiet_[i].fd = -1;  // a negative descriptor is left out of the poll
        if (!add(i)) return false;
        Job& j = jobs_[count_ - 1];
        j.maybe_ended = why == Woken::maybe_ended;
        if (why == Woken::exited) j.state = Job::State::ended;
        return true;
    }

    // Job `i` as its result was left at the end of the last call.
    bool add(size_t i) {
        if (count_ >= scan_room_) {
            scan_room_ = std::max<size_t>(2 * scan_room_, 16);
            if (!scan_.reserve(scan_room_)) return false;
        }
        const SYS_spawn_result* r = results_[i];
        Job& j = *new (&jobs_[count_]) Job;
        taken_[count_] = false;
        from_[count_++] = i;
        j.hold = true;  // reaped by take(), so no more go than the caller has room for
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
        if (has_cgroup(r) && j.cgroup.adopt(r->cgroup_fd) != 0) j.cgroup.release_dir();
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
        return true;
    }

    static void store_end(const char* name, const Job& j, SYS_spawn_result* r) {
        r->done = 1;
        if (r->library_pidfd) {  // closed with the record, so a caller's close of pidfd >= 0 hits nothing
            r->pidfd = -1;
            r->library_pidfd = 0;
        }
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
        Reporter reporter(name, r, true);
        if (j.error != 0) {
            r->exited = r->exit_status = r->term_signal = r->core_dumped = 0;
            reporter.error() << "cannot wait for pid " << static_cast<int>(j.pid) << ": " << error_text(j.error) << "\n";
            r->error = j.error;
            return;
        }
        store_ending(r, j.w_status, j.timed_out);
        store_cost(r, j);
        if (j.pidfd < 0)
            reporter.report() << name << ": no pidfd for pid " << static_cast<int>(j.pid)
                              << ": its end was looked for every 10 ms\n";
    }

    const char* name_;
    SYS_spawn_result* const* results_;
    size_t n_;
    Job* jobs_;                         // room for every live job, made one at a time
    std::unique_ptr<size_t[]> from_;    // a record's index in the caller's list
    std::unique_ptr<bool[]> taken_;     // reaped and handed out by this call
    std::unique_ptr<size_t[]> order_;   // the ready records, by list index
    std::unique_ptr<pollfd[]> quiet_;   // by list index: the pidfd of a quiet job, else -1
    std::unique_ptr<int64_t[]> deadline_;  // by list index, for the quiet ones; INT64_MAX: none
    std::unique_ptr<pid_t[]> pid_;         // by list index, for the quiet ones
    int64_t next_deadline_ = INT64_MAX;
    size_t count_ = 0;
    size_t scan_room_ = 0;
    GroupScan scan_;  // one pass over /proc for every group the call waits on
    PollAlso also_;
};

}  // namespace

// Stateless but for the pidfds it keeps in the results: every call builds its
// records from them, so a caller may add, drop and reorder jobs between calls.
int wait_list(Reporter& r, const ListWait& how, SYS_spawn_result* const* jobs, size_t n, int timeout_ms,
              size_t* ended, size_t* n_ended) {
    const char* problem = n > 0 && !jobs ? "jobs is null" : timeout_ms < -1 ? "timeout_ms cannot be below -1" : nullptr;
    if (problem) {
        r.error() << problem << "\n";
        return r.failed(EINVAL);
    }
    size_t live = 0;
    for (size_t i = 0; i < n; ++i) {
        if ((problem = job_problem(jobs[i]))) {
            r.error() << "jobs[" << static_cast<int>(i) << "] " << problem << "\n";
            return r.failed(EINVAL);
        }
        live += !jobs[i]->done;
    }
    if (live == 0) return r.failed(ECHILD);
    WaitSet set(r.name(), jobs, n, live);
    if (!set.allocated()) {
        r.error() << "no memory for " << static_cast<int>(live) << " jobs\n";
        return r.failed(ENOMEM);
    }
    for (size_t i = 0; i < n; ++i)
        if (!jobs[i]->done && jobs[i]->pidfd < 0) give_pidfd(jobs[i]);
    bool made = set.sort_out();

    const int64_t until = timeout_ms >= 0 ? monotonic_ns() + int64_t{timeout_ms} * 1000000 : 0;
    for (bool looked = false; made; looked = true) {
        const int64_t now = monotonic_ns();
        if (!(made = set.wake_due(now))) break;
        if (set.ready_count() > 0) break;
        // A pass begun is finished: the next call's scan would begin anew.
        if (looked && until != 0 && !set.scan().busy() && now >= until) break;
        if (looked && set.also().interrupted) break;
        // One ended already: the step serves the records' clocks without waiting, and polls the quiet
        // pidfds only for a caller who takes more than one.
        const bool found = !looked && set.wake_first_ended(now);
        const int64_t due = found ? now : std::min(until != 0 ? until : INT64_MAX, set.next_deadline());
        step(set.jobs(), set.size(), due == INT64_MAX ? 0 : due, set.scan(),
             found && how.max_ended == 1 ? nullptr : &set.also());
        made = set.wake_ended(monotonic_ns(), how.max_ended);
        if (!how.interruptible) set.also().interrupted = false;
    }
    *n_ended = made ? set.take(how.max_ended, ended) : 0;
    set.store();
    if (!made) {
        r.error() << "no memory for " << static_cast<int>(live) << " jobs\n";
        return r.failed(ENOMEM);
    }
    if (*n_ended > 0) return 0;
    if (set.also().interrupted) return r.failed(EINTR);
    return 1;
}

}  // namespace sysspawn_detail
