// SPDX-License-Identifier: MIT
#include "spawn_common.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "stream_placement.h"
#include "sysspawn.h"

// Turns a command text and a set of redirections into a running child through posix_spawnp. launch
// substitutes references in the text where needed and hands it to start, which records the stream
// placements as file actions, then has Words split the text, then spawns. The file actions take
// effect in the child, in the order they were added. Each step reports its own failure through the
// Reporter, so callers just return -1. The working directory checks stand apart from this path and
// serve launches that set one.
extern char** environ;

namespace sysspawn_detail {
namespace {

// Owns one posix_spawn object: destroyed on every return once initialised.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
public:
    SpawnObject() = default;
    ~SpawnObject() {
        if (live_) Destroy(&object_);
    }
    // A copy would destroy the same posix_spawn object twice.
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;

    int init() {
        int err = Init(&object_);
        // Only a successful init arms the destructor; an object whose init failed must not be
        // destroyed.
        live_ = err == 0;
        return err;
    }
    T* get() { return live_ ? &object_ : nullptr; }

private:
    T object_;
    bool live_ = false;
};

using FileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;

// One shared offset for both streams: interleaved writes append, never overwrite.
int add_logfile(Reporter& r, posix_spawn_file_actions_t* action, const char* logfile) {
    // This only records the open. It happens in the child, so a log that cannot be opened shows up
    // as an error from posix_spawnp, not here.
    int err = posix_spawn_file_actions_addopen(action, 1, logfile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err != 0) return r.call_failed("posix_spawn_file_actions_addopen for STDOUT(1)", err);
    err = posix_spawn_file_actions_adddup2(action, 1, 2);
    if (err != 0) return r.call_failed("posix_spawn_file_actions_adddup2 for STDERR(2)", err);
    return 0;
}

// The placements as posix_spawn file actions.
struct ActionSink {
    // Borrowed from the FileActions in start, which must outlive this sink.
    posix_spawn_file_actions_t* action;

    // The posix_spawn functions return the error number instead of setting errno, so err is what
    // gets reported.
    int dup2(Reporter& r, int fd, int target) {
        int err = posix_spawn_file_actions_adddup2(action, fd, target);
        return err == 0 ? 0 : r.call_failed("posix_spawn_file_actions_adddup2", err);
    }
    int close(Reporter& r, int fd) {
        int err = posix_spawn_file_actions_addclose(action, fd);
        return err == 0 ? 0 : r.call_failed("posix_spawn_file_actions_addclose", err);
    }
    int open_null(Reporter& r, int target) {
        int err = posix_spawn_file_actions_addopen(action, target, "/dev/null", O_RDONLY, 0);
        return err == 0 ? 0 : r.call_failed("posix_spawn_file_actions_addopen for STDIN(0)", err);
    }
};

int add_redirects(Reporter& r, posix_spawn_file_actions_t* action, const Redirect& redirect, TempFd saved[2]) {
    // A logfile settles fd 1 and fd 2 and ends the matter: the other members of the redirect are
    // not looked at.
    if (redirect.logfile) return add_logfile(r, action, redirect.logfile);
    ActionSink sink{action};
    return place_streams(r, sink, redirect, saved);
}

int report_spawn_failure(Reporter& r, int err) {
    r.report() << "\nWARNING: child EXEC failed\n" << r.name() << ": posix_spawnp error=" << err << "\n";
    return r.failed(err);
}

// Short enough to split and free of references: substitution would copy it unchanged.
bool is_plain(const char* command_in) {
    // The length is tested first and strnlen stops one past the limit, so an overlong text is not
    // scanned to its end and counts as not plain.
    return strnlen(command_in, kMaxLength + 1) <= size_t{kMaxLength} && !std::strstr(command_in, "SUB[");
}

}  // namespace

int workdir_problem(const char* dir) {
    struct stat st;
    if (stat(dir, &st) != 0) return errno;
    // Without this test a regular file with execute permission would pass the access check below.
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // AT_EACCESS asks with the effective ids, which are the ones a change of directory is judged
    // by; plain access would use the real ids.
    return faccessat(AT_FDCWD, dir, X_OK, AT_EACCESS) != 0 ? errno : 0;
}

int report_workdir(Reporter& r, const char* dir, int why) {
    r.error() << "cannot use working directory '" << dir << "': " << error_text(why) << "\n";
    return r.failed(why);
}

int Words::ensure(Reporter& r) {
    // Either the caller gave a ready list or an earlier call has split the text. Only the program
    // word for later messages is left to set.
    if (argv_) {
        r.set_program(argv_[0]);
        return 0;
    }
    if (SplitResult result = split_words(text_, buffer_->text, buffer_->args); result != SplitResult::ok) {
        Report report = r.report();  // the splitter's lines and ours as one block
        report_split_failure(report, result, text_);
        report << "\nFAILED to build spawn args for command: " << text_ << "\n";
        return r.failed(EINVAL);
    }
    // Set only after a successful split, and pointing into the caller's buffer, which must
    // therefore last as long as argv() is used.
    argv_ = buffer_->args;
    r.set_program(argv_[0]);
    return 0;
}

int start(Reporter& r, Words& words, const Redirect& redirect, pid_t* pid) {
    FileActions action;
    if (int err = action.init(); err != 0) return r.call_failed("posix_spawn_file_actions_init", err);
    // Held in this frame, not in add_redirects, because the recorded actions name descriptors by
    // number and those must still be open when posix_spawnp runs.
    TempFd saved[2];
    if (add_redirects(r, action.get(), redirect, saved) != 0) return -1;
    if (words.ensure(r) != 0) return -1;
    // A local first, so that a failed start leaves the caller's pid as it was.
    pid_t child;
    char* const* argv = words.argv();
    // The null attributes leave process group and signal mask as the caller has them. The program
    // is looked up along PATH if its name holds no slash.
    if (int err = posix_spawnp(&child, argv[0], action.get(), nullptr, argv, environ); err != 0)
        return report_spawn_failure(r, err);
    if (pid) *pid = child;
    return 0;
}

// A Reporter made from the name alone uses the short form and has no result, so a failure here is
// told by the message and -1, without errno being set by the Reporter.
int launch(const char* procName, const char* command_in, const Redirect& redirect, pid_t* pid) {
    Reporter r(procName);
    // The substituted command belongs to us until the words are split out of it.
    // A text without a marker is its own substitution: no copy to make.
    std::unique_ptr<char, decltype(&std::free)> command(nullptr, &std::free);
    const char* text = command_in;
    if (!is_plain(command_in)) {
        command.reset(SYS_cmd_line_subs(command_in));
        if (!command) {
            r.report() << procName << " ERROR: Failed to substitute for environment variables in command line:\n"
                       << command_in << "\n";
            return -1;
        }
        // command keeps ownership; text merely points into it and stays valid until this function
        // returns.
        text = command.get();
    }
    SplitBuffer own;  // this call's words: launches from other threads share nothing with it
    Words words(text, own);
    return start(r, words, redirect, pid);
}

}  // namespace sysspawn_detail
