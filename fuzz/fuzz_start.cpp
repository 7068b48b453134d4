// SPDX-License-Identifier: MIT
// Starts one word list on both start paths, clone3 and the fallback, and
// holds them to the same outcome: the same result, errno, status and
// message, and the same report from the child (its argv, working directory,
// descriptors, blocked and ignored signals, process group). Where the child
// ran, its argv must also be the list that was given.
//
// Input: four bytes of settings, then the extra words, split at NUL bytes.
//   byte 0  bit 0 null_stdin, 1 close_other_fds, 2 new_process_group,
//           3 inherit_signals, 4 a pipe_err of closed descriptors,
//           5 a descriptor left open without close-on-exec, 6 a word over
//           the kernel's length limit, 7 a PATH of the child's own
//   byte 1  bits 0-2 the program, 3-5 the working directory, 6-7 the PATH
//   byte 2  signals the caller blocks (bit i: kSignals[i]); byte 3 signals
//           it ignores, or, for one it blocks, gives a handler
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child_start.h"
#include "sysspawn.h"

namespace {

constexpr size_t kMaxWords = 64;
const char* const kChild = SYSSPAWN_FUZZ_START_CHILD;  // absolute path
const int kSignals[8] = {SIGHUP, SIGPIPE, SIGWINCH, SIGTTOU, SIGURG, SIGTSTP, SIGPROF, 40};

std::string child_dir, child_name, scratch;  // set once, at initialisation
int report_fd = 2;

void handler(int) {}

void remove_scratch() {
    unlink((scratch + "/" + child_name).c_str());
    unlink((scratch + "/junk").c_str());
    rmdir(scratch.c_str());
}

// What one start gave; `out` is the child's report.
struct Outcome {
    int rc, error, exited, exit_status, term_signal;
    std::string message, out;
    bool operator==(const Outcome& o) const {
        return rc == o.rc && error == o.error && exited == o.exited && exit_status == o.exit_status &&
               term_signal == o.term_signal && message == o.message && out == o.out;
    }
};

std::string describe(const Outcome& o) {
    char head[160];
    std::snprintf(head, sizeof head, "rc %d error %d exited %d status %d signal %d\n", o.rc, o.error, o.exited,
                  o.exit_status, o.term_signal);
    return head + ("message: " + o.message) + "\nchild's report:\n" + o.out;
}

[[noreturn]] void mismatch(const char* what, const std::vector<const char*>& argv, const Outcome& a, const Outcome& b) {
    std::string words;
    for (const char* w : argv)
        if (w) words += std::string(" [") + (std::strlen(w) > 64 ? "(a long word)" : w) + "]";
    dprintf(report_fd, "start mismatch: %s\n  words%s\n--- clone3 ---\n%s--- fallback ---\n%s", what, words.c_str(),
            describe(a).c_str(), describe(b).c_str());
    remove_scratch();  // abort runs no atexit handler
    std::abort();
}

Outcome start(bool fallback, const char* const* argv, const SYS_spawn_options& options) {
    sysspawn_detail::use_start_fallback(fallback);
    SYS_spawn_result result;
    Outcome o{};
    o.rc = SYS_spawn_argv_opts(argv, &options, &result);
    o.error = result.error;
    o.exited = result.exited;
    o.exit_status = result.exit_status;
    o.term_signal = result.term_signal;
    o.message = result.message;
    if (result.out) o.out.assign(result.out, result.out_size);
    SYS_spawn_result_release(&result);
    return o;
}

std::string hex(const char* word) {
    std::string out;
    char byte[3];
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(word); *c; ++c) {
        std::snprintf(byte, sizeof byte, "%02x", *c);
        out += byte;
    }
    return out;
}

// The argv lines a child that ran must have printed.
std::string expected_args(const std::vector<const char*>& argv) {
    std::string out = "argc " + std::to_string(argv.size() - 1) + "\n";
    for (const char* w : argv)
        if (w) out += "arg " + hex(w) + "\n";
    return out;
}

// The caller's signal state for one input, put back when it ends.
class CallerSignals {
public:
    CallerSignals(uint8_t blocked, uint8_t ignored) {
        sigset_t mask;
        sigemptyset(&mask);
        for (int i = 0; i < 8; ++i) {
            const int sig = kSignals[i];
            sigaction(sig, nullptr, &saved_[i]);
            if (blocked & (1 << i)) sigaddset(&mask, sig);
            struct sigaction act {};
            sigemptyset(&act.sa_mask);
            if (!(ignored & (1 << i))) continue;
            act.sa_handler = blocked & (1 << i) ? handler : SIG_IGN;
            sigaction(sig, &act, nullptr);
        }
        sigprocmask(SIG_BLOCK, &mask, &old_mask_);
    }
    ~CallerSignals() {
        for (int i = 0; i < 8; ++i) sigaction(kSignals[i], &saved_[i], nullptr);
        sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    CallerSignals(const CallerSignals&) = delete;
    CallerSignals& operator=(const CallerSignals&) = delete;

private:
    struct sigaction saved_[8];
    sigset_t old_mask_;
};

// The lowest free descriptor: the same before and after an input, or a start leaked one.
int lowest_free() {
    int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) close(fd);
    return fd;
}

void write_file(const std::string& path, const char* text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || write(fd, text, std::strlen(text)) < 0 || fchmod(fd, mode) != 0) std::abort();
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    report_fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    const std::string child = kChild;
    child_dir = child.substr(0, child.rfind('/'));
    child_name = child.substr(child.rfind('/') + 1);
    // The scratch folder: a file that is not executable under the child's
    // name (a PATH entry to pass over), a text file, a file of junk to exec.
    char dir[] = "/tmp/sysspawn-fuzz-start-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    scratch = dir;
    write_file(scratch + "/" + child_name, "not a program\n", 0644);
    write_file(scratch + "/junk", "\x01\x02\x03 not a program\n", 0755);
    // The fuzzer's PATH leads to the child by name, as the child's own may.
    const char* path = std::getenv("PATH");
    setenv("PATH", (child_dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t flags = data[0], where = data[1], blocked = data[2], ignored = data[3];

    const std::string child_path = kChild, relative = "./" + child_name;
    const std::string scratch_name = scratch + "/" + child_name, junk = scratch + "/junk";
    const char* const programs[8] = {child_path.c_str(), child_name.c_str(), relative.c_str(), "sysspawn-fuzz-missing",
                                     "/",                scratch_name.c_str(), junk.c_str(),  ""};
    const char* const workdirs[8] = {nullptr, nullptr, "/", child_dir.c_str(), scratch.c_str(),
                                     "/nonexistent-sysspawn-fuzz", junk.c_str(), ""};
    const std::string paths[4] = {"PATH=" + child_dir, "PATH=/nonexistent-sysspawn-fuzz:" + child_dir,
                                  "PATH=" + scratch + ":" + child_dir, "PATH=:" + scratch};

    // The words after the program, each up to a NUL.
    std::vector<std::string> words;
    for (size_t at = 4; at < size && words.size() < kMaxWords;) {
        const void* nul = std::memchr(data + at, 0, size - at);
        size_t end = nul ? static_cast<const uint8_t*>(nul) - data : size;
        words.emplace_back(reinterpret_cast<const char*>(data + at), end - at);
        at = end + 1;
    }
    if (flags & 0x40) words.emplace_back(140 * 1024, 'w');  // over MAX_ARG_STRLEN: E2BIG
    std::vector<const char*> argv = {programs[where & 7]};
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);

    int bad_pipe[2] = {100000, 100001};
    const char* const env_set[] = {paths[(where >> 6) & 3].c_str(), nullptr};
    SYS_spawn_options options;
    options.quiet = 1;
    options.capture_out = 1;
    options.null_stdin = flags & 0x01;
    options.close_other_fds = (flags >> 1) & 1;
    options.new_process_group = (flags >> 2) & 1;
    options.inherit_signals = (flags >> 3) & 1;
    if (flags & 0x10) options.pipe_err = bad_pipe;
    if (flags & 0x80) options.env_set = env_set;
    options.workdir = workdirs[(where >> 3) & 7];

    const int free_before = lowest_free();
    int extra = -1;
    if (flags & 0x20) extra = fcntl(report_fd, F_DUPFD, 20);  // inherited unless close_other_fds
    Outcome a, b;
    {
        CallerSignals signals(blocked, ignored);
        a = start(false, argv.data(), options);
        b = start(true, argv.data(), options);
    }
    sysspawn_detail::use_start_fallback(false);
    if (extra >= 0) close(extra);

    if (!(a == b)) mismatch("the two paths differ", argv, a, b);
    const std::string args = expected_args(argv);
    if (a.rc == 0 && a.out.compare(0, args.size(), args) != 0)
        mismatch("the child's argv is not the list given", argv, a, b);
    if (lowest_free() != free_before) mismatch("a descriptor was left open", argv, a, b);
    return 0;
}
