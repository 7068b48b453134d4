// SPDX-License-Identifier: MIT
// What the 1.2 functions share: their structs checked, the log file and the
// working directory checked in the caller, the launch, and the wait.
// Internal: not installed.
#ifndef SYSSPAWN_SPAWN_OPTIONS_H
#define SYSSPAWN_SPAWN_OPTIONS_H

#include "job.h"
#include "report.h"
#include "spawn_common.h"
#include "sysspawn.h"

namespace sysspawn_detail {

// Where a started job's end is stored once it is done, and how: what a
// waiting launch keeps of its OptionsCall while it waits.
struct Outcome {
    SYS_spawn_result* result = nullptr;  // usable, or null
    bool quiet = false;
    bool capture_out = false, capture_err = false;
};

// Stores how the done `job` ended, its captures and streams, as a waiting
// launch stores them. 0, or -1 after the message (the wait failed).
int store_outcome(const char* name, const Outcome& outcome, Job& job);

// A call's options and result, known good once begin() gave 0.
class OptionsCall {
public:
    // `hold`: a usable result keeps the message and stderr gets none until
    // release_message(), so a start that is tried again later says nothing.
    OptionsCall(const char* name, const SYS_spawn_options* options, SYS_spawn_result* result, bool hold = false);

    // Checks the structs' sizes and the settings that exclude each other and
    // clears the result. 0, or -1 after the message.
    int begin();
    // Before begin(): in a batch kill_after_ms alone is asked for, as its stop's grace.
    void in_batch() { in_batch_ = true; }
    // Before a run: the child's stderr pipe is read through `filter`, which outlives the job.
    void filter_err(StreamFilter* filter) { err_filter_ = filter; }
    Reporter& reporter() { return reporter_; }
    const SYS_spawn_options& options() const { return options_; }
    Outcome outcome() const;
    // Writes a held message to stderr, unless the options asked for quiet.
    void release_message();
    // Substitutes and splits `command_in` (or takes `argv` as it is) and runs
    // it: with `job` null as the options say, else only started, into *job,
    // whose deadline the caller sets. 0, or -1 after the message.
    int run_text(const char* command_in, Job* job);
    int run_argv(const char* const* argv, Job* job);
    // Waits for `pid` with the deadline rules of wait_child. 0, or -1 after the message.
    int wait(pid_t pid, int timeout_ms, int kill_after_ms, bool group);

private:
    // Opens the log, checks the working directory, starts `words` and waits
    // unless no_wait or `into` is given. 0, or -1 after the message.
    int run(Words& words, Job* into);
    // Starts `words` with the options' streams and settings into `job`, or
    // a batch's, which opens the pidfd itself. 0, or -1 after the message.
    int start_job(Words& words, Job& job, bool into_batch);
    // Waits for `pid` as `job` says and stores how it ended. 0, or -1 after the message.
    int finish(pid_t pid, int timeout_ms, Job& job);

    SYS_spawn_options options_;
    const SYS_spawn_options* given_;
    const SYS_spawn_result* given_result_;
    SYS_spawn_result* result_;  // null when not given or refused
    bool held_ = false;
    bool in_batch_ = false;
    StreamFilter* err_filter_ = nullptr;
    Reporter reporter_;
};

// How the child ended, as every wait stores it (a null result is left alone).
void store_ending(SYS_spawn_result* result, int w_status, bool timed_out);
// What the reaped `job` cost, into a result of this version's size (others,
// and a null one, are left alone).
void store_cost(SYS_spawn_result* result, const Job& job);

}  // namespace sysspawn_detail

#endif
