// SPDX-License-Identifier: MIT
// Counts the heap blocks that each library call takes. This program's own
// malloc family replaces glibc's for every library in the process (glibc
// supports that) and forwards to glibc's allocator.
#include "contenders.h"

#include <sysspawn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
// Allocation functions defined here add to one global tally and pass the work on to glibc, so the
// heap use of a call is the difference between two snapshots of that tally. per_call takes the
// snapshots and averages them, and row prints the result as a Markdown line and counts an
// expectation that was not met. main measures hand-written posix_spawnp launches before the
// library's own launches, because the latter are judged against those figures. The tally is plain
// unsynchronised data, and main makes its calls from a single thread.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

extern char** environ;

namespace {

struct Counts {
    long blocks = 0;   // new blocks: malloc, calloc, realloc of null, aligned
    long resizes = 0;  // realloc of a block
    long frees = 0;
    long bytes = 0;    // requested by new blocks and resizes
};
// Constant-initialised, so it is ready even for allocations that other libraries make before main
// starts.
Counts counts;

// Arguments are evaluated first, so the allocation has already happened here. Bytes are those the
// caller asked for, without the allocator's own rounding or headers.
void* counted(void* p, size_t n) {
    ++counts.blocks;
    counts.bytes += static_cast<long>(n);
    return p;
}

}  // namespace

extern "C" {
void* malloc(size_t n) { return counted(__libc_malloc(n), n); }
void* calloc(size_t k, size_t n) { return counted(__libc_calloc(k, n), k * n); }
void* memalign(size_t a, size_t n) { return counted(__libc_memalign(a, n), n); }
// Counted inside memalign; calling counted here as well would enter the same block twice.
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
void* valloc(size_t n) { return memalign(4096, n); }
// Rounds up to whole pages before counting, so bytes shows the rounded size: n = 5000 gives 9095 &
// ~4095 = 8192.
void* pvalloc(size_t n) { return memalign(4096, (n + 4095) & ~size_t{4095}); }
// Failure is told through the return value, and *out is left untouched then.
int posix_memalign(void** out, size_t a, size_t n) {
    void* p = memalign(a, n);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
void* realloc(void* p, size_t n) {
    // Growing from null is a new block, not a resize. A buffer taken to 64 bytes and then to 128
    // counts one block, one resize and 192 bytes.
    if (p == nullptr)
        return malloc(n);
    ++counts.resizes;
    counts.bytes += static_cast<long>(n);
    return __libc_realloc(p, n);
}
void free(void* p) {
    // The comparison adds 0 or 1. Freeing null is legal and releases nothing, so counting it would
    // upset the comparison of frees with blocks.
    counts.frees += p != nullptr;
    __libc_free(p);
}
}

namespace {

constexpr int kCalls = 200;

// Heap use of one call, averaged over kCalls calls after a warm-up call.
Counts per_call(const std::function<void()>& call) {
    // Takes one-time costs, such as state a library builds on first use, out of the measured
    // interval.
    call();
    // The std::function was built before this snapshot and is destroyed after the second, so its
    // own storage does not enter the difference.
    Counts before = counts;
    for (int i = 0; i < kCalls; ++i)
        call();
    Counts after = counts;
    // Integer division drops remainders: 150 stray blocks over 200 calls show as 0, while 400 show
    // as 2.
    return {(after.blocks - before.blocks) / kCalls, (after.resizes - before.resizes) / kCalls,
            (after.frees - before.frees) / kCalls, (after.bytes - before.bytes) / kCalls};
}

void reap(pid_t pid) {
    int w_status;
    // With pid -1 this takes whichever child ends first. EINTR means that a signal cut the wait
    // short with the child still to be collected, so it is repeated.
    while (waitpid(pid, &w_status, 0) < 0)
        if (errno != EINTR)
            bench::fail("waitpid", std::strerror(errno));
    if (!WIFEXITED(w_status) || WEXITSTATUS(w_status) != 0)
        bench::fail("child", "ended badly");
}

// posix_spawnp as a caller would write it, with file actions built by `fill`.
void raw_spawn(const char* path, void (*fill)(posix_spawn_file_actions_t*, const char*), const char* arg) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    fill(&actions, arg);
    char* argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid;
    // posix_spawnp returns its error number instead of setting errno, hence strerror(err).
    if (int err = posix_spawnp(&pid, path, &actions, nullptr, argv, environ); err != 0)
        bench::fail("posix_spawnp", std::strerror(err));
    // Added actions live on the heap, so destroying them within the measured call is what balances
    // frees against blocks.
    posix_spawn_file_actions_destroy(&actions);
    reap(pid);
}

void no_actions(posix_spawn_file_actions_t*, const char*) {}

void log_actions(posix_spawn_file_actions_t* a, const char* log) {
    // Actions run in the order they are added: fd 1 must already be the log when it is copied onto
    // fd 2, or stderr would go to the old stdout.
    posix_spawn_file_actions_addopen(a, 1, log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(a, 1, 2);
}

// Global because pipe_actions receives nothing but a string; main opens both pairs before the
// first pipe launch.
int pipe_in[2], pipe_out[2];

void pipe_actions(posix_spawn_file_actions_t* a, const char*) {
    // The child reads from pipe_in and writes to pipe_out, and closes the two ends that belong to
    // the parent.
    posix_spawn_file_actions_adddup2(a, pipe_in[0], 0);
    posix_spawn_file_actions_addclose(a, pipe_in[1]);
    posix_spawn_file_actions_adddup2(a, pipe_out[1], 1);
    posix_spawn_file_actions_addclose(a, pipe_out[0]);
}

int verdicts_failed = 0;

// An empty expectation prints a blank cell. Leave ok true in that case, since a false one is
// counted whether or not a verdict is shown.
void row(const std::string& what, const Counts& c, const std::string& expected = "", bool ok = true) {
    std::string verdict = expected.empty() ? "" : expected + (ok ? ": ok" : ": **differs**");
    std::printf("| %s | %ld | %ld | %ld | %ld | %s |\n", what.c_str(), c.blocks, c.resizes, c.frees, c.bytes,
                verdict.c_str());
    verdicts_failed += !ok;
}

bool same(const Counts& a, const Counts& b) {
    return a.blocks == b.blocks && a.resizes == b.resizes && a.frees == b.frees && a.bytes == b.bytes;
}

// Compares field by field, so a saving in one does not pay for another: one block of 65 bytes is
// not at most two blocks of 64 bytes in total.
bool at_most(const Counts& a, const Counts& b) {
    return a.blocks <= b.blocks && a.resizes <= b.resizes && a.frees <= b.frees && a.bytes <= b.bytes;
}

Counts plus(const Counts& a, const Counts& b) {
    return {a.blocks + b.blocks, a.resizes + b.resizes, a.frees + b.frees, a.bytes + b.bytes};
}

}  // namespace

int main() {
    std::printf("\n### Heap use per call\n\n"
                "Counted by replacing malloc, calloc, realloc and free in the process; averaged over %d calls.\n\n"
                "| Call | Blocks taken | Resized | Freed | Bytes asked | Expected |\n"
                "|---|---:|---:|---:|---:|---|\n",
                kCalls);
    const auto texts = bench::command_texts();
    // The array's size is not passed to SYS_build_spawn_args, so each text has to split into few
    // enough pointers to fit.
    char* args[301];
    for (const auto& t : texts) {
        // Substituted once, outside the measured call, so that its block is not charged to the
        // split.
        char* command = SYS_cmd_line_subs(t.ours.c_str());
        Counts split = per_call([&] { SYS_build_spawn_args(command, args); });
        row("SYS_build_spawn_args, " + t.label, split, "nothing", same(split, Counts{}));
        std::free(command);
    }
    for (const auto& t : texts) {
        Counts subs = per_call([&] { std::free(SYS_cmd_line_subs(t.ours.c_str())); });
        // Resizes and bytes are printed but not judged.
        row("SYS_cmd_line_subs + free, " + t.label, subs, "one block, freed", subs.blocks == 1 && subs.frees == 1);
    }

    const std::string log_file = bench::scratch_file("sysspawn_allocs");
    const char* log = log_file.c_str();
    if (pipe(pipe_in) != 0 || pipe(pipe_out) != 0)
        bench::fail("set-up", std::strerror(errno));
    // A launch owns nothing but the substituted text and the file actions; a
    // text without references is split as it is, with no copy taken.
    Counts raw = per_call([&] { raw_spawn("/bin/true", no_actions, nullptr); });
    Counts raw_log = per_call([&] { raw_spawn("/bin/true", log_actions, log); });
    Counts raw_pipes = per_call([&] { raw_spawn("/bin/true", pipe_actions, nullptr); });
    row("posix_spawnp + waitpid, no file actions", raw);
    row("posix_spawnp + waitpid, log-file actions (open, dup2)", raw_log);
    row("posix_spawnp + waitpid, pipe actions (dup2, close, dup2, close)", raw_pipes);
    // The third command below refers to this name. Setting it outside per_call keeps the
    // environment's own allocation out of the figures.
    setenv("SYSSPAWN_ALLOCS_WORD", "with", 1);
    struct Launch {
        const char* command;
        bool plain;  // no references: no substitution copy is expected
    };
    const Launch launches[] = {{"/bin/true", true},
                               {"/bin/true with seven arguments after the program name", true},
                               {"/bin/true SUB[SYSSPAWN_ALLOCS_WORD] a reference", false}};
    for (const Launch& l : launches) {
        int status;
        // Measured and printed for plain commands too, although check uses it just for the command
        // with references.
        Counts subs = per_call([&] { std::free(SYS_cmd_line_subs(l.command)); });
        const std::string name = std::string("\"") + l.command + "\"";
        row("SYS_cmd_line_subs + free " + name, subs);
        // A plain text takes exactly the file actions' blocks; one with references
        // at most its substitution on top, and gives back all it took.
        auto check = [&](const std::string& what, const Counts& ours, const Counts& actions) {
            if (l.plain)
                row(what, ours, "the file actions' blocks only", same(ours, actions));
            else
                row(what, ours, "at most its substitution + the file actions, all freed",
                    at_most(ours, plus(subs, actions)) && ours.frees == ours.blocks);
        };
        check("SYS_spawn_process " + name, per_call([&] { SYS_spawn_process(l.command, nullptr, &status); }), raw);
        check("SYS_spawn_process " + name + " with a log file",
              per_call([&] { SYS_spawn_process(l.command, log, &status); }), raw_log);
        // This launch does not wait, so the child is collected inside the measured call, as
        // raw_spawn does. Passing -1 is enough because no other child is running.
        check("SYS_spawn_process_non_block " + name + " with pipes", per_call([&] {
                  SYS_spawn_process_non_block(l.command, nullptr, pipe_in, pipe_out);
                  reap(-1);
              }),
              raw_pipes);
    }
    // A child environment of its own costs one block more, freed before the call returns.
    const char* argv[] = {"/bin/true", nullptr};
    const char* set[] = {"SYSSPAWN_ALLOCS_JOB=1", "HOME=/", nullptr};
    const char* env[] = {"PATH=/bin:/usr/bin", nullptr};
    // The options hold pointers to the arrays above, which must stay alive until the last call
    // that uses them.
    SYS_spawn_options with_set;
    with_set.env_set = set;
    SYS_spawn_options with_env;
    with_env.env = env;
    Counts defaults = per_call([&] { SYS_spawn_argv_opts(argv, nullptr, nullptr); });
    // Compares blocks and frees with the launch that has no file actions; bytes and resizes are
    // left out of this verdict.
    row("SYS_spawn_argv_opts /bin/true, default options", defaults, "the file actions' blocks only",
        defaults.blocks == raw.blocks && defaults.frees == raw.frees);
    // Judged against the default-options launch, not against raw, so the difference is the cost of
    // the environment alone.
    for (const auto& [what, options] :
         {std::pair{"env_set (2 entries)", &with_set}, std::pair{"env (1 entry)", &with_env}}) {
        Counts own = per_call([&] { SYS_spawn_argv_opts(argv, options, nullptr); });
        row(std::string("SYS_spawn_argv_opts /bin/true, ") + what, own, "one block more, freed",
            own.blocks == defaults.blocks + 1 && own.frees == own.blocks);
    }
    unlink(log);
    // Differences are reported in the text alone; the exit status stays 0.
    std::printf("\nHeap checks that differ from what is expected: %d\n", verdicts_failed);
    return 0;
}
