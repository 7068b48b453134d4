// SPDX-License-Identifier: MIT
#include "capture.h"

#include "by_hand_io.h"
#include "contenders.h"
#include "python_run.h"
#include "rounds.h"

#include <sysspawn.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {
namespace {

// Measures how fast a child's output, or input echoed by `cat`, travels through pipes into memory,
// and how much the peak memory grows when a capture is cut to its limit. A timing section wraps
// its launches in contender lambdas, samples each once with the result dropped, and lets
// run_rounds fill one vector of times per contender. Table rows pick those vectors by index, so
// contenders and rows have to be changed together. Peak memory is read in forked children instead,
// which send one struct back through a pipe. The section functions return the sum of missed
// targets.
constexpr size_t kMiB = size_t{1} << 20;
const char* const kPython = "/usr/bin/python3";
// Two equal contenders: how far apart the machine's noise alone puts them.
const char* const kSameTwice = "equal by construction: the noise of the ratio";

// The sizes of one run mode. More rounds give the quartiles more ratios to work on; more bytes
// make a single launch longer, so that its fixed start cost weighs less in the throughput.
struct Scale {
    int capture_rounds;
    int input_rounds;
    int memory_runs;
    size_t capture_bytes, input_bytes, memory_bytes;
};

// Initialised by position, so the order here must follow the fields of Scale. The 1024 MiB memory
// case is 1024 times the 1 MiB limit used there, so memory that grew with the output would stand
// far above the 4096 KiB target.
const Scale full_scale{100, 100, 5, 256 * kMiB, 64 * kMiB, 1024 * kMiB};
// Even here the memory case writes 64 MiB, sixteen times the 4 MiB growth target, so a quick run
// can still miss it.
const Scale quick_scale{2, 2, 1, 16 * kMiB, 4 * kMiB, 64 * kMiB};

const Scale& scale(bool quick) { return quick ? quick_scale : full_scale; }

// The steady clock cannot be set back, so a span is not distorted when the system time changes.
double elapsed_ns(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// One waiting launch of `argv` with `options`; the captured bytes must be
// `expected` in all and all kept, and equal `input` where it is given (checked
// after the clock stops).
double time_ours(const char* const* argv, const SYS_spawn_options& options, size_t expected,
                 const char* input = nullptr) {
    SYS_spawn_result result;
    auto start = std::chrono::steady_clock::now();
    if (SYS_spawn_argv_opts(argv, &options, &result) != 0)
        fail("SYS_spawn_argv_opts", result.message);
    // Taken before the memcmp below, which would otherwise add a walk over the whole buffer to the
    // launch's time.
    double ns = elapsed_ns(start);
    // Worked out before the release, while result.out still holds the bytes. The size tests come
    // first, so memcmp runs over `expected` bytes only when that many were captured.
    bool whole = result.out_size == expected && result.out_total == expected && !result.out_truncated &&
                 (!input || std::memcmp(result.out, input, expected) == 0);
    start = std::chrono::steady_clock::now();
    SYS_spawn_result_release(&result);
    ns += elapsed_ns(start);  // the caller's buffer is freed on the other side too
    if (!result.exited || result.exit_status != 0 || !whole)
        fail("SYS_spawn_argv_opts", std::string(argv[0]) + ": not exit 0 with every byte captured");
    return ns;
}

double time_by_hand(const char* const* argv, size_t expected, const char* input = nullptr, size_t input_size = 0) {
    auto start = std::chrono::steady_clock::now();
    // Held in an optional so that the buffer can be freed at a chosen point, by reset() inside the
    // second timed span. A plain local would be freed on return, after the clock had stopped.
    std::optional<Collected> out(std::in_place);
    run_by_hand(argv, input, input_size, &*out);
    double ns = elapsed_ns(start);
    // No exit status is looked at here, because run_by_hand already ends the run unless the child
    // exited 0. An equal size is needed before memcmp may read `expected` bytes.
    bool whole = out->size == expected && (!input || std::memcmp(out->data, input, expected) == 0);
    start = std::chrono::steady_clock::now();
    out.reset();
    ns += elapsed_ns(start);
    if (!whole)
        fail("posix_spawnp + poll loop", std::string(argv[0]) + ": not every byte read");
    return ns;
}

// As time_ours for a capture cut to its limit: every byte counted, the kept part the limit's.
double time_cut(const char* const* argv, const SYS_spawn_options& options, size_t expected) {
    SYS_spawn_result result;
    auto start = std::chrono::steady_clock::now();
    if (SYS_spawn_argv_opts(argv, &options, &result) != 0)
        fail("SYS_spawn_argv_opts", result.message);
    double ns = elapsed_ns(start);
    // A limit of 0 is taken as 1 MiB. For 256 MiB of output, limit 64 must give out_total
    // 268435456 and out_size 64, while limit 0 must give out_size 1048576. Output shorter than the
    // limit is expected whole, hence the min.
    size_t limit = options.capture_limit ? options.capture_limit : kMiB;
    bool counted = result.out_total == expected && result.out_size == std::min(expected, limit);
    SYS_spawn_result_release(&result);
    if (!result.exited || result.exit_status != 0 || !counted)
        fail("SYS_spawn_argv_opts", std::string(argv[0]) + ": not exit 0 with every byte counted");
    return ns;
}

// `times` points into the vectors returned by run_rounds and does not own them, so they must
// outlive the rows. The pointer also tells print_throughput which row is the reference.
struct ThroughputRow {
    std::string what;
    const std::vector<double>* times;
    std::optional<Target> target;  // on the throughput ratio
    std::string note;
};

// 268435456 bytes in 100000000 ns are 256 MiB in 0.1 s, printed as "2560 MiB/s".
std::string mib_per_s(size_t bytes, double ns) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f MiB/s", bytes / double(kMiB) / (ns / 1e9));
    return buf;
}

// Like print_table, with throughputs: the ratio of a row is, per round, the
// reference's time / the row's time, so above 1 is faster than the reference.
int print_throughput(const std::string& title, const std::string& reference, size_t bytes,
                     const std::vector<double>& reference_times, const std::vector<ThroughputRow>& rows) {
    std::printf("\n### %s\n\nThroughput ratio: per round, the time of %s / the contender's time in the same round "
                "(above 1: faster).\n\n",
                title.c_str(), reference.c_str());
    std::printf("| Contender | Median time | Throughput (median) | Throughput ratio (median) | Q1 – Q3 | Target |\n");
    std::printf("|---|---:|---:|---:|---:|---|\n");
    int missed = 0;
    for (const ThroughputRow& row : rows) {
        double median = quartiles(*row.times).median;
        std::string ratio = "1 (reference)", spread = "–", target;
        // The reference row is known by the address of its vector, not by its values. A caller
        // must pass the same object in both places; a copy would be printed as an ordinary row
        // with a ratio.
        if (row.times != &reference_times) {
            // The reference goes first, so its time is divided by the row's: 100 ms against 80 ms
            // gives 1.250. Swapping the arguments would turn the meaning of each AtLeast target
            // around.
            Quartiles q = quartiles(ratios(reference_times, *row.times));
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.3f", q.median);
            ratio = buf;
            std::snprintf(buf, sizeof buf, "%.3f – %.3f", q.q1, q.q3);
            spread = buf;
            if (row.target)
                target = target_text(*row.target, q.median, &missed);
        }
        if (!row.note.empty())
            target += (target.empty() ? "" : "; ") + row.note;
        std::printf("| %s | %.1f ms | %s | %s | %s | %s |\n", row.what.c_str(), median / 1e6,
                    mib_per_s(bytes, median).c_str(), ratio.c_str(), spread.c_str(), target.c_str());
    }
    std::fflush(stdout);
    return missed;
}

// Whole MiB are cut, not rounded: 1572864 bytes read "1 MiB". Anything below 1 MiB is given in
// bytes, so 0 reads "0 bytes".
std::string mib_text(size_t bytes) {
    return bytes >= kMiB ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

// The same output cut to a small limit: the reads must not shrink with it,
// or the child waits on a full pipe.
int limit_section(const Scale& s, std::mt19937& rng) {
    // argv keeps a pointer into this string, so it must stay alive and unchanged until the last
    // contender has run.
    const std::string count = std::to_string(s.capture_bytes);
    const char* const argv[] = {"head", "-c", count.c_str(), "/dev/zero", nullptr};
    const size_t bytes = s.capture_bytes;
    SYS_spawn_options by_default, one, sixty_four;
    by_default.capture_out = one.capture_out = sixty_four.capture_out = 1;
    one.capture_limit = 1;
    sixty_four.capture_limit = 64;
    std::vector<Contender> contenders = {
        {"default", [&] { return time_cut(argv, by_default, bytes); }},
        {"1", [&] { return time_cut(argv, one, bytes); }},
        {"64", [&] { return time_cut(argv, sixty_four, bytes); }},
    };
    for (const Contender& c : contenders)
        c.sample();
    auto t = run_rounds(contenders, s.capture_rounds, rng);
    // The ratio is the default's time over the row's, so "within 1.2x" becomes a lower bound of
    // about 1 / 1.2 = 0.833.
    std::vector<ThroughputRow> rows = {
        {"SYS_spawn_argv_opts, capture_out, capture_limit 0 (1 MiB)", &t[0], std::nullopt, "the default"},
        {"SYS_spawn_argv_opts, capture_out, capture_limit 1", &t[1], Target{Target::AtLeast, 0.834},
         "within 1.2x of the default's time"},
        {"SYS_spawn_argv_opts, capture_out, capture_limit 64", &t[2], std::nullopt, ""},
    };
    return print_throughput("Captured output cut to its limit: `head -c " + count + " /dev/zero` (" +
                                mib_text(bytes) + "), every byte counted (" + std::to_string(s.capture_rounds) +
                                " rounds)",
                            "the default limit", bytes, t[0], rows);
}

}  // namespace

int capture_section(bool quick, std::mt19937& rng) {
    const Scale& s = scale(quick);
    const std::string count = std::to_string(s.capture_bytes);
    const char* const argv[] = {"head", "-c", count.c_str(), "/dev/zero", nullptr};
    const size_t bytes = s.capture_bytes;
    SYS_spawn_options options;
    options.capture_out = 1;
    // The limit equals the expected output, so nothing should be cut; time_ours rejects a result
    // marked as truncated.
    options.capture_limit = bytes;
    PythonRun python(kPython);
    const std::string command = "head -c " + count + " /dev/zero";
    // The hand-written loop is entered twice with the same work. Its second ratio shows how far
    // from 1 two equal contenders drift, which is the measure for reading our own row.
    std::vector<Contender> contenders = {
        {"by hand", [&] { return time_by_hand(argv, bytes); }},
        {"ours", [&] { return time_ours(argv, options, bytes); }},
        {"by hand again", [&] { return time_by_hand(argv, bytes); }},
    };
    // Python comes last so that indexes 0 to 2 mean the same with or without it. t[3] exists only
    // when it was added, so the later uses of t[3] sit behind the same test.
    if (python.available())
        contenders.push_back({"python", [&] { return python.time_run(command, bytes); }});
    for (const Contender& c : contenders)
        c.sample();  // pages in head and the heap's first big blocks
    auto t = run_rounds(contenders, s.capture_rounds, rng);
    std::vector<ThroughputRow> rows = {
        {"posix_spawnp + pipe + poll + read into a doubling realloc'd buffer + waitpid", &t[0], std::nullopt,
         "reads until the pipe is empty after each poll"},
        {"SYS_spawn_argv_opts, capture_out, capture_limit " + mib_text(bytes), &t[1], Target{Target::AtLeast, 0.95},
         "one poll over the pidfd and the pipe, 4 reads per poll at most"},
        {"the same hand-written loop, a second contender", &t[2], std::nullopt, kSameTwice},
    };
    if (python.available())
        rows.push_back({"Python " + python.version() + " subprocess.run(argv, capture_output=True)", &t[3],
                        std::nullopt, "timed inside Python (perf_counter_ns), the interpreter's start not counted"});
    int missed = print_throughput("Captured output: `" + command + "` (" + mib_text(bytes) + ") into memory (" +
                                      std::to_string(s.capture_rounds) + " rounds)",
                                  "the hand-written loop", bytes, t[0], rows);
    if (python.available()) {
        // Here the quotient is Python's time over ours, so 300 ms against 150 ms prints 2.00 and a
        // larger number means a slower Python.
        Quartiles q = quartiles(ratios(t[3], t[1]));
        std::printf("\nPython / SYS_spawn_argv_opts, time per round: %.2f (Q1 – Q3 %.2f – %.2f)\n", q.median, q.q1,
                    q.q3);
    } else {
        std::printf("\nPython row skipped: %s is not there.\n", kPython);
    }
    std::fflush(stdout);
    return missed + limit_section(s, rng);
}

namespace {

// Gives the number after "field:" in /proc/self/status, or -1 if the file does not open or the
// field is absent. The colon test keeps a name from matching a longer one that starts the same
// way; strtol skips the blanks and stops at the unit.
long status_kib(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    long kib = -1;
    char line[256];
    size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':')
            kib = std::strtol(line + n + 1, nullptr, 10);
    std::fclose(f);
    return kib;
}

// Crosses the pipe as raw bytes between two processes of the same program, so it must stay free of
// pointers and of members that own memory.
struct PeakSample {
    long baseline_kib, peak_kib;
    int reset;  // 1: the peak was reset to the current size before the call
};

// In a fresh child of the bench, whose peak starts at its size now (clear_refs
// 5 resets VmHWM), so what the bench held before cannot hide the call's peak.
PeakSample peak_in_child(size_t bytes, size_t limit) {
    int answer[2];
    if (pipe2(answer, O_CLOEXEC) != 0)
        fail("pipe2", std::strerror(errno));
    pid_t pid = fork();
    if (pid < 0)
        fail("fork", std::strerror(errno));
    if (pid == 0) {
        close(answer[0]);
        PeakSample p{-1, -1, 0};
        int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
        p.reset = fd >= 0 && write(fd, "5", 1) == 1;
        if (fd >= 0)
            close(fd);
        // Must follow the write to clear_refs. Read earlier, it would be the peak inherited from
        // the bench, and the growth would come out too small.
        p.baseline_kib = status_kib("VmHWM");
        const std::string count = std::to_string(bytes);
        const char* const argv[] = {"head", "-c", count.c_str(), "/dev/zero", nullptr};
        SYS_spawn_options options;
        options.capture_out = 1;
        options.capture_limit = limit;
        SYS_spawn_result result;
        int rc = SYS_spawn_argv_opts(argv, &options, &result);
        p.peak_kib = status_kib("VmHWM");
        bool right = rc == 0 && result.exited && result.exit_status == 0 && result.out_total == bytes &&
                     result.out_size == std::min(bytes, limit);
        SYS_spawn_result_release(&result);
        // The child exits with 0 in either case, so a negative peak is how it tells the parent
        // that the capture was wrong.
        if (!right)
            p.peak_kib = -1;
        // The result is dropped because the parent notices a lost answer itself, by a read that is
        // not the size of the struct.
        ssize_t ignored = write(answer[1], &p, sizeof p);
        (void)ignored;
        // _exit skips the exit handlers and the flush of stdio, so table text still buffered when
        // the bench forked is not printed a second time.
        _exit(0);
    }
    // The parent's copy of the write end has to go before the read. While it is open, a child that
    // died without answering would leave the read waiting for an end of file that cannot come.
    close(answer[1]);
    PeakSample p{};
    ssize_t n = read(answer[0], &p, sizeof p);
    close(answer[0]);
    reap("peak memory child", pid, "head");
    if (n != sizeof p || p.peak_kib < 0)
        fail("peak memory child", "no answer, or the capture was not what was asked");
    return p;
}

}  // namespace

int peak_memory_section(bool quick) {
    const Scale& s = scale(quick);
    const size_t limit = kMiB;
    std::printf("\n### Peak memory of a capture cut to its limit: capture_limit %s (%d runs per case, each in a "
                "fresh child of the bench)\n\n"
                "Growth: VmHWM after the call minus VmHWM at its start, the peak reset by /proc/self/clear_refs "
                "just before; the baseline is the child's size then.\n\n",
                mib_text(limit).c_str(), s.memory_runs);
    std::printf("| Case | Baseline | Growth (median) | Q1 – Q3 | Growth (largest) | Target |\n"
                "|---|---:|---:|---:|---:|---|\n");
    int missed = 0;
    // The empty capture shows what the launch itself pages in (code, stack).
    for (size_t bytes : {s.memory_bytes, size_t{0}}) {
        std::vector<double> growth;
        bool reset = true;
        long baseline = 0;
        for (int i = 0; i < s.memory_runs; ++i) {
            PeakSample p = peak_in_child(bytes, limit);
            growth.push_back(double(p.peak_kib - p.baseline_kib));
            reset = reset && p.reset;
            // Overwritten on each pass, so the table shows the baseline of the last run, while the
            // growth columns draw on all of them.
            baseline = p.baseline_kib;
        }
        Quartiles q = quartiles(growth);
        // Needs at least one run, since max_element of an empty vector gives an end iterator that
        // must not be read.
        double worst = *std::max_element(growth.begin(), growth.end());
        // The target is held against the largest growth, not the median: runs of 1500, 1600 and
        // 5000 KiB miss 4096 although their median is 1600. The empty capture has no target.
        std::string target = bytes ? target_text(Target{Target::AtMost, 4096}, worst, &missed, " KiB")
                                   : "what the launch itself adds";
        if (!reset)
            target += "; clear_refs refused: the peak inherited from the bench";
        std::printf("| `head -c %zu /dev/zero` (%s) | %ld KiB | %.0f KiB | %.0f – %.0f KiB | %.0f KiB | %s |\n", bytes,
                    mib_text(bytes).c_str(), baseline, q.median, q.q1, q.q3, worst, target.c_str());
    }
    std::fflush(stdout);
    return missed;
}

int input_section(bool quick, std::mt19937& rng) {
    const Scale& s = scale(quick);
    const size_t bytes = s.input_bytes;
    std::vector<char> data(bytes);
    // A generator of its own with a fixed seed gives the same bytes in every run and leaves the
    // caller's rng, which the rounds use, where it was.
    std::mt19937 fill(7);
    for (char& c : data)
        c = static_cast<char>(fill());  // no pattern the pipe or cat could take a shortcut on
    const char* const argv[] = {"cat", nullptr};
    SYS_spawn_options options;
    // `data` is both what the child is fed and what its output is compared with, so it must not
    // change or move while the contenders run.
    options.input = data.data();
    options.input_size = bytes;
    options.capture_out = 1;
    options.capture_limit = bytes;
    std::vector<Contender> contenders = {
        {"by hand", [&] { return time_by_hand(argv, bytes, data.data(), bytes); }},
        {"ours", [&] { return time_ours(argv, options, bytes, data.data()); }},
        {"by hand again", [&] { return time_by_hand(argv, bytes, data.data(), bytes); }},
    };
    for (const Contender& c : contenders)
        c.sample();
    auto t = run_rounds(contenders, s.input_rounds, rng);
    std::vector<ThroughputRow> rows = {
        {"posix_spawnp + two pipes + poll, write and read until full/empty + waitpid", &t[0], std::nullopt,
         "SIGPIPE blocked once around the loop"},
        {"SYS_spawn_argv_opts, input + capture_out, capture_limit " + mib_text(bytes), &t[1],
         Target{Target::AtLeast, 0.95}, "the same loop inside the call"},
        {"the same hand-written loop, a second contender", &t[2], std::nullopt, kSameTwice},
    };
    // `bytes` counts one direction: 64 MiB through `cat` are 64 MiB here, though as many are
    // written as are read back.
    return print_throughput("Input and captured output: " + mib_text(bytes) + " through `cat` (" +
                                std::to_string(s.input_rounds) + " rounds; the bytes compared after the clock stops)",
                            "the hand-written loop", bytes, t[0], rows);
}

}  // namespace bench
