// SPDX-License-Identifier: MIT
#include "spawn_options.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "child_env.h"
#include "wait_child.h"

#include <cstddef>

namespace sysspawn_detail {
namespace {

// No implicit padding: a later field can never sit in bytes an older library skips.
static_assert(offsetof(SYS_spawn_options, reserved_44) == 44 && offsetof(SYS_spawn_options, workdir) == 48);
static_assert(offsetof(SYS_spawn_options, reserved_84) + sizeof(int) == SYS_SPAWN_OPTIONS_SIZE_1_2);
static_assert(offsetof(SYS_spawn_options, reserved_164) + sizeof(int) == sizeof(SYS_spawn_options));
static_assert(offsetof(SYS_spawn_result, reserved_548) + sizeof(int) == SYS_SPAWN_RESULT_SIZE_1_2);
static_assert(offsetof(SYS_spawn_result, reserved_620) + sizeof(int) == sizeof(SYS_spawn_result));

// A newer caller's struct is accepted only if it asks nothing we do not know.
// 1.2.0's size is known too: such a caller gets the defaults for the rest.
bool size_is_acceptable(const void* object, size_t size, size_t known, size_t old_known) {
    if (size == old_known) return true;
    if (size < known) return false;
    const unsigned char* bytes = static_cast<const unsigned char*>(object);
    for (size_t i = known; i < size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// What is wrong with a struct's size, or null.
const char* size_problem(const void* object, size_t size, size_t known, size_t old_known) {
    if (size != old_known && size < known) return "is smaller than this version's struct";
    return size_is_acceptable(object, size, known, old_known) ? nullptr
                                                              : "covers nonzero fields this version does not know";
}

bool quiet_of(const SYS_spawn_options* options) {
    return options && options->size >= SYS_SPAWN_OPTIONS_SIZE_1_2 && options->quiet;
}

SYS_spawn_result* usable(SYS_spawn_result* result) {
    return result && size_is_acceptable(result, result->size, sizeof(SYS_spawn_result), SYS_SPAWN_RESULT_SIZE_1_2)
               ? result
               : nullptr;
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

void store_ending(SYS_spawn_result* result, int w_status, bool timed_out) {
    if (!result) return;
    result->exited = WIFEXITED(w_status) ? 1 : 0;
    result->exit_status = WIFEXITED(w_status) ? WEXITSTATUS(w_status) : 0;
    result->term_signal = WIFSIGNALED(w_status) ? WTERMSIG(w_status) : 0;
    result->core_dumped = WIFSIGNALED(w_status) && WCOREDUMP(w_status) ? 1 : 0;
    result->timed_out = timed_out ? 1 : 0;
}

}  // namespace

OptionsCall::OptionsCall(const char* name, const SYS_spawn_options* options, SYS_spawn_result* result)
    : given_(options),
      given_result_(result),
      result_(usable(result)),
      reporter_(name, usable(result), quiet_of(options)) {}

int OptionsCall::begin() {
    Reporter& r = reporter_;
    const char* problem = nullptr;
    if (given_result_ && (problem = size_problem(given_result_, given_result_->size, sizeof(SYS_spawn_result),
                                                 SYS_SPAWN_RESULT_SIZE_1_2))) {
        r.error() << "SYS_spawn_result.size " << problem << "\n";
        return r.failed(EINVAL);
    }
    // Only the fields the caller's size covers are ours to write.
    if (result_)
        std::memset(reinterpret_cast<char*>(result_) + sizeof result_->size, 0,
                    std::min(result_->size, sizeof(SYS_spawn_result)) - sizeof result_->size);
    if (given_ && (problem = size_problem(given_, given_->size, sizeof(SYS_spawn_options),
                                          SYS_SPAWN_OPTIONS_SIZE_1_2))) {
        r.error() << "SYS_spawn_options.size " << problem << "\n";
        return r.failed(EINVAL);
    }
    if (given_) std::memcpy(&options_, given_, std::min(given_->size, sizeof options_));
    // Padding to a 1.2.0 caller, so whatever its stack held: not a setting.
    if (given_ && given_->size == SYS_SPAWN_OPTIONS_SIZE_1_2) options_.reserved_44 = options_.reserved_84 = 0;
    options_.size = sizeof options_;
    const SYS_spawn_options& o = options_;
    const char* conflict = nullptr;
    if (o.reserved_44 || o.reserved_84 || o.reserved_164) conflict = "the reserved fields must be zero";
    else if (o.logfile && o.pipe_out) conflict = "logfile and pipe_out cannot be used together";
    else if (o.null_stdin && o.pipe_in) conflict = "null_stdin and pipe_in cannot be used together";
    else if (o.timeout_ms < 0 || o.kill_after_ms < 0) conflict = "timeout_ms and kill_after_ms cannot be negative";
    else if (o.no_wait && (o.timeout_ms || o.kill_after_ms))
        conflict = "timeout_ms and kill_after_ms go with a waiting launch, not with no_wait";
    if (conflict) {
        r.error() << conflict << "\n";
        return r.failed(EINVAL);
    }
    return 0;
}

int OptionsCall::run(Words& words) {
    Reporter& r = reporter_;
    const SYS_spawn_options& o = options_;
    if (words.ensure(r) != 0) return -1;  // a text that cannot be split truncates no log
    ChildEnv env;  // refused entries truncate no log either
    if (env.build(r, o.env, o.env_unset, o.env_set, words.argv()[0]) != 0) return -1;
    // Judged before the log is opened, so a launch refused for it truncates
    // no log. One faccessat on the path that works; the full look when it
    // fails, and after a refused start for what it cannot see (an executable
    // file in place of a folder).
    if (o.workdir && faccessat(AT_FDCWD, o.workdir, X_OK, AT_EACCESS) != 0) {
        int access_err = errno;
        int why = workdir_problem(o.workdir);
        return report_workdir(r, o.workdir, why != 0 ? why : access_err);
    }
    LogFd log;
    if (o.logfile && (log.fd = open_log(r, o.logfile)) < 0) return -1;

    Redirect redirect;
    redirect.log_fd = log.fd;
    redirect.pipe_in = o.pipe_in;
    redirect.pipe_out = o.pipe_out;
    redirect.pipe_err = o.pipe_err;
    redirect.null_stdin = o.null_stdin != 0;
    ChildSetup setup;
    setup.workdir = o.workdir;
    setup.close_other_fds = o.close_other_fds != 0;
    setup.new_process_group = o.new_process_group != 0;
    setup.reset_signals = !o.inherit_signals;
    setup.env = env.envp() ? &env : nullptr;

    pid_t pid;
    if (start(r, words, redirect, setup, &pid) != 0) return -1;
    if (result_) result_->pid = pid;
    if (o.no_wait) return 0;

    return wait(pid, o.timeout_ms, o.kill_after_ms, setup.new_process_group);
}

int OptionsCall::wait(pid_t pid, int timeout_ms, int kill_after_ms, bool group) {
    Reporter& r = reporter_;
    if (result_) result_->pid = pid;
    Ending ending;
    if (wait_child(pid, timeout_ms, kill_after_ms, group, &ending) != 0) {
        int err = errno;
        r.report() << r.name() << ": ERROR: cannot wait for pid " << static_cast<int>(pid) << ": " << error_text(err)
                   << "\n";
        return r.failed(err);
    }
    store_ending(result_, ending.w_status, ending.timed_out);
    return 0;
}

}  // namespace sysspawn_detail
