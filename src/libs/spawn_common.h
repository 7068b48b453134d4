// SPDX-License-Identifier: MIT
// What every launcher shares: the streams, the words, the 1.x start.
// Internal: not installed.
#ifndef SYSSPAWN_SPAWN_COMMON_H
#define SYSSPAWN_SPAWN_COMMON_H

#include <sys/types.h>

#include "report.h"
#include "split_words.h"

struct SYS_rlimit;

namespace sysspawn_detail {

class ChildEnv;

// What the child's standard streams are joined to. `logfile` is the 1.x form,
// opened by the child, and then the pipes are ignored; `log_fd` is a log the
// caller has opened already, for fd 1 unless `pipe_out`, fd 2 unless `pipe_err`.
struct Redirect {
    const char* logfile = nullptr;
    const int* pipe_in = nullptr;
    const int* pipe_out = nullptr;
    const int* pipe_err = nullptr;
    int log_fd = -1;
    int in_fd = -1;           // fd 0 from this descriptor, above 2 (a stdin_file the caller opened)
    bool null_stdin = false;
    bool err_to_out = false;  // fd 2 a copy of fd 1, after fd 1 is placed
};

// How a per-launch child starts beside its streams (child_start.h). All off:
// as the 1.x launchers' children do.
struct ChildSetup {
    const char* workdir = nullptr;
    bool close_other_fds = false;
    bool new_process_group = false;
    bool reset_signals = false;
    const ChildEnv* env = nullptr;  // an environment of its own, searched for PATH; null: the caller's
    int watch_socket = -1;          // the watcher's socket: the child tells it of itself first
    int cgroup_dir = -1;            // the cgroup v2 folder the child starts in; -1: the caller's
    const char* cgroup_path = nullptr;  // that folder's path, for messages
    const SYS_rlimit* rlimits = nullptr;  // set in this order, living while the start runs
    size_t rlimit_count = 0;
    bool kill_on_parent_death = false;  // SIGKILL once the starting thread ends (PR_SET_PDEATHSIG)
};

// The program's words: a caller's list as it is, or a text split on first use
// into the caller's buffer (the 1.x launchers split after placing the streams).
class Words {
public:
    explicit Words(const char* const* argv) : argv_(const_cast<char* const*>(argv)) {}
    Words(const char* text, SplitBuffer& buffer) : text_(text), buffer_(&buffer) {}

    // 0 once the words are there; -1 after the splitter's message and ours.
    int ensure(Reporter& reporter);
    char* const* argv() const { return argv_; }

private:
    const char* text_ = nullptr;
    SplitBuffer* buffer_ = nullptr;
    char* const* argv_ = nullptr;
};

// The 1.x launchers' start: places the streams and starts words.argv()[0]
// with posix_spawnp. Returns 0 and stores the child's pid in `*pid` (if not
// null), or -1 after the message, `*pid` untouched.
int start(Reporter& reporter, Words& words, const Redirect& redirect, pid_t* pid);

// Why the child could not change into `dir`: an errno, or 0 when nothing is wrong.
int workdir_problem(const char* dir);
// "cannot use working directory 'DIR': ..." and -1 with `why` recorded.
int report_workdir(Reporter& reporter, const char* dir, int why);

// The 1.x text launch: substitutes and splits `command_in` into storage of
// this call and starts it with the redirections and no other setting.
int launch(const char* procName, const char* command_in, const Redirect& redirect, pid_t* pid);

}  // namespace sysspawn_detail

#endif
