#include "spawn_common.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "split_words.h"
#include "sysspawn.h"

extern char** environ;

namespace sysspawn_detail {
namespace {

// Owns one file-actions object: destroyed on every return once initialised.
class FileActions {
public:
    FileActions() = default;
    ~FileActions() {
        if (live_) posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    int init() {
        int err = posix_spawn_file_actions_init(&actions_);
        live_ = err == 0;
        return err;
    }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool live_ = false;
};

// A close-on-exec copy of a descriptor, made in the caller and closed again
// before the launch returns.
class TempFd {
public:
    TempFd() = default;
    ~TempFd() {
        if (fd_ >= 0) close(fd_);
    }
    TempFd(const TempFd&) = delete;
    TempFd& operator=(const TempFd&) = delete;

    int dup_above_stdio(int fd) {
        fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        return fd_;
    }

private:
    int fd_ = -1;
};

// One shared offset for both streams: interleaved writes append, never overwrite.
int add_logfile(const char* procName, posix_spawn_file_actions_t* action, const char* logfile) {
    int err = posix_spawn_file_actions_addopen(action, 1, logfile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err != 0) {
        std::fprintf(stderr, "%s: ERROR: posix_spawn_file_actions_addopen for STDOUT(1) error=%d\n", procName, err);
        return -1;
    }
    err = posix_spawn_file_actions_adddup2(action, 1, 2);
    if (err != 0) {
        std::fprintf(stderr, "%s: ERROR: posix_spawn_file_actions_adddup2 for STDERR(2) error=%d\n", procName, err);
        return -1;
    }
    return 0;
}

int add_dup2(const char* procName, posix_spawn_file_actions_t* action, int fd, int target) {
    int err = posix_spawn_file_actions_adddup2(action, fd, target);
    if (err != 0) std::fprintf(stderr, "%s: ERROR: posix_spawn_file_actions_adddup2 error=%d\n", procName, err);
    return err == 0 ? 0 : -1;
}

int add_close(const char* procName, posix_spawn_file_actions_t* action, int fd) {
    int err = posix_spawn_file_actions_addclose(action, fd);
    if (err != 0) std::fprintf(stderr, "%s: ERROR: posix_spawn_file_actions_addclose error=%d\n", procName, err);
    return err == 0 ? 0 : -1;
}

// The child gets pipe_in[0] as fd 0 and pipe_out[1] as fd 1 and holds neither
// other end, even when the caller's closed standard streams gave the pipe ends
// the numbers 0 to 2.
int add_pipes(const char* procName, posix_spawn_file_actions_t* action, const int* pipe_in, const int* pipe_out,
              TempFd& saved_out) {
    // A descriptor that an earlier dup2 replaces in the child is not closed
    // there: closing it would undo that dup2.
    auto replaced = [&](int fd) { return (fd == 0 && pipe_in) || (fd == 1 && pipe_out); };
    if (pipe_in) {
        if (add_dup2(procName, action, pipe_in[0], 0) != 0) return -1;
        if (!replaced(pipe_in[1]) && add_close(procName, action, pipe_in[1]) != 0) return -1;
    }
    if (pipe_out) {
        int out_w = pipe_out[1];
        // The dup2 onto fd 0 above would clobber it before it is used.
        if (out_w == 0 && pipe_in) {
            out_w = saved_out.dup_above_stdio(out_w);
            if (out_w < 0) {
                std::fprintf(stderr, "%s: ERROR: fcntl F_DUPFD_CLOEXEC error=%d\n", procName, errno);
                return -1;
            }
        }
        if (add_dup2(procName, action, out_w, 1) != 0) return -1;
        if (!replaced(pipe_out[0]) && add_close(procName, action, pipe_out[0]) != 0) return -1;
    }
    return 0;
}

// Short enough to split and free of references: substitution would copy it unchanged.
bool is_plain(const char* command_in) {
    return strnlen(command_in, kMaxLength + 1) <= size_t{kMaxLength} && !std::strstr(command_in, "SUB[");
}

}  // namespace

int launch(const char* procName, const char* command_in, const Redirect& redirect, pid_t* pid) {
    // The substituted command belongs to us until the words are split out of it.
    // A text without a marker is its own substitution: no copy to make.
    std::unique_ptr<char, decltype(&std::free)> command(nullptr, &std::free);
    const char* words = command_in;
    if (!is_plain(command_in)) {
        command.reset(SYS_cmd_line_subs(command_in));
        if (!command) {
            std::fprintf(stderr, "%s ERROR: Failed to substitute for environment variables in command line:\n%s\n",
                         procName, command_in);
            return -1;
        }
        words = command.get();
    }

    FileActions action;
    if (int err = action.init(); err != 0) {
        std::fprintf(stderr, "%s: ERROR: posix_spawn_file_actions_init error=%d\n", procName, err);
        return -1;
    }
    TempFd saved_out;
    int rc = redirect.logfile ? add_logfile(procName, action.get(), redirect.logfile)
                              : add_pipes(procName, action.get(), redirect.pipe_in, redirect.pipe_out, saved_out);
    if (rc != 0) return -1;

    SplitBuffer own;  // this call's words: launches from other threads share nothing with it
    if (SplitResult result = split_words(words, own.text, own.args); result != SplitResult::ok) {
        flockfile(stderr);  // the splitter's lines and ours as one block
        report_split_failure(result, words);
        std::fprintf(stderr, "\nFAILED to build spawn args for command: %s\n", words);
        funlockfile(stderr);
        return -1;
    }
    command.reset();  // the words now live in our own buffer

    pid_t child;
    if (int err = posix_spawnp(&child, own.args[0], action.get(), nullptr, own.args, environ); err != 0) {
        std::fprintf(stderr, "\nWARNING: child EXEC failed\n%s: posix_spawnp error=%d\n", procName, err);
        return -1;
    }
    if (pid) *pid = child;
    return 0;
}

}  // namespace sysspawn_detail
