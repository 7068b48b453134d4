// SPDX-License-Identifier: MIT
#include "spawn_options.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "child_env.h"
#include "child_start.h"
#include "job_streams.h"
#include "remote_launch.h"
#include "struct_size.h"
#include "substitute.h"
#include "wait_child.h"
#include "watcher.h"

#include <cstddef>

namespace sysspawn_detail {
namespace {

// No implicit padding: a later field can never sit in bytes an older library skips.
static_assert(offsetof(SYS_spawn_options, reserved_44) == 44 && offsetof(SYS_spawn_options, workdir) == 48);
static_assert(offsetof(SYS_spawn_options, reserved_84) + sizeof(int) == SYS_SPAWN_OPTIONS_SIZE_1_2);
static_assert(offsetof(SYS_spawn_options, reserved_164) + sizeof(int) == SYS_SPAWN_OPTIONS_SIZE_1_3);
static_assert(offsetof(SYS_spawn_options, reserved_172) + sizeof(int) == SYS_SPAWN_OPTIONS_SIZE_1_4);
static_assert(offsetof(SYS_spawn_options, cpu_max) + sizeof(char*) == sizeof(SYS_spawn_options) &&
              sizeof(SYS_spawn_options) == 232);
static_assert(offsetof(SYS_spawn_result, reserved_548) + sizeof(int) == SYS_SPAWN_RESULT_SIZE_1_2);
static_assert(offsetof(SYS_spawn_result, reserved_620) + sizeof(int) == SYS_SPAWN_RESULT_SIZE_1_3);
static_assert(offsetof(SYS_spawn_result, reserved_668) + sizeof(int) == SYS_SPAWN_RESULT_SIZE_1_4);
static_assert(offsetof(SYS_spawn_result, watched) + sizeof(int) == sizeof(SYS_spawn_result) &&
              sizeof(SYS_spawn_result) == 768);
static_assert(sizeof(SYS_rlimit) == 24);
// The child hands &soft to prlimit64 as the kernel's struct rlimit64.
static_assert(offsetof(SYS_rlimit, hard) == offsetof(SYS_rlimit, soft) + sizeof(uint64_t));
static_assert(offsetof(SYS_run_options, reserved_20) + sizeof(int) == 24 && sizeof(SYS_run_options) == 48);

// The sizes a struct may have: this version's, and each earlier release's.
struct Sizes {
    size_t now, v1_2, v1_3, v1_4;
    bool older(size_t size) const { return size == v1_2 || size == v1_3 || size == v1_4; }
};
constexpr Sizes kOptionsSizes{sizeof(SYS_spawn_options), SYS_SPAWN_OPTIONS_SIZE_1_2, SYS_SPAWN_OPTIONS_SIZE_1_3,
                              SYS_SPAWN_OPTIONS_SIZE_1_4};
constexpr Sizes kResultSizes{sizeof(SYS_spawn_result), SYS_SPAWN_RESULT_SIZE_1_2, SYS_SPAWN_RESULT_SIZE_1_3,
                             SYS_SPAWN_RESULT_SIZE_1_4};

// A newer caller's struct is accepted only if it asks nothing we do not know;
// an earlier release's caller gets the defaults for the rest.
bool size_is_acceptable(const void* object, size_t size, const Sizes& sizes) {
    if (sizes.older(size)) return true;
    if (size < sizes.now) return false;
    return newer_bytes_zero(object, sizes.now, size);
}

// What is wrong with a struct's size, or null.
const char* size_problem(const void* object, size_t size, const Sizes& sizes) {
    if (!sizes.older(size) && size < sizes.now) return "is smaller than this version's struct";
    return size_is_acceptable(object, size, sizes) ? nullptr : "covers nonzero fields this version does not know";
}

bool quiet_of(const SYS_spawn_options* options) {
    return options && options->size >= SYS_SPAWN_OPTIONS_SIZE_1_2 && options->quiet;
}

SYS_spawn_result* usable(SYS_spawn_result* result) {
    return result && size_is_acceptable(result, result->size, kResultSizes) ? result : nullptr;
}

// The log is opened here, not in the child, so that a missing folder is told
// apart from a missing program, /dev/stdout works, and a FIFO without a reader
// fails at once (ENXIO) instead of blocking the launch.
int open_log(Reporter& r, const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        int err = errno;
        r.error() << "cannot open log file '" << path << "': " << error_text(err) << "\n";
        return r.failed(err);
    }
    // The child's writes block as usual.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (fd > 2) return fd;
    // Caller's closed standard streams gave it a number the placements replace.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    close(fd);
    return high >= 0 ? high : r.call_failed("fcntl F_DUPFD_CLOEXEC", err);
}

class LogFd {
public:
    ~LogFd() {
        if (fd >= 0) close(fd);
    }
    int fd = -1;
};

// What a waiting launch asked of its child's streams that the caller's
// struct must allow; null when nothing is wrong.
const char* stream_conflict(const SYS_spawn_options& o, const SYS_spawn_result* result, bool v1_4) {
    const bool capture = o.capture_out || o.capture_err;
    const struct {
        bool wrong;
        const char* why;
    } rules[] = {
        {o.input && o.stdin_file, "input and stdin_file cannot be used together"},
        {o.input && o.pipe_in, "input and pipe_in cannot be used together"},
        {o.input && o.null_stdin, "input and null_stdin cannot be used together"},
        {o.stdin_file && o.pipe_in, "stdin_file and pipe_in cannot be used together"},
        {o.stdin_file && o.null_stdin, "stdin_file and null_stdin cannot be used together"},
        {!o.input && o.input_size, "input_size goes with input, which is null"},
        {o.input && o.no_wait, "input goes with a waiting launch, not with no_wait"},
        {o.capture_out && o.logfile, "capture_out and logfile cannot be used together"},
        {o.capture_out && o.pipe_out, "capture_out and pipe_out cannot be used together"},
        {o.capture_err && o.pipe_err, "capture_err and pipe_err cannot be used together"},
        {o.merge_err && !o.capture_out, "merge_err goes with capture_out"},
        {o.merge_err && o.capture_err, "merge_err and capture_err cannot be used together"},
        {capture && o.no_wait, "capture_out and capture_err go with a waiting launch, not with no_wait"},
        {capture && (!result || result->size < SYS_SPAWN_RESULT_SIZE_1_3),
         "capture_out and capture_err need a result of this version's size, or the output is lost"},
        {o.end_group_on_exit && !o.new_process_group && !o.cgroup, "end_group_on_exit goes with new_process_group"},
        {o.end_group_on_exit && o.no_wait && !v1_4, "end_group_on_exit goes with a waiting launch, not with no_wait"},
        {o.drain_ms < -1, "drain_ms cannot be below -1"},
    };
    for (const auto& rule : rules)
        if (rule.wrong) return rule.why;
    return nullptr;
}

// Refusals that 1.2.0 did not make: only for a caller whose struct has 1.3.0's size or more.
const char* new_conflict(const SYS_spawn_options& o, const SYS_spawn_result* result, bool in_batch) {
    if (o.kill_after_ms && !o.timeout_ms && !o.end_group_on_exit && !in_batch)
        return "kill_after_ms goes with timeout_ms or end_group_on_exit";
    if (o.no_wait && !result) return "no_wait needs a result: the pid would be lost";
    if (o.want_pidfd && !o.no_wait) return "want_pidfd goes with no_wait: a waiting launch has closed the pidfd by its return";
    const bool kept = o.want_pidfd || (o.no_wait && (o.timeout_ms || o.end_group_on_exit));
    if (kept && result->size < SYS_SPAWN_RESULT_SIZE_1_4)
        return "want_pidfd, and no_wait with timeout_ms or end_group_on_exit, need a result of this version's size";
    if (o.no_wait && (o.cgroup || o.end_with_caller) && result->size < sizeof(SYS_spawn_result))
        return "no_wait with cgroup or end_with_caller needs a result of this version's size";
    if (!o.cgroup && (o.cgroup_parent || o.memory_max || o.pids_max || o.cpu_max))
        return "cgroup_parent, memory_max, pids_max and cpu_max go with cgroup";
    if (o.memory_max < 0 || o.pids_max < 0) return "memory_max and pids_max cannot be negative";
    return nullptr;
}

// The child's limits are judged here, so a refusal names the entry instead
// of leaving an errno from prlimit64 in the child. 0, or -1 after the message.
int check_rlimits(Reporter& r, const SYS_spawn_options& o) {
    if (!o.rlimits && o.rlimit_count > 0) {
        r.error() << "rlimits is null but rlimit_count is not zero\n";
        return r.failed(EINVAL);
    }
    for (size_t i = 0; i < o.rlimit_count; ++i) {
        const SYS_rlimit& limit = o.rlimits[i];
        const int at = static_cast<int>(i);
        if (limit.resource < 0 || limit.resource >= RLIM_NLIMITS) {
            r.error() << "rlimits[" << at << "].resource " << limit.resource
                      << " is not a resource: it must be from 0 to " << RLIM_NLIMITS - 1 << "\n";
            return r.failed(EINVAL);
        }
        if (limit.reserved_4 != 0) {
            r.error() << "rlimits[" << at << "].reserved_4 must be zero\n";
            return r.failed(EINVAL);
        }
        if (limit.soft > limit.hard) {
            r.error() << "rlimits[" << at << "].soft is above its hard limit\n";
            return r.failed(EINVAL);
        }
    }
    return 0;
}

// The pid may be another process's by now: a child that someone else reaped
// (SIGCHLD ignored, SYS_no_zombies, a waitpid(-1) elsewhere) frees it at once.
// So the pidfd counts only if, once open, the pid is still our unreaped child.
int open_child_pidfd(pid_t pid, int* error) {
    int fd = -1;
    errno = ENOSYS;
#ifdef SYS_pidfd_open
    fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec, always
#endif
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    siginfo_t info{};
    int rc;
    while ((rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
    }
    if (rc < 0) {
        *error = errno;
        close(fd);
        return -1;
    }
    return fd;
}

// What SYS_wait_any needs of a no_wait child, in a result of this version's size.
void store_no_wait(SYS_spawn_result* result, const SYS_spawn_options& o, pid_t pid, int pidfd) {
    if (!result || result->size < SYS_SPAWN_RESULT_SIZE_1_4) {
        if (pidfd >= 0) close(pidfd);
        return;
    }
    if (o.timeout_ms > 0) result->deadline_ns = monotonic_ns() + int64_t{o.timeout_ms} * 1000000;
    result->kill_after_ms = o.kill_after_ms;
    result->leads_group = o.new_process_group ? 1 : 0;
    result->end_group = o.end_group_on_exit ? 1 : 0;
    // A pidfd from the start names this child, whoever reaps it.
    if (pidfd >= 0) result->pidfd = pidfd;
    else if (o.want_pidfd) result->pidfd = open_child_pidfd(pid, &result->pidfd_error);
}

int64_t realtime_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int64_t ns_of(const timeval& t) { return int64_t{t.tv_sec} * 1000000000 + int64_t{t.tv_usec} * 1000; }

// Only a result of this version's size has the fields.
void store_start(SYS_spawn_result* result, int64_t monotonic, int64_t realtime) {
    if (!result || result->size < sizeof(SYS_spawn_result)) return;
    result->start_monotonic_ns = monotonic;
    result->start_realtime_ns = realtime;
}

int64_t drain_ns(int drain_ms) {
    if (drain_ms < 0) return -1;
    return int64_t{drain_ms != 0 ? drain_ms : 2000} * 1000000;
}

// The fields past 1.2.0's, for a result whose size covers them.
void store_streams(SYS_spawn_result* result, Job& job) {
    if (!result || result->size < SYS_SPAWN_RESULT_SIZE_1_3) return;
    result->input_written = job.input_written;
    result->pipes_abandoned = job.pipes_abandoned ? 1 : 0;
}

void store_capture(SYS_spawn_result* result, Capture& capture, char** out, size_t* size, size_t* total,
                   int* truncated) {
    if (!result || result->size < SYS_SPAWN_RESULT_SIZE_1_3) return;
    *out = capture.release(size, total, truncated);
}

}  // namespace

void store_cost(SYS_spawn_result* result, const Job& job) {
    if (!result || result->size < sizeof(SYS_spawn_result)) return;
    result->wall_ns = job.started != 0 ? job.reaped_at - job.started : 0;
    result->user_ns = ns_of(job.usage.ru_utime);
    result->system_ns = ns_of(job.usage.ru_stime);
    result->peak_rss = int64_t{job.usage.ru_maxrss} * 1024;  // the kernel counts KiB
}

void store_ending(SYS_spawn_result* result, int w_status, bool timed_out) {
    if (!result) return;
    result->exited = WIFEXITED(w_status) ? 1 : 0;
    result->exit_status = WIFEXITED(w_status) ? WEXITSTATUS(w_status) : 0;
    result->term_signal = WIFSIGNALED(w_status) ? WTERMSIG(w_status) : 0;
    result->core_dumped = WIFSIGNALED(w_status) && WCOREDUMP(w_status) ? 1 : 0;
    result->timed_out = timed_out ? 1 : 0;
}

namespace {

// The end the wait saw, or the message of a wait that failed.
int record_end(Reporter& r, SYS_spawn_result* result, const Job& job) {
    if (job.error != 0) {
        r.report() << r.name() << ": ERROR: cannot wait for pid " << static_cast<int>(job.pid) << ": "
                   << error_text(job.error) << "\n";
        return r.failed(job.error);
    }
    store_ending(result, job.w_status, job.timed_out);
    store_cost(result, job);
    return 0;
}

// What the cgroup said of the whole job, for a result of this version's size.
void store_cgroup(SYS_spawn_result* res, const Job& job) {
    if (!res || res->size < sizeof(SYS_spawn_result)) return;
    const CgroupUsage& u = job.cgroup_usage;
    res->cgroup_user_ns = u.user_ns;
    res->cgroup_system_ns = u.system_ns;
    res->memory_peak = u.memory_peak;
    res->pids_peak = u.pids_peak;
    res->oom_killed = u.oom_killed ? 1 : 0;
    res->signals_partial = job.signals_partial ? 1 : 0;
}

// A capture the heap would not grow: not a failed call, but the caller must know what it lacks.
void store_starved(const char* name, SYS_spawn_result* res, const Job& job) {
    if (!res || res->size < sizeof(SYS_spawn_result)) return;
    res->capture_starved = (job.out.starved() ? 1 : 0) | (job.err.starved() ? 2 : 0);
    if (res->capture_starved == 0 || job.error != 0) return;
    Reporter quiet(name, res, true);
    quiet.report() << name << ": out of memory for the capture of "
                   << (res->capture_starved == 3 ? "stdout and stderr" : res->capture_starved == 1 ? "stdout" : "stderr")
                   << ": it holds the first bytes only, with no tail\n";
}

void store_kept(const char* name, const Outcome& o, Job& job) {
    SYS_spawn_result* res = o.result;
    store_cgroup(res, job);
    // Not a failed call, but what the caller must know of how the job ended.
    if (res && job.cgroup_usage.oom_killed && job.error == 0) {
        Reporter quiet(name, res, true);
        quiet.report() << name << ": the OOM killer ended a process of the job (oom_kill in memory.events)\n";
    }
    store_starved(name, res, job);
    if (o.capture_out) store_capture(res, job.out, &res->out, &res->out_size, &res->out_total, &res->out_truncated);
    if (o.capture_err) store_capture(res, job.err, &res->err, &res->err_size, &res->err_total, &res->err_truncated);
    store_streams(res, job);
}

}  // namespace

int store_outcome(const char* name, const Outcome& outcome, Job& job) {
    Reporter r(name, outcome.result, outcome.quiet);
    if (record_end(r, outcome.result, job) != 0) return -1;
    store_kept(name, outcome, job);
    return 0;
}

OptionsCall::OptionsCall(const char* name, const SYS_spawn_options* options, SYS_spawn_result* result, bool hold)
    : given_(options),
      given_result_(result),
      result_(usable(result)),
      held_(hold && result_),
      reporter_(name, usable(result), quiet_of(options) || held_) {}

Outcome OptionsCall::outcome() const {
    return Outcome{result_, quiet_of(given_), options_.capture_out != 0, options_.capture_err != 0};
}

void OptionsCall::release_message() {
    if (!held_ || quiet_of(given_)) return;
    Report block(true, nullptr, 0);  // one block, whole among other threads' messages
    block << result_->message;
}

int OptionsCall::begin() {
    Reporter& r = reporter_;
    const char* problem = nullptr;
    if (given_result_ && (problem = size_problem(given_result_, given_result_->size, kResultSizes))) {
        r.error() << "SYS_spawn_result.size " << problem << "\n";
        return r.failed(EINVAL);
    }
    // Only the fields the caller's size covers are ours to write.
    if (result_)
        std::memset(reinterpret_cast<char*>(result_) + sizeof result_->size, 0,
                    std::min(result_->size, sizeof(SYS_spawn_result)) - sizeof result_->size);
    // Zero is a descriptor: "no pidfd" must read as -1.
    if (result_ && result_->size >= SYS_SPAWN_RESULT_SIZE_1_4) result_->pidfd = -1;
    if (result_ && result_->size >= sizeof(SYS_spawn_result)) result_->cgroup_fd = -1;
    if (given_ && (problem = size_problem(given_, given_->size, kOptionsSizes))) {
        r.error() << "SYS_spawn_options.size " << problem << "\n";
        return r.failed(EINVAL);
    }
    if (given_) std::memcpy(&options_, given_, std::min(given_->size, sizeof options_));
    // Padding to a 1.2.0 caller, so whatever its stack held: not a setting.
    if (given_ && given_->size == SYS_SPAWN_OPTIONS_SIZE_1_2) options_.reserved_44 = options_.reserved_84 = 0;
    options_.size = sizeof options_;
    const SYS_spawn_options& o = options_;
    // Since 1.4.0 no_wait keeps a deadline and end_group_on_exit for SYS_wait_any;
    // an earlier release's caller keeps its refusals.
    const bool v1_4 = given_ && given_->size > SYS_SPAWN_OPTIONS_SIZE_1_3;
    const char* conflict = nullptr;
    if (o.reserved_44 || o.reserved_84 || o.reserved_164 || o.reserved_172) conflict = "the reserved fields must be zero";
    else if (o.logfile && o.pipe_out) conflict = "logfile and pipe_out cannot be used together";
    else if (o.null_stdin && o.pipe_in) conflict = "null_stdin and pipe_in cannot be used together";
    else if (o.timeout_ms < 0 || o.kill_after_ms < 0) conflict = "timeout_ms and kill_after_ms cannot be negative";
    else if (o.no_wait && !v1_4 && (o.timeout_ms || o.kill_after_ms))
        conflict = "timeout_ms and kill_after_ms go with a waiting launch, not with no_wait";
    else if ((conflict = stream_conflict(o, given_result_, v1_4))) {
    } else if (given_ && given_->size >= SYS_SPAWN_OPTIONS_SIZE_1_3) {
        conflict = new_conflict(o, given_result_, in_batch_);
    }
    if (conflict) {
        r.error() << conflict << "\n";
        return r.failed(EINVAL);
    }
    return check_rlimits(r, o);
}

int OptionsCall::start_job(Words& words, Job& job, bool into_batch) {
    Reporter& r = reporter_;
    const SYS_spawn_options& o = options_;
    if (words.ensure(r) != 0) return -1;  // a text that cannot be split truncates no log
    ChildEnv env;  // refused entries truncate no log either
    if (env.build(r, o.env, o.env_unset, o.env_set) != 0) return -1;
    // Judged before the log is opened, so a launch refused for it truncates
    // no log. One faccessat on the path that works; the full look when it
    // fails, and after a refused start for what it cannot see (an executable
    // file in place of a folder).
    if (o.workdir && faccessat(AT_FDCWD, o.workdir, X_OK, AT_EACCESS) != 0) {
        int access_err = errno;
        int why = workdir_problem(o.workdir);
        return report_workdir(r, o.workdir, why != 0 ? why : access_err);
    }
    // Before anything is opened: a launch that cannot be watched is refused whole.
    const int watch_socket = o.end_with_caller ? watcher_socket(r) : -1;
    if (o.end_with_caller && watch_socket < 0) return -1;
    JobStreams streams;  // opened before the log, so a missing stdin_file truncates no log
    if (streams.open(r, o) != 0) return -1;
    const RemoteLaunch* remote = remote_launch_of(given_);
    if (remote && streams.open_relay(r, remote->relay_file, remote->relay_pipe) != 0) return -1;
    if (o.cgroup && job.cgroup.make(r, CgroupRequest{o.cgroup_parent, o.memory_max, o.pids_max, o.cpu_max}) != 0)
        return -1;
    // Told before the start, so nothing of the cgroup can outlive a caller that dies meanwhile.
    if (o.cgroup && o.end_with_caller && job.cgroup.watch(r) != 0) return -1;
    LogFd log;
    if (o.logfile && (log.fd = open_log(r, o.logfile)) < 0) return -1;
    if (err_filter_) {
        if (int err = err_filter_->attach(job.out, job.err, log.fd); err != 0) return r.call_failed("fcntl F_DUPFD_CLOEXEC", err);
        job.err_filter = err_filter_;
    }

    Redirect redirect;
    redirect.log_fd = log.fd;
    redirect.pipe_in = o.pipe_in;
    redirect.pipe_out = o.pipe_out;
    redirect.pipe_err = o.pipe_err;
    redirect.null_stdin = o.null_stdin != 0;
    streams.place(redirect);
    ChildSetup setup;
    setup.workdir = o.workdir;
    setup.close_other_fds = o.close_other_fds != 0;
    setup.new_process_group = o.new_process_group != 0;
    setup.reset_signals = !o.inherit_signals;
    setup.env = env.given() ? &env : nullptr;
    setup.watch_socket = watch_socket;
    setup.cgroup_dir = job.cgroup.dir();
    setup.cgroup_path = job.cgroup.path();
    setup.rlimits = o.rlimits;
    setup.rlimit_count = o.rlimit_count;
    // A remote shell whose caller thread is gone leaves its connection closed, and so the remote job ended.
    setup.kill_on_parent_death = remote != nullptr;

    // The pidfd comes with the child where it is used at once: a batch opens
    // its own after a burst of starts, and a plain wait needs none.
    const bool plain_wait = !o.no_wait && o.timeout_ms <= 0 && !o.end_group_on_exit && !o.cgroup && !streams.any();
    const bool want_pidfd = o.no_wait ? o.want_pidfd != 0 : !into_batch && !plain_wait;
    pid_t pid;
    int pidfd = -1;
    // Both clocks at one moment, before the child exists: its wall time counts from here.
    const int64_t started = monotonic_ns(), started_real = realtime_ns();
    if (start_child(r, words, redirect, setup, &pid, want_pidfd ? &pidfd : nullptr) != 0) return -1;
    if (result_) result_->pid = pid;
    store_start(result_, started, started_real);
    job.started = started;
    if (o.no_wait) store_no_wait(result_, o, pid, pidfd);
    else job.pidfd = pidfd;
    if (o.no_wait && o.end_with_caller && result_) result_->watched = 1;
    job.watched = o.end_with_caller != 0 && !o.no_wait;
    if (o.no_wait && job.cgroup.made()) result_->cgroup_fd = job.cgroup.release_dir();  // SYS_wait_any's from here
    job.pid = pid;
    job.group = setup.new_process_group;
    job.end_group = o.end_group_on_exit != 0;
    job.kill_after = int64_t{o.kill_after_ms} * 1000000;
    job.drain = drain_ns(o.drain_ms);
    job.input = static_cast<const unsigned char*>(o.input);
    job.input_size = o.input_size;
    job.hold_input = remote != nullptr;
    job.out.set_limit(o.capture_limit);
    job.err.set_limit(o.capture_limit);
    streams.hand_over(job);
    return 0;
}

int OptionsCall::run(Words& words, Job* into) {
    if (into) return start_job(words, *into, true);
    Job job;
    if (start_job(words, job, false) != 0) return -1;
    if (options_.no_wait) return 0;
    if (finish(job.pid, options_.timeout_ms, job) != 0) return -1;
    store_kept(reporter_.name(), outcome(), job);
    return 0;
}

int OptionsCall::run_text(const char* command_in, Job* job) {
    Reporter& r = reporter_;
    if (!command_in) {
        r.error() << "the command text is null\n";
        return r.failed(EINVAL);
    }
    // The substituted text belongs to us until the launch has split it.
    char* text = nullptr;
    SubsResult subs = substitute(command_in, &text);
    std::unique_ptr<char, decltype(&std::free)> command(text, &std::free);
    if (subs == SubsResult::no_memory || subs == SubsResult::no_final_memory) {
        r.error() << "out of memory substituting for environment variables in the command text\n";
        return r.failed(ENOMEM);
    }
    if (!command) {
        r.report() << r.name() << " ERROR: Failed to substitute for environment variables in command line:\n"
                   << command_in << "\n";
        return r.failed(EINVAL);
    }
    SplitBuffer own;
    Words words(command.get(), own);
    return run(words, job);
}

int OptionsCall::run_argv(const char* const* argv, Job* job) {
    if (!argv || !argv[0]) {
        reporter_.error() << (argv ? "the word list is empty: argv[0] is null\n" : "argv is null\n");
        return reporter_.failed(EINVAL);
    }
    Words words(argv);
    return run(words, job);
}

int OptionsCall::wait(pid_t pid, int timeout_ms, int kill_after_ms, bool group) {
    Job job;
    job.group = group;
    job.watched = true;  // a job of ours is forgotten by the watcher before its reap; cheap without one
    job.kill_after = int64_t{kill_after_ms} * 1000000;
    job.started = monotonic_ns();  // the start is not known here: the wall time counts from this call
    return finish(pid, timeout_ms, job);
}

int OptionsCall::finish(pid_t pid, int timeout_ms, Job& job) {
    Reporter& r = reporter_;
    if (result_) result_->pid = pid;
    job.pid = pid;
    if (wait_child(pid, timeout_ms, job) != 0) job.error = errno;
    return record_end(r, result_, job);
}

}  // namespace sysspawn_detail
