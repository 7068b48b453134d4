// SPDX-License-Identifier: MIT
#include "batch.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "struct_size.h"

namespace sysspawn_detail {

const char* run_options_problem(const SYS_run_options* run) {
    if (run->size < sizeof(SYS_run_options)) return "SYS_run_options.size is smaller than this version's struct";
    if (!newer_bytes_zero(run, sizeof(SYS_run_options), run->size))
        return "SYS_run_options.size covers nonzero fields this version does not know";
    return run->reserved_20 != 0 ? "SYS_run_options.reserved_20 must be zero" : nullptr;
}

bool run_options_ok(const SYS_run_options* run) { return run_options_problem(run) == nullptr; }

namespace {

constexpr const char* kName = "SYS_run_jobs";
constexpr int64_t kMs = 1000000;
constexpr int64_t kNap = 10 * kMs;             // between two looks at what epoll cannot watch
constexpr int64_t kStopGrace = 2000 * kMs;     // a stopped job's grace where its options give none
constexpr uint64_t kStopKey = ~uint64_t{0};    // the epoll key of stop_fd
constexpr int kEvents = 64;

uint64_t key(size_t slot, Ready what) { return uint64_t{slot} << 3 | static_cast<uint64_t>(what); }

// Level-triggered, but the pidfd only once: it stays readable while the
// child waits to be reaped.
bool watch_fd(int epoll, int fd, uint32_t events, uint64_t data) {
    if (fd < 0) return true;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = data;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// Exact to the nanosecond where the kernel has epoll_pwait2; else in whole
// milliseconds rounded up, so a clock is never taken as passed too early.
int wait_events(int epoll, epoll_event* events, int64_t wait_ns) {
    if (wait_ns < 0) return epoll_wait(epoll, events, kEvents, -1);
    timespec t{static_cast<time_t>(wait_ns / 1000000000), static_cast<long>(wait_ns % 1000000000)};
    int got = epoll_pwait2(epoll, events, kEvents, &t, nullptr);
    if (got >= 0 || errno != ENOSYS) return got;
    return epoll_wait(epoll, events, kEvents, static_cast<int>(std::min<int64_t>((wait_ns + kMs - 1) / kMs, 1 << 30)));
}

// 0, or the errno of a pidfd_open that failed (ENOSYS: the kernel has none).
int open_pidfd(Job& j) {
#ifdef SYS_pidfd_open
    if (j.pidfd < 0) j.pidfd = static_cast<int>(syscall(SYS_pidfd_open, j.pid, 0));
    return j.pidfd >= 0 ? 0 : errno;
#else
    return ENOSYS;
#endif
}

bool short_of_fds(int err) { return err == EMFILE || err == ENFILE; }

// Out of memory in the substitution or the split throws: that job fails, the
// batch goes on. Nothing past the child's start allocates, so none is lost.
int start_entry(OptionsCall& call, const SYS_job_spec& entry, Job& job) {
    try {
        return entry.text ? call.run_text(entry.text, &job) : call.run_argv(entry.argv, &job);
    } catch (const std::bad_alloc&) {
        call.reporter().error() << "out of memory\n";
        return call.reporter().failed(ENOMEM);
    }
}

bool job_failed(const Job& j) {
    return j.error != 0 || j.timed_out || !WIFEXITED(j.w_status) || WEXITSTATUS(j.w_status) != 0;
}

}  // namespace

Batch::Batch(const SYS_job_spec* jobs, size_t n, const SYS_run_options& run, SYS_spawn_result* results)
    : jobs_(jobs), n_(n), run_(run), results_(results) {}

Batch::~Batch() {
    slots_.reset();  // every job's descriptors leave the set before it closes
    if (epoll_ >= 0) close(epoll_);
}

int Batch::init(Reporter& r) {
    size_t most = run_.max_running;
    if (most == 0) most = static_cast<size_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    slot_count_ = std::min(most, n_);
    slots_.reset(new (std::nothrow) Slot[slot_count_]);
    free_.reset(new (std::nothrow) size_t[slot_count_]);
    heap_.reset(new (std::nothrow) size_t[slot_count_]);
    fresh_.reset(new (std::nothrow) size_t[slot_count_]);
    if (!slots_ || !free_ || !heap_ || !fresh_ || !scan_.reserve(slot_count_)) {
        r.error() << "no memory for the batch's slots\n";
        return r.failed(ENOMEM);
    }
    for (size_t s = 0; s < slot_count_; ++s) free_[s] = slot_count_ - 1 - s;  // slot 0 first
    free_count_ = slot_count_;
    if ((epoll_ = epoll_create1(EPOLL_CLOEXEC)) < 0) return r.call_failed("epoll_create1", errno);
    if (!run_.stop_fd) return 0;
    // A regular file cannot be watched (EPERM) and is always readable anyway.
    if (!watch_fd(epoll_, *run_.stop_fd, EPOLLIN, kStopKey)) {
        r.error() << "stop_fd " << *run_.stop_fd << " cannot be watched: " << error_text(errno) << "\n";
        return r.failed(EINVAL);
    }
    watching_stop_ = true;
    pollfd stop{*run_.stop_fd, POLLIN, 0};
    if (poll(&stop, 1, 0) > 0) stop_all();  // already asked: nothing starts
    return 0;
}

// A job may end as soon as it is watched (a child the system reaped, or one
// looked at without a pidfd), so no start is the last one until nothing runs
// and nothing is left to start.
void Batch::run() {
    for (;;) {
        if (retry_pidfds_) retry_pidfds();
        start_more();
        if (running_ == 0 && (stopping_ || next_ == n_)) break;
        if (running_ > 0) wait_once();
    }
    cancel_rest();
}

// The pidfds of a burst of starts are opened after it: every descriptor the
// caller holds is copied into each new child and closed again at its exec,
// so a thousand starts holding a pidfd each would cost the kernel half a
// million closes. An unreaped child keeps its pid, so the wait loses nothing.
void Batch::start_more() {
    size_t fresh = 0;
    while (!stopping_ && !waiting_for_room_ && pidfd_later_ == 0 && next_ < n_ && free_count_ > 0) {
        size_t s = free_[free_count_ - 1];
        Start got = start(next_, slots_[s]);
        if (got == Start::later) {
            waiting_for_room_ = true;
            break;
        }
        size_t index = next_++;
        if (got == Start::started) {
            --free_count_;
            ++running_;
            fresh_[fresh++] = s;
        } else {
            ended(index, true);
        }
    }
    for (size_t k = 0; k < fresh; ++k) watch(slots_[fresh_[k]]);
    nap_if_unwatched();
}

void Batch::watch(Slot& slot) {
    Job& j = *slot.job;
    if (!j.done()) {
        int err = open_pidfd(j);
        j.adopt(j.pid);
        if (short_of_fds(err)) {
            slot.pidfd_later = j.no_nap = true;  // another job's end wakes the loop and frees a descriptor
            ++pidfd_later_;
        }
        j.maybe_ended = j.pidfd < 0;  // epoll reports a pidfd that is readable already
        j.poll_set = epoll_;
        size_t s = static_cast<size_t>(&slot - slots_.get());
        j.input_key = key(s, Ready::input);
        j.err_key = key(s, Ready::err);
        j.sink_key = key(s, Ready::sink);
        j.err_in_set = j.err_fd >= 0;
        bool all = watch_fd(epoll_, j.pidfd, EPOLLIN | EPOLLONESHOT, key(s, Ready::child)) &&
                   watch_fd(epoll_, j.in_fd, EPOLLOUT, key(s, Ready::input)) &&
                   watch_fd(epoll_, j.out_fd, EPOLLIN, key(s, Ready::out)) &&
                   watch_fd(epoll_, j.err_fd, EPOLLIN, key(s, Ready::err)) &&
                   (!j.cgroup.made() || watch_fd(epoll_, j.cgroup.events(), EPOLLPRI, key(s, Ready::cgroup)));
        slot.polled = !all;
    }
    advance(slot, monotonic_ns());
}

void Batch::retry_pidfds() {
    retry_pidfds_ = false;
    int64_t now = monotonic_ns();
    for (size_t s = 0; s < slot_count_ && pidfd_later_ > 0; ++s) {
        Slot& slot = slots_[s];
        if (!slot.pidfd_later) continue;
        Job& j = *slot.job;
        if (open_pidfd(j) == 0) {
            slot.pidfd_later = j.no_nap = false;
            --pidfd_later_;
            if (!watch_fd(epoll_, j.pidfd, EPOLLIN | EPOLLONESHOT, key(s, Ready::child))) slot.polled = true;
        }
        serve(j, Ready::child);  // it may have ended while nothing watched it
        advance(slot, now);
    }
    nap_if_unwatched();
}

// Only a pidfd or a pipe wakes the loop; without one, a look every 10 ms
// as where the kernel has no pidfd.
void Batch::nap_if_unwatched() {
    if (pidfd_later_ == 0 || pidfd_later_ < running_) return;
    int64_t now = monotonic_ns();
    for (size_t s = 0; s < slot_count_; ++s) {
        Slot& slot = slots_[s];
        if (!slot.pidfd_later || !slot.job->no_nap) continue;
        slot.job->no_nap = false;
        set_due(slot, std::min(slot.due, now + kNap));
    }
}

// Started as a waiting launch starts its child; only the wait is ours. With
// jobs running, a start that finds no descriptor (EMFILE) or process (EAGAIN:
// RLIMIT_NPROC, a pids limit) free says nothing and is tried again once one
// of them has ended.
Batch::Start Batch::start(size_t index, Slot& slot) {
    const SYS_job_spec& entry = jobs_[index];
    OptionsCall call(kName, entry.options, nth_result(results_, index), running_ > 0);
    call.in_batch();
    if (filters_) call.filter_err(filters_[index]);
    Reporter& r = call.reporter();
    int rc = call.begin();
    if (rc == 0 && call.options().no_wait) {
        r.error() << "no_wait is refused in a batch, which waits for every job itself\n";
        rc = r.failed(EINVAL);
    } else if (rc == 0 && (entry.text != nullptr) == (entry.argv != nullptr)) {
        r.error() << (entry.text ? "a job has a text and a word list: give one of them\n"
                                : "a job has neither a text nor a word list\n");
        rc = r.failed(EINVAL);
    } else if (rc == 0) {
        slot.job.emplace();
        rc = start_entry(call, entry, *slot.job);
    }
    if (rc != 0) {
        int err = errno;
        slot.job.reset();
        if ((err == EMFILE || err == EAGAIN) && running_ > 0) return Start::later;
        call.release_message();
        return Start::failed;
    }
    Job& j = *slot.job;
    slot.index = index;
    slot.outcome = call.outcome();
    slot.polled = false;
    if (call.options().timeout_ms > 0) j.deadline = monotonic_ns() + int64_t{call.options().timeout_ms} * kMs;
    return Start::started;
}

void Batch::wait_once() {
    int64_t now = monotonic_ns();
    int64_t wait_ns = -1;
    if (heap_size_ > 0) wait_ns = std::max<int64_t>(slots_[heap_[0]].due - now, 0);
    if (int64_t scan_at = scan_.due(now); scan_at != INT64_MAX)
        wait_ns = wait_ns < 0 ? scan_at - now : std::min(wait_ns, scan_at - now);
    epoll_event events[kEvents];
    int got = wait_events(epoll_, events, wait_ns);
    if (got < 0 && errno != EINTR) {
        // ENOMEM and the like: nap, then look at every job as if all were ready.
        timespec nap{0, static_cast<long>(wait_ns < 0 ? kNap : std::min(wait_ns, kNap))};
        nanosleep(&nap, nullptr);
        now = monotonic_ns();
        for (size_t s = 0; s < slot_count_; ++s) {
            if (!slots_[s].job) continue;
            for (Ready what : {Ready::child, Ready::input, Ready::out, Ready::err, Ready::sink}) serve(*slots_[s].job, what);
            advance(slots_[s], now);
        }
        return scan_some();
    }
    now = monotonic_ns();
    for (int e = 0; e < got; ++e) {
        uint64_t data = events[e].data.u64;
        if (data == kStopKey) {
            stop_all();
            continue;
        }
        Slot& slot = slots_[data >> 3];
        if (!slot.job) continue;  // ended by an earlier event of this round
        serve(*slot.job, static_cast<Ready>(data & 7));
        advance(slot, now);
    }
    while (heap_size_ > 0 && slots_[heap_[0]].due <= now) {
        Slot& slot = slots_[heap_[0]];
        Job& j = *slot.job;
        if (j.pidfd < 0 || slot.polled) serve(j, Ready::child);
        if (slot.polled)
            for (Ready what : {Ready::input, Ready::out, Ready::err, Ready::sink}) serve(j, what);
        advance(slot, now);
    }
    scan_some();
}

void Batch::scan_some() {
    if (!scan_.work(monotonic_ns(), kScanSlice)) return;
    int64_t now = monotonic_ns();
    for (size_t s = 0; s < slot_count_; ++s)
        if (slots_[s].job && ending_group(*slots_[s].job)) advance(slots_[s], now);
}

void Batch::advance(Slot& slot, int64_t now) {
    Job& j = *slot.job;
    if (!j.done()) act(j, now, scan_);
    if (j.done()) return finish(slot);
    int64_t due = next_clock(j, now);
    if (slot.polled) due = std::min(due, now + kNap);
    set_due(slot, std::max(due, now + 1));  // whatever act left due stays so: never a spin on it
}

void Batch::finish(Slot& slot) {
    Job& j = *slot.job;
    size_t index = slot.index;
    SYS_spawn_result* result = slot.outcome.result;
    store_outcome(kName, slot.outcome, j);
    if (result && result->size >= SYS_SPAWN_RESULT_SIZE_1_4) result->done = 1;
    if (j.stopped && j.error == 0) {
        Reporter quiet(kName, result, true);
        quiet.report() << kName << ": the job was ended early: the batch was stopped\n";
        quiet.failed(ECANCELED);
    }
    bool failed = !j.stopped && job_failed(j);
    if (slot.pidfd_later) --pidfd_later_;
    slot.pidfd_later = false;
    retry_pidfds_ = pidfd_later_ > 0;
    set_due(slot, INT64_MAX);
    slot.job.reset();
    free_[free_count_++] = static_cast<size_t>(&slot - slots_.get());
    --running_;
    waiting_for_room_ = false;
    ended(index, failed);
}

void Batch::ended(size_t index, bool failed) {
    if (failed && run_.fail_fast) stop_all();
    if (run_.on_end && run_.on_end(index, nth_result(results_, index), run_.arg) != 0) stop_all();
}

void Batch::stop_all() {
    if (watching_stop_) epoll_ctl(epoll_, EPOLL_CTL_DEL, *run_.stop_fd, nullptr);
    watching_stop_ = false;
    if (stopping_) return;
    stopping_ = true;
    for (size_t s = 0; s < slot_count_; ++s) {
        Slot& slot = slots_[s];
        if (!slot.job) continue;
        Job& j = *slot.job;
        stop(j, j.kill_after > 0 ? j.kill_after : kStopGrace);
        if (!j.done()) set_due(slot, std::min(slot.due, next_clock(j, monotonic_ns())));
    }
}

// Each job never started says so in its own result, and nothing on stderr;
// on_end hears of each, in their order, after the last running job's end.
void Batch::cancel_rest() {
    for (; next_ < n_; ++next_) {
        OptionsCall call(kName, jobs_[next_].options, nth_result(results_, next_), true);
        call.in_batch();
        if (call.begin() != 0) {
            call.release_message();
        } else {
            Reporter quiet(kName, call.outcome().result, true);
            quiet.report() << kName << ": the job was not started: the batch was stopped\n";
            quiet.failed(ECANCELED);
        }
        ended(next_, false);
    }
}

void Batch::set_due(Slot& slot, int64_t due) {
    size_t s = static_cast<size_t>(&slot - slots_.get());
    bool in_heap = slot.due != INT64_MAX;
    slot.due = due;
    if (!in_heap && due == INT64_MAX) return;
    if (!in_heap) {
        slot.heap_at = heap_size_;
        heap_[heap_size_++] = s;
    } else if (due == INT64_MAX) {
        size_t at = slot.heap_at;
        slot.due = INT64_MIN;  // to the top, then off
        sift(at);
        heap_swap(0, --heap_size_);
        slot.due = INT64_MAX;
        if (heap_size_ > 0) sift(0);
        return;
    }
    sift(slot.heap_at);
}

void Batch::heap_swap(size_t a, size_t b) {
    std::swap(heap_[a], heap_[b]);
    slots_[heap_[a]].heap_at = a;
    slots_[heap_[b]].heap_at = b;
}

// Up while smaller than its parent, else down while larger than a child.
void Batch::sift(size_t at) {
    auto due = [this](size_t i) { return slots_[heap_[i]].due; };
    while (at > 0 && due(at) < due((at - 1) / 2)) {
        heap_swap(at, (at - 1) / 2);
        at = (at - 1) / 2;
    }
    for (;;) {
        size_t least = at, l = 2 * at + 1, r = l + 1;
        if (l < heap_size_ && due(l) < due(least)) least = l;
        if (r < heap_size_ && due(r) < due(least)) least = r;
        if (least == at) return;
        heap_swap(at, least);
        at = least;
    }
}

}  // namespace sysspawn_detail
