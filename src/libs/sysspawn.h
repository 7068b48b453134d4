// SPDX-License-Identifier: MIT
// sysspawn: start programs from one line of command text.
//
// Every function is safe to call without set-up. The launchers, the
// substitution and the remote getters may be called from any number of
// threads at once; beside each function stands what such a caller must still
// arrange. For every function: the environment is not changed (setenv,
// putenv, unsetenv) while another thread's call reads it. A per-launch call
// reads the caller's environ (PATH, and the base of env_set and env_unset)
// only in its child before the exec, so a setenv meanwhile may fail that
// start, with a message, but never faults the caller; the SUB[NAME]
// references of its text are read in the caller.
#ifndef SYSSPAWN_H
#define SYSSPAWN_H

// Without this a C caller learns only at link time, from the C++ names.
#ifndef __cplusplus
#error "sysspawn.h declares C++ functions: compile the caller as C++"
#else

#include "sysspawn_version.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#if defined(SYSSPAWN_BUILDING)
#define SYSSPAWN_API __attribute__((visibility("default")))
#else
#define SYSSPAWN_API
#endif

// Returns a malloc'd copy of `command` with every SUB[NAME] replaced by the
// value of environment variable NAME ("UNDEFINED" when unset); free() it.
// Null, with no message, for an unclosed reference or past the bounds
// (65,536 replacements, 4 MiB of text). A heap that cannot grow the working
// text throws std::bad_alloc to the caller; only a failed final block prints
// "ZELK: Out of memory" and exits the process with status 1.
SYSSPAWN_API char* SYS_cmd_line_subs(const char* command);

// Cuts `command` into at most 300 words in a process-wide buffer and fills
// `args` (301 slots) with pointers to them and a null. The words stay valid
// until the next call of this function; the launchers do not touch them.
// Returns 0, or -1 after a message on stderr when the text exceeds 1,024
// characters or 300 words. Threads: callers serialise their calls of it.
SYSSPAWN_API int SYS_build_spawn_args(const char* command, char** args);

// Substitutes, splits and starts `command_in` from PATH, with stdout and
// stderr in `logfile` (truncated, mode 0600) unless it is null, and waits for
// that program. Returns 0 and stores its exit status or signal number in
// `*return_status` (if not null); -1 after a message on stderr on failure.
// Threads: after SYS_no_zombies the wait fails, with -1, once this program
// has ended, whatever other children of the process still run.
SYSSPAWN_API int SYS_spawn_process(const char* command_in, const char* logfile, int* return_status);

// Like SYS_spawn_process but returns 0 as soon as the program has started.
// Without a log file, the child reads fd 0 from pipe_in[0] and writes fd 1 to
// pipe_out[1] when those pairs are given; the caller's descriptors are not
// changed. -1 after a message on stderr on failure. Threads: make pipes with
// pipe2(fds, O_CLOEXEC), or every child any thread starts meanwhile holds them.
SYSSPAWN_API int SYS_spawn_process_non_block(const char* command_in, char* logfile, int* pipe_in,
                                             int* pipe_out);

// Makes the system reap ended children (SIGCHLD: default handler with
// SA_NOCLDWAIT). Returns 0, or -1 with no message if sigaction refuses.
// Threads: the setting is process-wide and holds for every thread's children.
SYSSPAWN_API int SYS_no_zombies();

// The remote shell command: $ZELK_REMOTE_SHELL if set (even empty), else
// "rsh". The text is owned by the environment or the library; do not free it.
SYSSPAWN_API const char* SYS_get_rmt_sh_cmd();

// The remote copy command: $ZELK_REMOTE_COPY if set (even empty), else "rcp".
// The text is owned by the environment or the library; do not free it.
SYSSPAWN_API const char* SYS_get_rmt_cp_cmd();

// Added in 1.1.0, after the original seven functions.

// SYS_spawn_process_non_block that also stores the child's pid in `*pid` (if
// not null) on success, so that the caller can waitpid() for exactly this
// child; on failure `*pid` is left unchanged. Messages name
// "SYS_spawn_process_non_block_pid".
SYSSPAWN_API int SYS_spawn_process_non_block_pid(const char* command_in, const char* logfile, int* pipe_in,
                                                 int* pipe_out, pid_t* pid);

// Added in 1.2.0: per-launch control for callers that run many jobs at once.
//
// Both structs start with their own size, so that a later version can add
// fields. Accepted sizes: 1.2.0's (88 and 552 bytes), whose callers get the
// defaults for the fields added since and have only their own fields written,
// and this version's; a larger one only when every byte past the fields known
// here is zero. Anything else is refused (-1, EINVAL). Every field's zero is
// the plain behaviour, so `SYS_spawn_options o;` is ready to use. Reserved
// members fill what would be padding, so no later field can hide there; they
// must stay zero (in a 1.2.0-sized struct they were padding and are not read).

// One resource limit for the child (RLIMIT_NOFILE and the rest of
// <sys/resource.h>); RLIM_INFINITY for no limit. Refused before anything
// starts (EINVAL): a resource outside 0 to RLIM_NLIMITS - 1, a soft above
// the hard limit (RLIM_INFINITY is the largest), a nonzero reserved_4.
struct SYS_rlimit {
    int resource = 0;
    int reserved_4 = 0;  // must be zero
    uint64_t soft = 0;   // soft and hard as the kernel's struct rlimit64
    uint64_t hard = 0;
};

struct SYS_spawn_options {
    size_t size = sizeof(SYS_spawn_options);
    const char* logfile = nullptr;  // stdout, and stderr unless pipe_err or capture_err, into this file (truncated, 0600)
    int* pipe_in = nullptr;         // child's fd 0 from pipe_in[0]
    int* pipe_out = nullptr;        // child's fd 1 into pipe_out[1]; not together with logfile
    int* pipe_err = nullptr;        // child's fd 2 into pipe_err[1]
    int null_stdin = 0;             // nonzero: fd 0 from /dev/null (not together with pipe_in)
    int reserved_44 = 0;            // must be zero
    const char* workdir = nullptr;  // the child's working directory; null: the caller's
    int close_other_fds = 0;        // nonzero: the child keeps only descriptors 0, 1 and 2
    int new_process_group = 0;      // nonzero: the child leads a process group of its own
    int inherit_signals = 0;        // nonzero: the child keeps the caller's signal mask and ignored signals
    int no_wait = 0;                // nonzero: return once started (result->pid); the caller waits
    int timeout_ms = 0;             // the deadline (SIGTERM and SIGCONT), from the start; 0: none; with no_wait see below
    int kill_after_ms = 0;          // the grace: SIGKILL to what is left of the child or group this much later; 0: at once; alone in a batch: a stop's grace
    int quiet = 0;                  // nonzero: write no message to stderr (result->message has it)
    int reserved_84 = 0;            // must be zero
    // Added in 1.3.0.
    // The child's environment: env (or the caller's) less env_unset, then
    // env_set, whatever the fields' order; refused (EINVAL): an env_set entry
    // without '=' or with an empty name, an empty env_unset name or one with
    // '='. With any of the three, the program is looked up on the child's PATH
    // (unset there: /bin:/usr/bin; an entry too long to join with the name is
    // passed over), named in a failed start's message; SUB[NAME]
    // still reads the caller's environment. The lists are null-terminated and only
    // read during the call.
    const char* const* env = nullptr;        // the child's whole environment (NAME=VALUE, taken as given); null: the caller's
    const char* const* env_set = nullptr;    // NAME=VALUE entries added to it, replacing a same name; the last wins
    const char* const* env_unset = nullptr;  // names removed from it (before env_set applies)
    const void* input = nullptr;             // bytes written to the child's fd 0 by the waiting call, then closed
    size_t input_size = 0;                   // (0 with input: end of file at once)
    const char* stdin_file = nullptr;        // fd 0 from this file, opened by the caller (a directory: EISDIR)
    int capture_out = 0;                     // nonzero: the child's fd 1 is read into result->out while it runs
    int capture_err = 0;                     // nonzero: the child's fd 2 is read into result->err while it runs
    int merge_err = 0;                       // with capture_out: fd 2 into the same capture, in order
    int end_group_on_exit = 0;               // with new_process_group: when the program ends, SIGTERM (and SIGCONT) to
                                             // what is left of its group, SIGKILL kill_after_ms later, all before the reap
    size_t capture_limit = 0;                // bytes kept per captured stream (head and tail halves); 0: 1 MiB; reads never shrink with it
    int drain_ms = 0;                        // after the program (and group) ended, read captures this long at most; 0: 2,000;
                                             // -1: not at all; then what the pipes hold (FIONREAD) is kept
    int reserved_164 = 0;                    // must be zero
    // Added in 1.4.0. From a caller of this size, no_wait takes timeout_ms,
    // kill_after_ms and end_group_on_exit too: they are kept in the result
    // (deadline_ns and the fields after it) and acted on only inside
    // SYS_wait_any (or a batch), never while the caller is elsewhere;
    // SYS_wait_process ignores them and counts its own timeout from its call.
    // Both need a result of this version's size; an earlier caller's struct
    // keeps 1.3.0's refusals.
    int want_pidfd = 0;    // no_wait: result->pidfd is the child's pidfd (close-on-exec, the caller's to close)
    int reserved_172 = 0;  // must be zero
    // Added in 1.6.0: a job that ends whole, and limits of its own.
    // With `cgroup`, the job runs in a new cgroup v2 folder that the library
    // makes ("sysspawn-PID-START-SEQ", under cgroup_parent or the caller's own
    // cgroup) and removes before the call returns: the deadline's signals and
    // end_group_on_exit reach every process in it, setsid ones included, and the
    // SIGKILL is cgroup.kill. A cgroup that cannot be made or joined is refused
    // before anything starts, naming the folder. memory_max, pids_max and
    // cpu_max need a parent that enables those controllers and holds no process
    // itself (cgroup v2's rule), so not the caller's own cgroup.
    // With `end_with_caller`, the job is told to the caller's watcher, a
    // process of the library's (sysspawn/sysspawn-watch beside the library,
    // one per caller process, started at its first such launch: nobody's
    // child here, in a session of its own). The child tells it of itself before
    // its execve, so from its first instruction on, a caller that dies (SIGKILL
    // included), exits or execs has it ended: the leader alone (SIGKILL by
    // pidfd), its whole group with new_process_group, its cgroup with `cgroup`.
    // A waiting launch, SYS_wait_any and a batch have the watcher forget a job
    // before its reap; a no_wait job left unwaited ends when the caller ends,
    // even by a plain return from main. Limits: without new_process_group or
    // a cgroup only the leader is ended, not the processes it started; without
    // a cgroup a process that leaves the job's group (setsid) escapes; a copy the caller fork()s
    // without an exec keeps the caller's end open until it ends or execs (it
    // gets a watcher of its own for its own jobs). A launch whose watcher cannot
    // be started, or that cannot be told to it, is refused before its program
    // runs. Needs pidfds (Linux 5.3). With no_wait, a result of this size.
    int cgroup = 0;                       // nonzero: the job gets a cgroup of its own
    int end_with_caller = 0;              // nonzero: the job ends whole when the caller's process dies (SIGKILL too)
    const char* cgroup_parent = nullptr;  // the folder to make the job's cgroup in; null: the caller's own cgroup
    // The child sets each of rlimits[0..rlimit_count) in this order after its
    // streams, working directory and group, before its execve; one it may not
    // set (EPERM: a hard limit raised without privilege, or RLIMIT_NOFILE past
    // fs.nr_open) fails the start: "prlimit64 error=1 (...)". Read only during the call.
    const SYS_rlimit* rlimits = nullptr;  // null with a nonzero rlimit_count is refused (EINVAL)
    size_t rlimit_count = 0;
    int64_t memory_max = 0;          // cgroup: memory.max in bytes; 0: not set
    int64_t pids_max = 0;            // cgroup: pids.max; 0: not set
    const char* cpu_max = nullptr;   // cgroup: cpu.max, "QUOTA PERIOD" or "max PERIOD" in microseconds; null: not set
};


struct SYS_spawn_result {
    size_t size = sizeof(SYS_spawn_result);
    pid_t pid = 0;
    int exited = 0;          // 1: exited, with exit_status; 0: ended by term_signal
    int exit_status = 0;
    int term_signal = 0;
    int core_dumped = 0;
    int timed_out = 0;       // 1: the deadline passed and the launch ended the child (its group)
    int error = 0;           // on -1: the errno of the step that failed (EINVAL for a text that cannot be substituted or split)
    char message[512] = {};  // on -1: the message, one or more lines, naming the program word where there is one
    union {
        // Added in 1.6.0 (reserved_548 before): 1 when `pidfd` is one SYS_wait_any or
        // SYS_wait_ended opened and keeps between calls; the library closes it at done and sets
        // pidfd to -1. A job dropped from the list before done: close(pidfd) is the caller's.
        int library_pidfd = 0;
        int reserved_548;
    };
    // Added in 1.3.0. The buffers are malloc'd and NUL-terminated: release
    // them with SYS_spawn_result_release (or free() each).
    char* out = nullptr;         // capture_out: what the child wrote on fd 1 (and fd 2 with merge_err)
    size_t out_size = 0;         // bytes in `out`
    size_t out_total = 0;        // bytes the child wrote in all; more than out_size when cut
    char* err = nullptr;         // capture_err: what the child wrote on fd 2
    size_t err_size = 0;
    size_t err_total = 0;
    size_t input_written = 0;    // bytes of `input` the child took: written, less what the pipe still held when it closed fd 0 or ended
    int out_truncated = 0;       // 1: out holds the first capture_limit/2 and the last capture_limit - capture_limit/2 bytes
    int err_truncated = 0;
    int pipes_abandoned = 0;     // 1: after the program ended, something still held a capture pipe past drain_ms
    union {
        // Added in 1.6.0 (reserved_620 before), written only into a result of this version's
        // size: 1 out, 2 err, 3 both: the heap refused to grow that capture, so it holds only
        // the head read until then and no tail; its total still counts every byte, it is marked
        // truncated, and result->message says so (the call still returns 0 with the status).
        int capture_starved = 0;
        int reserved_620;
    };
    // Added in 1.4.0.
    int pidfd = -1;           // want_pidfd: the child's pidfd; -1: none (pidfd_error says why)
    int pidfd_error = 0;      // the errno of a pidfd asked for and not had (ENOSYS: the kernel has none)
    int64_t deadline_ns = 0;  // no_wait with timeout_ms: when the deadline falls, CLOCK_MONOTONIC ns; 0: none
    int kill_after_ms = 0;    // no_wait: the grace after the deadline's SIGTERM
    int leads_group = 0;      // 1: the child leads its own group: deadline signals go to the group
    int done = 0;             // 1: reaped by SYS_wait_any or SYS_run_jobs; the status fields are final
    int signals_sent = 0;     // the library's, across SYS_wait_any calls: 0 none, 1 SIGTERM+SIGCONT, 2 SIGKILL or none owed
    int64_t kill_at_ns = 0;   // the library's: when SIGKILL falls due, CLOCK_MONOTONIC ns; -1: its group is seen empty
    int end_group = 0;        // no_wait with end_group_on_exit: what is left of the group is ended when it ends
    union {
        // Added in 1.5.0 (reserved_668 before): 1 when a remote launch got no status back from the
        // remote side, so the remote shell itself failed (cannot connect, host key, authentication)
        // or the remote side was killed; the status fields are then the local remote shell's.
        int remote_shell_failed = 0;
        int reserved_668;
    };
    // Added in 1.6.0: what the job cost, for every job waited for (a waiting
    // launch, SYS_run_jobs, SYS_wait_any, SYS_wait_process, the remote
    // functions; a timed-out job too), written only into a result of this
    // version's size or more. A no_wait launch stores the start, which
    // SYS_wait_any counts the wall time from; SYS_wait_process knows no start:
    // it leaves both start fields 0 and counts wall_ns from its own call.
    // The rusage is the kernel's for the reaped child (and the children it
    // waited for). Its peak RSS counts the memory the child had before its
    // execve, which is the caller's (the child starts in the caller's memory,
    // as after a fork): it is about the caller's own peak so far or more
    // (VmHWM, memory freed since included; the kernel's counts are close, not
    // exact), so a 512 MiB caller's /bin/true reports some 540 MB.
    int64_t start_monotonic_ns = 0;  // when the child started, CLOCK_MONOTONIC ns
    int64_t start_realtime_ns = 0;   // the same moment, CLOCK_REALTIME ns
    int64_t wall_ns = 0;             // from the start until it was reaped
    int64_t user_ns = 0;             // user CPU time of the reaped child
    int64_t system_ns = 0;           // system CPU time of the reaped child
    int64_t peak_rss = 0;            // bytes: the child's peak resident set (see above)
    // With a cgroup: the whole job, every process in it (waited for or not).
    int64_t cgroup_user_ns = 0;      // cpu.stat user_usec, in ns
    int64_t cgroup_system_ns = 0;    // cpu.stat system_usec, in ns
    int64_t memory_peak = 0;         // memory.peak in bytes, where the memory controller is on; else 0
    int64_t pids_peak = 0;           // pids.peak, where the pids controller is on; else 0
    int oom_killed = 0;              // 1: the OOM killer ended a process of the job (memory.events)
    int signals_partial = 0;         // 1: the cgroup did not freeze in time: signals went to the processes listed then
    int cgroup_fd = -1;              // the library's: a no_wait job's cgroup folder, for SYS_wait_any
    int watched = 0;                 // the library's: a no_wait job told to the caller's watcher (end_with_caller)
};

// The sizes of the earlier releases' structs, which their callers pass.
constexpr size_t SYS_SPAWN_OPTIONS_SIZE_1_2 = 88;
constexpr size_t SYS_SPAWN_RESULT_SIZE_1_2 = 552;
constexpr size_t SYS_SPAWN_OPTIONS_SIZE_1_3 = 168;
constexpr size_t SYS_SPAWN_RESULT_SIZE_1_3 = 624;
constexpr size_t SYS_SPAWN_OPTIONS_SIZE_1_4 = 176;  // 1.4.0 and 1.5.0
constexpr size_t SYS_SPAWN_RESULT_SIZE_1_4 = 672;

// Substitutes and splits `command_in` as SYS_spawn_process does (same limits)
// and starts it with `options` (null: all defaults). Returns 0 once the
// program ended and was waited for, a timed-out one included, or with
// `no_wait` once it started; -1 with errno, result->error and result->message
// set, and the message on stderr unless `quiet`. `result` may be null.
// The wait is one poll over the child's pidfd, its capture and input pipes and
// the deadline: no thread, no signal handler. Writing `input`, it blocks
// SIGPIPE in the calling thread, takes back a SIGPIPE its writes raised
// (unless one was pending before) and restores the mask, so the caller's mask
// and pending signals are as before the call.
// Threads: nothing to arrange; the wait is for this child alone. With `env`
// given, only the text's SUB[NAME] references read the environment.
SYSSPAWN_API int SYS_spawn_process_opts(const char* command_in, const SYS_spawn_options* options,
                                        SYS_spawn_result* result);

// As SYS_spawn_process_opts, for a null-terminated word list taken as it is:
// no substitution, no splitting, no quote rules, no length or word limits but
// the system's own. argv[0] is the program, looked up on PATH.
// Threads: nothing to arrange. With `env` given the call reads no
// environment, so another thread may setenv meanwhile.
SYSSPAWN_API int SYS_spawn_argv_opts(const char* const* argv, const SYS_spawn_options* options,
                                     SYS_spawn_result* result);

// Waits for child `pid` (from a no_wait launch) with the same deadline rules:
// at `timeout_ms` (0: none, whatever the launch kept), counted from this call,
// SIGTERM and SIGCONT to its group when it leads one, else to it alone, then
// SIGKILL to what is left `kill_after_ms` later, before the reap. Returns 0
// with how it ended in `*result` (may be null, and is cleared first: a pidfd
// in it stays open, the caller's to keep elsewhere); -1 after a message on
// stderr, errno and result->error set.
// Threads: any thread may wait for any child, one waiter per child.
SYSSPAWN_API int SYS_wait_process(pid_t pid, int timeout_ms, int kill_after_ms, SYS_spawn_result* result);

// Added in 1.3.0. Frees the capture buffers of `result` and sets them to
// null; safe on a result that holds none, or a null result.
SYSSPAWN_API void SYS_spawn_result_release(SYS_spawn_result* result);

// Added in 1.4.0: many jobs from one thread.

// Waits until one of the listed children (results of no_wait launches, not yet done) ends, or
// timeout_ms passes (-1: no limit; 0: look once). Sends each listed job's deadline signals when
// they fall due (SIGTERM and SIGCONT at deadline_ns, SIGKILL kill_after_ms later; to the group
// where leads_group), across calls. Returns 0 with *ended set to the index of a job that ended
// (reaped, its result filled as a waiting launch fills it, done = 1), 1 when timeout_ms passed
// first, -1 with errno (EINVAL: a bad argument, after a message on stderr; ECHILD: no listed
// job is running). One job per call: others that ended meanwhile wait, unreaped, for the next.
// A poll cut short by a signal handler is polled again (SYS_wait_ended returns instead).
// A job the system reaped (SIGCHLD ignored, SYS_no_zombies) ends with error ECHILD and no
// status; without a pidfd its end is looked for every 10 ms, as its message then says.
// Cost: one poll over the listed jobs per call, plus the work for the jobs that ended or whose
// clocks fell due. A result without a pidfd gets one of the library's at its first call
// (library_pidfd = 1), kept open in the result until done, when the library closes it and sets
// pidfd to -1: a listed job holds one descriptor (RLIMIT_NOFILE; past it, the job is looked at
// as without pidfds). A job dropped from the list before done: the caller closes its pidfd
// where library_pidfd is 1, or passes the result to SYS_wait_process, which closes it. A
// want_pidfd pidfd is used and never closed. Only the listed children are waited for or
// signalled: no thread, no SIGCHLD handler.
// Threads: a job is listed in one call at a time; list each child once.
SYSSPAWN_API int SYS_wait_any(SYS_spawn_result* const* jobs, size_t n, int timeout_ms, size_t* ended);

// Added in 1.6.0. Waits as SYS_wait_any until at least one listed job is done or timeout_ms
// passes, then reaps every listed job that is done, up to max_ended, the lowest indexes first:
// their indexes go into ended[0..*n_ended), ascending; others wait for the next call. Returns 0
// (*n_ended >= 1), 1 when timeout_ms passed first, -1 with errno: EINVAL (a bad argument, a
// message on stderr), ECHILD (no listed job is running), EINTR (a signal handler ran during the
// wait, with or without SA_RESTART, and no job is done yet; the deadlines hold). A signal that
// came before the wait began is not seen, as with poll(2). Pidfds and cost as SYS_wait_any's.
// Threads: as SYS_wait_any.
SYSSPAWN_API int SYS_wait_ended(SYS_spawn_result* const* jobs, size_t n, int timeout_ms, size_t* ended,
                                size_t max_ended, size_t* n_ended);

struct SYS_job_spec {
    const char* text = nullptr;                  // a command text (substituted and split), or
    const char* const* argv = nullptr;           // a word list; exactly one of the two
    const SYS_spawn_options* options = nullptr;  // null: the defaults; no_wait is refused here
};

struct SYS_run_options {
    size_t size = sizeof(SYS_run_options);
    size_t max_running = 0;  // jobs at once; 0: the number of processors online
    int fail_fast = 0;       // nonzero: after the first failed job, start no more and end the running ones
    int reserved_20 = 0;     // must be zero
    // Called on the calling thread for every job: as each ends, in the order they end, then
    // those a stop kept from starting; a nonzero return stops the batch as fail_fast does.
    int (*on_end)(size_t index, const SYS_spawn_result* result, void* arg) = nullptr;
    void* arg = nullptr;
    // A descriptor that, once readable, stops the batch as fail_fast does: a
    // self-pipe a signal handler writes to, a signalfd, an eventfd. Null: none.
    const int* stop_fd = nullptr;
};

// Runs jobs[0..n) from the calling thread, at most max_running at once, each with its own
// options; results[i] (each with its size set by the caller) belongs to jobs[i]. Returns 0
// once every job has ended, failed to start or was not started (error ECANCELED after a stop);
// -1 with errno only for a bad batch (null arrays, bad run options, a stop_fd epoll cannot
// watch: EINVAL; ENOMEM), its message on stderr unless every job's options ask for quiet.
// A stop ends each running job as a deadline does (SIGTERM and SIGCONT, SIGKILL kill_after_ms
// later, 2 s where that is 0; kill_after_ms alone is accepted here as that grace) and gives it
// error ECANCELED beside its status. A start that finds no descriptor (EMFILE) or process
// (EAGAIN), or a pidfd_open without a descriptor, waits for a running job to end; a start out
// of memory fails that job with ENOMEM. on_end hears of every job: as each ends, then those a
// stop kept from starting, in their order. Messages as the launchers'.
// Threads: nothing to arrange; on_end runs on the calling thread and must not throw.
SYSSPAWN_API int SYS_run_jobs(const SYS_job_spec* jobs, size_t n, const SYS_run_options* run,
                              SYS_spawn_result* results);

// Added in 1.5.0: commands on other hosts through the remote shell.
//
// The remote shell's words are SYS_get_rmt_sh_cmd() split by the library's
// rules (at most 300 words, 1,024 characters), then `host`, then one command
// text in which every word of `argv` is single-quoted for a POSIX shell, so
// the remote program receives exactly `argv`: any bytes 1 to 255, empty words
// and newlines included. The remote login shell must be a POSIX shell (sh,
// dash, bash, ksh, zsh); under csh or tcsh a newline or `!` in a word breaks.
// Where the remote shell's first word is named ssh, `-T` follows its words,
// and before it `-o ConnectTimeout=N` where `ssh WORDS -G host` shows none (a
// user's setting stays): N is 30, or $ZELK_REMOTE_CONNECT_TIMEOUT's whole
// seconds (0 to 86400; 0: none added; other text: EINVAL).
// The command runs under a small remote sh wrapper, in the process group that
// sshd makes for the command's session. The library holds the remote shell's
// stdin open until the job ends and sends on it a marker line first (in no
// command line or environment), then the job's input in frames; the wrapper
// ends the group (SIGTERM and SIGCONT, SIGKILL kill_after_ms later) at that
// channel's end of file, so a deadline, a killed local side or a dead caller
// (the local remote shell of a waiting launch has PR_SET_PDEATHSIG) ends the
// remote job with or without a shared connection; once the program ended it
// ends what is left of the group too. It reports the remote status in one
// marker line on its stderr, from a descriptor the program does not inherit,
// which the library removes. A program of the same user that reads the
// wrapper's memory or writes to its descriptors through /proc can forge it.
// The remote status is as the remote sh gives it: a remote death by signal S
// reads as exit status 128 + S. Without that line (a killed wrapper too) the
// result has remote_shell_failed = 1 and the local remote shell's status.
// Options: workdir becomes a remote `CDPATH= cd -- DIR` (a relative DIR as
// ./DIR, so `-` is a folder's name; "" refused with ENOENT, as locally), env_unset a remote
// `unset`, env_set remote exports (a name the login shell holds readonly, as
// bash's EUID: -1, EINVAL, pid 0, found remotely), `env` a remote `env -i` with its entries
// (the remote /bin/sh that runs the program adds PWD)
// (names must be shell names: letters, digits, `_`, not a digit first;
// else EINVAL). stdin is /dev/null unless input, stdin_file or pipe_in is
// given. close_other_fds, new_process_group and inherit_signals apply to the
// local remote-shell process. The remote stderr, less the marker line, goes
// on as it arrives (err with capture_err, counted by capture_limit; else
// pipe_err[1], the log file or fd 2, whole; a pipe or socket there is
// written only as far as it takes bytes at once, never made non-blocking:
// while 64 KiB wait for it the remote program waits, as on a full pipe, and
// the deadline and a batch's other jobs go on; what it has not taken once
// drain_ms is over is dropped and sets pipes_abandoned); with a log file (no pipe_err or
// capture_err) or merge_err the remote program runs with 2>&1, so one
// channel keeps the order it wrote. no_wait is refused.
// Refused with EINVAL: a null, empty or `-`-led host, one holding white
// space or a bracket that does not enclose its address (`[::1]` and `u@[::1]`
// go to the remote shell as `::1`, `u@::1`); with E2BIG: a command text past
// 131,071 bytes (the remote `sh -c`).

// Runs argv on `host` through the remote shell of SYS_get_rmt_sh_cmd(), every
// word quoted for the remote POSIX shell. Options and result as for
// SYS_spawn_argv_opts, messages naming "SYS_spawn_remote_opts".
// Threads: as SYS_spawn_argv_opts; the call reads ZELK_REMOTE_SHELL and
// ZELK_REMOTE_CONNECT_TIMEOUT.
SYSSPAWN_API int SYS_spawn_remote_opts(const char* host, const char* const* argv, const SYS_spawn_options* options,
                                       SYS_spawn_result* result);

// Copies `local_path` to `remote_path` on `host` (or back) through the copy
// command of SYS_get_rmt_cp_cmd() split as above: its words, then the source,
// then the target. A remote name beginning with `~` or `-` is passed as
// `./NAME`; it is then quoted for the remote shell (rcp: no word named scp),
// every byte but `/` backslash-escaped for scp with -O after its first word
// named scp (so scp's own check refuses a file sent under another name; a
// newline is refused, EINVAL), or, for scp without -O (its SFTP mode), the
// name fetched has `*`, `?`, `[` and `\` backslash-escaped and the name written
// to goes as it is. A relative local name holding `:` or beginning with `-` is
// passed as `./NAME`. An empty remote name means the remote home folder. A
// host holding `:` (IPv6) goes as `[ADDR]:NAME`; `[ADDR]` is accepted, and
// unbracketed for the remote shell of SYS_spawn_remote_opts; a copy's host
// holding `/` is refused (EINVAL). Options and result as for
// SYS_spawn_argv_opts (workdir, env and the copy's stdin are local here);
// host names refused as above. Threads: the call reads ZELK_REMOTE_COPY.
SYSSPAWN_API int SYS_copy_to_host(const char* host, const char* local_path, const char* remote_path,
                                  const SYS_spawn_options* options, SYS_spawn_result* result);
SYSSPAWN_API int SYS_copy_from_host(const char* host, const char* remote_path, const char* local_path,
                                    const SYS_spawn_options* options, SYS_spawn_result* result);

struct SYS_hosts_report {
    size_t size = sizeof(SYS_hosts_report);
    int worst_status = 0;       // 0 when every host succeeded; else the highest failed host's status (see below)
    int reserved_12 = 0;        // must be zero
    size_t failed_count = 0;    // hosts whose job failed, could not start, or whose remote shell failed
    size_t* failed = nullptr;   // caller's array of n_hosts entries, or null: failed hosts' indexes, in order
};

// The same argv on every host, as SYS_spawn_remote_opts runs it on one, through
// the batch runner of SYS_run_jobs: `run` (null: defaults) and `results` (one
// per host, each with its size set) as there, except that max_running 0 means
// 32 hosts at once (since 1.6.0; the processors before); each host has the options'
// deadline. `report` (may be null) gets the failed hosts in index order and the
// highest of their statuses as sysrun gives one program's: 127 could not
// start, 124 timed out, 255 remote shell failed, else the remote status (128 +
// S for a local death by signal S). Returns 0 once
// every host ended; -1 with errno (EINVAL) for a bad host, argv or batch, with
// no host started. Threads: as SYS_run_jobs.
SYSSPAWN_API int SYS_run_on_hosts(const char* const* hosts, size_t n_hosts, const char* const* argv,
                                  const SYS_spawn_options* options, const SYS_run_options* run,
                                  SYS_spawn_result* results, SYS_hosts_report* report);

#endif  // __cplusplus

#endif
