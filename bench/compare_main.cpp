// SPDX-License-Identifier: MIT
// Runs the contenders interleaved, round by round, and prints one Markdown
// table per comparison with medians, per-round ratios and their quartiles.
#include "capture.h"
#include "cgroup_launch.h"
#include "contenders.h"
#include "end_group_jobs.h"
#include "other_build.h"
#include "per_launch.h"
#include "remote.h"
#include "rounds.h"
#include "run_jobs.h"
#include "start.h"
#include "threads.h"
#include "wait_any.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <gnu/libc-version.h>
#include <map>
#include <sched.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace bench;

namespace {

// Turns the command line into options, then runs the chosen sections one after another. The
// sections written out below build a list of contenders, time them through run_rounds, set each
// series against a reference from the same round and print tables. Times come back as one vector
// per contender, in the order the contenders were pushed, so index arithmetic in a section must
// match its push order. All sections are handed one random generator and return a count of missed
// targets, which main adds up. The memory section times its launches in forked workers that answer
// over pipes.
struct Scale {
    int launch_rounds;
    int memory_rounds;
    int memory_slow_rounds;  // for fork + exec, which slows down with the memory
    int prep_rounds;
    int scaling_rounds;
    // Handed to batched as the minimum time of one sample, in nanoseconds: the full scale's 100e3
    // is 100 µs and its 2e6 for scaling is 2 ms.
    double prep_sample_ns;
    double scaling_sample_ns;
    std::vector<size_t> memory_mib;  // besides 0, which is always there
    int threads_rounds;
    int threads_launches;  // per thread in each sample
};

// Both scales are filled by position, so a field added or moved in Scale must be added or moved in
// both lists. Neighbouring fields of the same type would otherwise swap values without an error.
const Scale full_scale{2000, 1500, 30, 1000, 100, 100e3, 2e6, {512, 4096}, 100, 16};
const Scale quick_scale{6, 4, 2, 5, 2, 10e3, 0, {64}, 2, 2};

struct Options {
    Scale scale = full_scale;
    bool quick = false;
    std::string noop = SYSSPAWN_BENCH_NOOP;  // by name, its folder put first on PATH, once the options are read
    std::string noop_path;                   // the same by path
    std::string plot_data;
    std::string threads_plot_data;
    std::string only;
    std::vector<OtherBuild> other_builds;  // timed beside ours in the preparation table
    unsigned seed = 0;
};

const char* const glib_note = "skipped: GLib (glib-2.0 via pkg-config) was not found at build time";

// Gives the value behind the colon of the first line that starts with `prefix`: "model name\t:
// Some CPU" yields "Some CPU". A file that cannot be opened reads as having no lines and ends in
// "unknown".
std::string first_line_with(const char* file, const char* prefix) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            return line.substr(line.find_first_not_of(" \t", line.find(':') + 1));
    return "unknown";
}

// A file that cannot be opened, an empty one and a blank first line all come out as "unknown", so
// the header keeps its shape on hosts without that /proc or /sys entry.
std::string first_line(const char* file) {
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    return text.empty() ? "unknown" : text;
}

void print_header(const Options& opt) {
    char date[32];
    std::time_t now = std::time(nullptr);
    // gmtime makes this the UTC date, which near midnight can differ from the local one.
    std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&now));
    cpu_set_t cpus;
    // Counts the CPUs this process may run on, not those of the machine: pinned to 4 of 16, it
    // prints 4. A failed call shows as -1.
    int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
    // Zeroed first, so a failing uname prints an empty release instead of stray bytes.
    utsname uts{};
    uname(&uts);
    std::printf("## sysspawn comparison%s\n\n", opt.quick ? " (quick mode: too few rounds to mean anything)" : "");
    std::printf("- date: %s; cores (nproc): %d; CPU: %s\n", date, cores,
                first_line_with("/proc/cpuinfo", "model name").c_str());
    std::printf("- Linux %s; glibc %s; GLib %s; transparent huge pages: %s\n", uts.release,
                gnu_get_libc_version(), glib_version().c_str(),
                first_line("/sys/kernel/mm/transparent_hugepage/enabled").c_str());
    std::printf("- every round runs each contender once, in a fresh random order (seed %u); "
                "a ratio is taken within each round, and the table gives the median of those "
                "ratios and their quartiles\n",
                opt.seed);
    std::printf("- load average (/proc/loadavg) at the start: %s\n", first_line("/proc/loadavg").c_str());
    // Flushed before any section forks, since a child gets a copy of whatever still sits in the
    // stdio buffer.
    std::fflush(stdout);
}

// The launcher is captured by reference and must outlive the contender, which holds for elements
// of the launchers() list. The path is copied, so the caller's string may go.
Contender launch_contender(const Launcher& l, const std::string& path) {
    return {l.name, [&l, path] { return time_once([&] { l.run(path.c_str()); }); }};
}

int launch_section(const Options& opt, std::mt19937& rng) {
    struct Program {
        std::string label, path;
    };
    const std::vector<Program> programs = {{"/bin/true", "/bin/true"}, {"static no-op", opt.noop}};
    std::vector<Contender> contenders;
    for (const Program& p : programs)
        for (const Launcher& l : launchers())
            contenders.push_back(launch_contender(l, p.path));
    for (const Contender& c : contenders)
        c.sample();  // first runs page in the programs and bind symbols
    // The series lie program by program, with the launchers in table order inside each. With 6
    // launchers, launcher 2 of the second program is at 1 * 6 + 2 = 8.
    auto times = run_rounds(contenders, opt.scale.launch_rounds, rng);

    int missed = 0;
    const size_t per_program = launchers().size();
    for (size_t p = 0; p < programs.size(); ++p) {
        // The pointer difference turns the reference launcher into its index. It works only
        // because launcher() gives a reference into the launchers() vector itself; a copy would
        // make the subtraction meaningless.
        const auto& reference = times[p * per_program + (&launcher("posix_spawnp") - launchers().data())];
        std::vector<Row> rows;
        for (size_t i = 0; i < per_program; ++i) {
            const Launcher& l = launchers()[i];
            const auto& t = times[p * per_program + i];
            Row row{l.name, quartiles(t).median, std::nullopt, std::nullopt, ""};
            // The reference gets no ratio, as it would be 1 in each round by construction.
            if (std::strcmp(l.key, "posix_spawnp") != 0)
                row.ratio = quartiles(ratios(t, reference));
            // Ours may cost 2 % more than posix_spawnp: 505 µs against 500 µs is 1.01 and meets
            // the target, 515 µs is 1.03 and misses it.
            if (std::strcmp(l.key, "ours") == 0)
                row.target = Target{Target::AtMost, 1.02};
            if (std::strcmp(l.key, "vfork") == 0)
                row.note = "the kernel's floor";
            rows.push_back(row);
        }
        // Without GLib its launchers are not in the list, so rows with no numbers stand in for
        // them and the table says why they are empty.
        if (!have_glib())
            for (const char* name : {"g_spawn_sync (argv)", "g_spawn_command_line_sync"})
                rows.push_back({name, std::nullopt, std::nullopt, std::nullopt, glib_note});
        missed += print_table("Launch and wait: " + programs[p].label + " (" +
                                  std::to_string(opt.scale.launch_rounds) + " rounds)",
                              "posix_spawnp + waitpid", rows);
    }
    return missed;
}

// A process that holds `mib` MiB of touched memory and, on request, times one
// launch with one of `keys`. The request is one byte (the index), the answer
// the nanoseconds as a double; closing the request pipe ends the worker.
class MemoryWorker {
public:
    // Returns only after the child has touched all its memory, so the page faults of filling it
    // never fall into a sample. A failed pipe or fork ends the whole run.
    MemoryWorker(size_t mib, const std::vector<std::string>& keys, const std::string& path) {
        // Close-on-exec keeps the pipe ends out of the programs that the worker launches.
        int request[2], reply[2];
        if (pipe2(request, O_CLOEXEC) != 0 || pipe2(reply, O_CLOEXEC) != 0)
            fail("pipe2", std::strerror(errno));
        pid_ = fork();
        if (pid_ < 0)
            fail("fork", std::strerror(errno));
        if (pid_ == 0) {
            // The child must drop its own copy of the request pipe's write end. With it open, read
            // would never report the end of the pipe and the worker would wait forever.
            close(request[1]);
            close(reply[0]);
            serve(mib, keys, path, request[0], reply[1]);
        }
        close(request[0]);
        close(reply[1]);
        request_ = request[1];
        reply_ = reply[0];
        receive();  // the memory is touched
    }
    // Closing the request pipe makes the worker's read return 0, which ends its loop. Only then
    // can the wait finish, so the close has to come first; a wait cut short by a signal is
    // repeated.
    ~MemoryWorker() {
        close(request_);
        close(reply_);
        int w_status;
        while (waitpid(pid_, &w_status, 0) < 0 && errno == EINTR) {
        }
    }
    MemoryWorker(const MemoryWorker&) = delete;
    MemoryWorker& operator=(const MemoryWorker&) = delete;

    // One request and one answer at a time: the call blocks until the launch is done, so no two
    // launches of the same worker overlap. `index` counts into the keys given to the constructor
    // and has to fit a char.
    double sample(size_t index) {
        char byte = static_cast<char>(index);
        if (write(request_, &byte, 1) != 1)
            fail("request to memory worker", std::strerror(errno));
        return receive();
    }

private:
    // Runs in the child only and leaves through _exit, so neither the parent's exit handlers nor
    // its copied stdio buffers are run or written a second time.
    [[noreturn]] static void serve(size_t mib, const std::vector<std::string>& keys, const std::string& path,
                                   int in, int out) {
        // A shift by 20 turns MiB into bytes: 512 becomes 536,870,912.
        size_t bytes = mib << 20;
        auto* memory = static_cast<volatile char*>(std::malloc(bytes));
        // malloc(0) may return null, which is no failure for the worker that holds nothing.
        if (memory == nullptr && bytes != 0)
            fail("malloc", std::to_string(mib) + " MiB");
        // One write per 4096 bytes makes the kernel back the range with real memory; untouched
        // pages would add little to what fork has to copy. The volatile pointer keeps the compiler
        // from dropping writes that nobody reads.
        for (size_t i = 0; i < bytes; i += 4096)
            memory[i] = 1;
        double ns = 0;
        // Each pass first sends the last result and then waits for the next request. The first
        // pass therefore sends 0, which is the ready signal the constructor waits for, and a
        // closed pipe on either side ends the loop.
        for (char index;; ) {
            if (write(out, &ns, sizeof ns) != sizeof ns || read(in, &index, 1) != 1)
                break;
            // at() throws on an index outside the keys, so a wrong request cannot time the wrong
            // launcher.
            const Launcher& l = launcher(keys.at(static_cast<size_t>(index)));
            ns = time_once([&] { l.run(path.c_str()); });
        }
        std::free(const_cast<char*>(memory));
        _exit(0);
    }

    // Used for the ready signal and for results alike. A worker that died closes its end, the read
    // comes back short and the run ends here instead of using an unset number.
    double receive() {
        double ns;
        if (read(reply_, &ns, sizeof ns) != sizeof ns)
            fail("memory worker", "ended early");
        return ns;
    }

    pid_t pid_ = -1;
    int request_ = -1, reply_ = -1;
};

// /proc/meminfo counts in kB and strtoull stops at the blank before the unit: "8192000 kB" gives
// 8000 MiB. If the entry is missing, "unknown" parses as 0 and all sizes are skipped.
size_t available_mib() {
    std::string kb = first_line_with("/proc/meminfo", "MemAvailable");
    return static_cast<size_t>(std::strtoull(kb.c_str(), nullptr, 10) / 1024);
}

// The position in this list is the byte sent to a worker, and also the column order of the plot
// file. "ours" has to stay first, because the reference contender asks for index 0.
const std::vector<std::string> memory_keys = {"ours", "posix_spawnp", "fork", "system"};

// Per size and launcher: the times, and the per-round ratios to ours with no
// memory in the same round.
struct MemoryResults {
    std::map<size_t, std::map<std::string, std::vector<double>>> times, vs_ours;

    // Runs `keys` in both workers, interleaved, plus ours in the empty one as
    // the reference of every round.
    void run(MemoryWorker& none, MemoryWorker& full, size_t mib, const std::vector<std::string>& keys,
             int rounds, std::mt19937& rng) {
        // Slot 0 is the reference for all the ratios below. `slots` runs parallel to `contenders`
        // and records under which size and launcher each series is to be filed.
        std::vector<Contender> contenders = {{"ours", [&none] { return none.sample(0); }}};
        std::vector<std::pair<size_t, std::string>> slots = {{0, "ours"}};
        for (size_t held : {size_t{0}, mib}) {
            MemoryWorker& worker = held ? full : none;
            for (const std::string& key : keys) {
                // Ours with no memory is already there as the reference; a second entry would time
                // it twice and file it twice per round.
                if (held == 0 && key == "ours")
                    continue;
                size_t index = std::find(memory_keys.begin(), memory_keys.end(), key) - memory_keys.begin();
                contenders.push_back({key, [&worker, index] { return worker.sample(index); }});
                slots.emplace_back(held, key);
            }
        }
        auto t = run_rounds(contenders, rounds, rng);
        for (size_t i = 0; i < slots.size(); ++i) {
            auto r = ratios(t[i], t[0]);
            auto& times_at = times[slots[i].first][slots[i].second];
            auto& ratios_at = vs_ours[slots[i].first][slots[i].second];
            // Results are appended, because the empty worker takes part for each size. With both
            // full-scale sizes, ours with none collects 2 * (1500 + 30) = 3060 times, while ours
            // at 4096 MiB has 1500.
            times_at.insert(times_at.end(), t[i].begin(), t[i].end());
            ratios_at.insert(ratios_at.end(), r.begin(), r.end());
        }
    }
};

int memory_section(const Options& opt, std::mt19937& rng) {
    const std::string path = "/bin/true";
    MemoryResults results;
    std::vector<std::string> notes;
    {
        // Both sides of every comparison run in a worker of their own, so that
        // the memory held is the only difference between them.
        MemoryWorker none(0, memory_keys, path);
        for (size_t mib : opt.scale.memory_mib) {
            // Keeps 512 MiB spare for the rest of the host, so 4096 MiB is tried only with 4608
            // MiB or more available. A skipped size turns into a note below the table.
            if (mib + 512 > available_mib()) {
                notes.push_back(std::to_string(mib) + " MiB skipped: only " + std::to_string(available_mib()) +
                                " MiB available");
                continue;
            }
            // This worker is forked while `none` is open and so inherits the parent's end of its
            // request pipe. It has to be gone before `none` is destroyed, or that pipe would not
            // close for the other worker; the inner scope sees to that.
            MemoryWorker full(mib, memory_keys, path);  // freed before the next size
            results.run(none, full, mib, {"ours", "posix_spawnp"}, opt.scale.memory_rounds, rng);
            // fork + exec copies the page tables: far too slow for as many rounds.
            results.run(none, full, mib, {"fork", "system"}, opt.scale.memory_slow_rounds, rng);
        }
    }

    std::vector<Row> rows;
    // Stays null without a file name, and also if the file cannot be opened; the table is printed
    // either way.
    std::FILE* plot = opt.plot_data.empty() ? nullptr : std::fopen(opt.plot_data.c_str(), "w");
    if (plot)
        std::fprintf(plot, "# MiB SYS_spawn_process posix_spawnp fork+execvp system (median µs)\n");
    // The map is sorted by size, so the rows for no memory come first and the rest follow in
    // rising order.
    for (auto& [mib, per_key] : results.times) {
        if (plot)
            std::fprintf(plot, "%zu", mib);
        for (const std::string& key : memory_keys) {
            const auto& t = per_key[key];
            Row row{std::string(launcher(key).name) + ", " + (mib ? std::to_string(mib) + " MiB" : "none"),
                    quartiles(t).median, quartiles(results.vs_ours[mib][key]), std::nullopt, ""};
            // This series was divided by itself, so its ratio says nothing and is left out.
            if (mib == 0 && key == "ours")
                row.ratio.reset();
            // Checked at the 4096 MiB size alone: 1.05 means that holding 4 GiB may add 5 % to a
            // launch made with none. Quick mode has no such size and sets no target here.
            if (mib == 4096 && key == "ours")
                row.target = Target{Target::AtMost, 1.05};
            if (key == "fork" || key == "system")
                row.note = std::to_string(opt.scale.memory_slow_rounds) + " rounds";
            rows.push_back(row);
            if (plot)
                std::fprintf(plot, " %.1f", *row.median_ns / 1e3);
        }
        if (plot)
            std::fprintf(plot, "\n");
    }
    if (plot)
        std::fclose(plot);
    for (const std::string& note : notes)
        rows.push_back({note, std::nullopt, std::nullopt, std::nullopt, ""});
    return print_table("Launch and wait of /bin/true while the parent holds touched memory (" +
                           std::to_string(opt.scale.memory_rounds) + " rounds per size)",
                       "SYS_spawn_process with none", rows);
}

// Ratios are a contender's time over ours, so larger is better for ours and the targets are lower
// bounds: 12 µs for wordexp against 4 µs gives 3 and meets the 2 asked for.
int prep_section(const Options& opt, std::mt19937& rng) {
    const auto texts = command_texts();
    const double min_ns = opt.scale.prep_sample_ns;
    std::vector<Contender> contenders;
    // The samples hold references into `texts` and opt.other_builds, both of which must stay
    // unchanged until the rounds are over.
    for (const CommandText& t : texts) {
        contenders.push_back({"ours", batched([&t] { prepare_ours(t.ours); }, min_ns)});
        contenders.push_back({"wordexp", batched([&t] { prepare_wordexp(t.shell); }, min_ns)});
        if (have_glib())
            contenders.push_back({"glib", batched([&t] { prepare_glib(t.ours); }, min_ns)});
        contenders.push_back({"limit", batched([&t] { prepare_limit(t.ours); }, min_ns)});
        for (const OtherBuild& b : opt.other_builds)
            contenders.push_back({b.label, batched([&b, &t] { prepare_other(b, t.ours); }, min_ns)});
    }
    auto times = run_rounds(contenders, opt.scale.prep_rounds, rng);

    std::vector<Row> rows;
    // Indices inside one text's group: ours 0, wordexp 1, GLib 2 if present, then the limit, then
    // the other builds. With GLib and two other builds a group has 6 entries, and the third text's
    // limit is at 2 * 6 + 3 = 15.
    const size_t limit = have_glib() ? 3 : 2;
    const size_t per_text = limit + 1 + opt.other_builds.size();
    for (size_t t = 0; t < texts.size(); ++t) {
        const auto* base = &times[t * per_text];
        // `i` is the index within the group, not the row's place in the table, so rows can be
        // printed in another order than they were timed.
        auto row = [&](const std::string& name, size_t i, std::optional<Target> target, const char* note = "") {
            std::optional<Quartiles> q;
            if (i != 0)
                q = quartiles(ratios(base[i], base[0]));
            rows.push_back({texts[t].label + ": " + name, quartiles(base[i]).median, q, target, note});
        };
        row("SYS_cmd_line_subs + SYS_build_spawn_args", 0, std::nullopt);
        // Timed last in the group but shown right below our own row, for easy comparison.
        for (size_t b = 0; b < opt.other_builds.size(); ++b)
            row("the same, " + opt.other_builds[b].label, limit + 1 + b, Target{Target::AtLeast, 1},
                "ratio ≥ 1: ours at least as fast");
        row("wordexp (WRDE_NOCMD)", 1, Target{Target::AtLeast, 2}, "expands ${NAME} in place of SUB[NAME]");
        if (have_glib())
            row("g_shell_parse_argv", 2, Target{Target::AtLeast, 3}, "splits only");
        else
            rows.push_back({texts[t].label + ": g_shell_parse_argv", std::nullopt, std::nullopt, std::nullopt,
                            glib_note});
        // The second text, the one with references, gets no bound: the limit only copies and cuts
        // and does no substitution. For the others, a limit of 1 µs against 4 µs for ours is just
        // 0.25.
        std::optional<Target> floor;
        if (t != 1)
            floor = Target{Target::AtLeast, 0.25};
        row("memcpy + one scan (the limit)", limit, floor, "ratio ≥ 0.25: ours within 4× of it");
    }
    return print_table("Command preparation (" + std::to_string(opt.scale.prep_rounds) + " rounds)",
                       "SYS_cmd_line_subs + SYS_build_spawn_args on the same text", rows);
}

int scaling_section(const Options& opt, std::mt19937& rng) {
    const std::vector<size_t> counts = {1024, 8192, 65536};
    std::vector<std::string> texts;
    std::vector<Contender> contenders;
    // The reservation is required: each sample keeps a reference to its string, and a vector that
    // grew would move the strings away from under them.
    texts.reserve(counts.size());
    for (size_t n : counts) {
        texts.push_back(reference_text(n));
        contenders.push_back({std::to_string(n), batched([&t = texts.back()] { substitute_only(t); },
                                                         opt.scale.scaling_sample_ns)});
    }
    auto times = run_rounds(contenders, opt.scale.scaling_rounds, rng);
    std::vector<Row> rows;
    for (size_t i = 0; i < counts.size(); ++i) {
        Row row{"SYS_cmd_line_subs, " + std::to_string(counts[i]) + " references (" +
                    std::to_string(texts[i].size()) + " chars)",
                quartiles(times[i]).median, std::nullopt, std::nullopt, ""};
        // Each count is 8 times the one before, so linear work gives a ratio near 8 and quadratic
        // work one near 64. The target of 9 leaves some room for noise and still tells the two
        // apart.
        if (i > 0) {
            row.ratio = quartiles(ratios(times[i], times[i - 1]));
            row.target = Target{Target::AtMost, 9};
            row.note = "linear is 8";
        }
        rows.push_back(row);
    }
    return print_table("Substitution scaling (" + std::to_string(opt.scale.scaling_rounds) + " rounds)",
                       "the row above (8× fewer references)", rows);
}

// Per program, contender and thread count: launches per second, median over rounds.
void print_rates(const std::string& title, const std::vector<int>& counts, const std::vector<std::string>& names,
                 const std::vector<std::vector<std::vector<double>>>& ns) {
    std::printf("\n### %s\n\n| Contender |", title.c_str());
    for (int n : counts)
        std::printf(" %d thread%s |", n, n == 1 ? "" : "s");
    std::printf("\n|---|");
    for (size_t i = 0; i < counts.size(); ++i)
        std::printf("---:|");
    std::printf("\n");
    for (size_t l = 0; l < names.size(); ++l) {
        std::printf("| %s |", names[l].c_str());
        for (size_t c = 0; c < counts.size(); ++c) {
            std::vector<double> rates;
            // Converted round by round before the median is taken: 50,000 ns per launch is 20,000
            // launches per second.
            for (double t : ns[l][c])
                rates.push_back(1e9 / t);
            std::printf(" %.0f |", quartiles(rates).median);
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

int threads_section(const Options& opt, std::mt19937& rng) {
    struct Program {
        std::string label, path;
    };
    const std::vector<Program> programs = {{"/bin/true", "/bin/true"}, {"static no-op", opt.noop}};
    const std::vector<int> counts = {1, 2, 4, 8, 16};
    const auto& ls = thread_launchers();
    const int per_thread = opt.scale.threads_launches;
    std::vector<Contender> contenders;
    for (const Program& p : programs)
        for (int n : counts)
            for (const Launcher& l : ls)
                contenders.push_back({l.name, [&l, path = p.path, n, per_thread] {
                                          return time_threads(l, path, n, per_thread);
                                      }});
    for (const Contender& c : contenders)
        c.sample();  // first runs page in the programs and bind symbols
    auto times = run_rounds(contenders, opt.scale.threads_rounds, rng);
    // With 4 launchers, launcher 2 at 8 threads for the second program is (1 * 5 + 3) * 4 + 2 =
    // 34.
    auto at = [&](size_t p, size_t c, size_t l) -> const std::vector<double>& {
        return times[(p * counts.size() + c) * ls.size() + l];
    };
    // posix_spawnp has to be in the list, since its position is used as an index without a further
    // check.
    const size_t reference = std::find_if(ls.begin(), ls.end(), [](const Launcher& l) {
                                 return std::strcmp(l.key, "posix_spawnp") == 0;
                             }) - ls.begin();

    std::FILE* plot = opt.threads_plot_data.empty() ? nullptr : std::fopen(opt.threads_plot_data.c_str(), "w");
    if (plot)
        std::fprintf(plot, "# threads SYS_spawn_process posix_spawnp+waitpid SYS_spawn_process-under-mutex "
                           "g_spawn_sync (launches/s, median; one block per program)\n");
    int missed = 0;
    for (size_t p = 0; p < programs.size(); ++p) {
        std::vector<Row> rows;
        for (size_t c = 0; c < counts.size(); ++c) {
            const std::string threads = ", " + std::to_string(counts[c]) + (counts[c] == 1 ? " thread" : " threads");
            for (size_t l = 0; l < ls.size(); ++l) {
                Row row{ls[l].name + threads, quartiles(at(p, c, l)).median, std::nullopt, std::nullopt, ""};
                // Compared with posix_spawnp at the same thread count, so the ratio shows the
                // difference between launchers and not the effect of adding threads.
                if (l != reference)
                    row.ratio = quartiles(ratios(at(p, c, l), at(p, c, reference)));
                if (std::strcmp(ls[l].key, "ours") == 0 && counts[c] == 8)
                    row.target = Target{Target::AtMost, 1.05};
                rows.push_back(row);
            }
            if (!have_glib())
                rows.push_back({"g_spawn_sync (argv)" + threads, std::nullopt, std::nullopt, std::nullopt, glib_note});
        }
        const std::string what = programs[p].label + " (" + std::to_string(opt.scale.threads_rounds) + " rounds, " +
                                 std::to_string(per_thread) + " launches per thread per sample)";
        missed += print_table("Launch and wait from several threads at once, time per launch: " + what,
                              "posix_spawnp + waitpid at the same thread count", rows);

        // Regroups the same times by launcher first, as print_rates expects; nothing is measured
        // again.
        std::vector<std::string> names;
        std::vector<std::vector<std::vector<double>>> ns(ls.size());
        for (size_t l = 0; l < ls.size(); ++l) {
            names.push_back(ls[l].name);
            for (size_t c = 0; c < counts.size(); ++c)
                ns[l].push_back(at(p, c, l));
        }
        print_rates("Launches per second from several threads at once: " + programs[p].label +
                        " (median over rounds)",
                    counts, names, ns);

        if (plot) {
            // The earlier block already ended its last line, so the two extra newlines leave two
            // blank lines between the programs' blocks.
            std::fprintf(plot, "%s# %s\n", p ? "\n\n" : "", programs[p].label.c_str());
            for (size_t c = 0; c < counts.size(); ++c) {
                std::fprintf(plot, "%d", counts[c]);
                // This order is the column order announced in the file's first line.
                for (const char* key : {"ours", "posix_spawnp", "ours_locked", "g_spawn_sync"}) {
                    auto l = std::find_if(ls.begin(), ls.end(),
                                          [key](const Launcher& x) { return std::strcmp(x.key, key) == 0; });
                    // A launcher that is not built in still fills its column, so the columns
                    // behind it do not shift.
                    if (l == ls.end()) {
                        std::fprintf(plot, " ?");
                        continue;
                    }
                    std::vector<double> rates;
                    for (double t : at(p, c, l - ls.begin()))
                        rates.push_back(1e9 / t);
                    std::fprintf(plot, " %.0f", quartiles(rates).median);
                }
                std::fprintf(plot, "\n");
            }
        }
    }
    if (plot)
        std::fclose(plot);
    return missed;
}

// These adapters give sections with differing parameters the one signature that the table in main
// can hold. The ones that pass opt.noop use the bare name found through PATH.
int defaults(const Options& opt, std::mt19937& rng) { return defaults_section(opt.noop, opt.quick, rng); }
int settings(const Options& opt, std::mt19937& rng) { return settings_section(opt.noop, opt.quick, rng); }
int descriptors(const Options& opt, std::mt19937& rng) { return descriptors_section(opt.noop, opt.quick, rng); }
int deadline(const Options& opt, std::mt19937& rng) { return deadline_section(opt.quick, rng); }
int environment(const Options& opt, std::mt19937& rng) { return environment_section(opt.noop, opt.quick, rng); }
int capture(const Options& opt, std::mt19937& rng) { return capture_section(opt.quick, rng); }
// Takes no random numbers, so running it leaves the generator as it was for the sections after it.
int peak_memory(const Options& opt, std::mt19937&) { return peak_memory_section(opt.quick); }
int input(const Options& opt, std::mt19937& rng) { return input_section(opt.quick, rng); }
int wait_any(const Options& opt, std::mt19937&) { return wait_any_section(opt.quick); }
int jobs(const Options& opt, std::mt19937& rng) { return run_jobs_section(opt.quick, rng); }
// Passes the program by path, unlike the adapters that hand over the bare name.
int start(const Options& opt, std::mt19937& rng) { return start_section(opt.noop_path, opt.quick, rng); }
int cgroup(const Options& opt, std::mt19937& rng) { return cgroup_launch_section(opt.noop_path, opt.quick, rng); }
int end_group(const Options& opt, std::mt19937& rng) { return end_group_jobs_section(opt.quick, rng); }
int remote(const Options& opt, std::mt19937& rng) { return remote_section(opt.quick, rng); }
int hosts(const Options& opt, std::mt19937& rng) { return hosts_section(opt.quick, rng); }

// Writes to stderr, so a usage error never ends up in a table redirected from stdout.
[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: sysspawn_compare [--quick] [--noop PATH] [--plot-data FILE] [--threads-plot-data FILE]\n"
                 "                        [--seed N] [--prep-library LABEL=PATH]...\n"
                 "                        [--only launch|defaults|settings|fds|deadline|env|capture|rss|input|threads|memory|\n"
                 "                                prep|scaling|wait_any|jobs|start|cgroup|end-group|\n"
                 "                                remote|hosts[,GROUP...]]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    // Tested before the option loop, which has no branch for this flag, and before anything is
    // printed.
    if (argc == 3 && std::strcmp(argv[1], kStartWorkerFlag) == 0)
        start_worker(argv[2]);
    Options opt;
    // The time is only the default; the header prints the seed in use, so --seed can repeat the
    // same draws with the same sections. Running fewer sections changes what the later ones draw.
    opt.seed = static_cast<unsigned>(std::time(nullptr));
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option that needs a value but comes last matches no branch and ends in usage().
        bool has_value = i + 1 < argc;
        if (arg == "--quick") {
            opt.quick = true;
            opt.scale = quick_scale;
        } else if (arg == "--noop" && has_value) {
            opt.noop = argv[++i];
        } else if (arg == "--plot-data" && has_value) {
            opt.plot_data = argv[++i];
        } else if (arg == "--threads-plot-data" && has_value) {
            opt.threads_plot_data = argv[++i];
        } else if (arg == "--seed" && has_value) {
            opt.seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--only" && has_value) {
            opt.only = argv[++i];
        } else if (arg == "--prep-library" && has_value && std::strchr(argv[i + 1], '=')) {
            std::string value = argv[++i];
            // Splits at the first '=', so the path may contain one but the label may not.
            size_t eq = value.find('=');
            opt.other_builds.push_back(load_other_build(value.substr(0, eq), value.substr(eq + 1)));
        } else {
            usage();
        }
    }
    // Has to run before on_path replaces the path with a bare name. A path that does not resolve
    // is kept as given, and freeing the null result is harmless.
    char* resolved = realpath(opt.noop.c_str(), nullptr);
    opt.noop_path = resolved ? resolved : opt.noop;
    std::free(resolved);
    opt.noop = bench::on_path(opt.noop);
    std::mt19937 rng(opt.seed);
    set_verdicts(!opt.quick);
    print_header(opt);
    struct Section {
        const char* name;
        int (*run)(const Options&, std::mt19937&);
    };
    // Sections run in this order, whatever order --only lists them in. The names are what --only
    // accepts and have to agree with the usage text.
    const Section sections[] = {
        {"launch", launch_section}, {"defaults", defaults}, {"settings", settings}, {"fds", descriptors},
        {"deadline", deadline}, {"env", environment}, {"capture", capture}, {"rss", peak_memory},
        {"input", input}, {"threads", threads_section}, {"memory", memory_section},
        {"prep", prep_section}, {"scaling", scaling_section}, {"wait_any", wait_any}, {"jobs", jobs},
        {"start", start}, {"cgroup", cgroup}, {"end-group", end_group}, {"remote", remote}, {"hosts", hosts}};
    // --only takes one group or several, comma-separated, so related tables come from one run.
    const std::string only = "," + opt.only + ",";
    int missed = 0;
    // The commas on both sides make only whole names match: "launch,prep" becomes ",launch,prep,",
    // which contains ",prep," but would not match a mere part of a name.
    for (const Section& s : sections)
        if (opt.only.empty() || only.find("," + std::string(s.name) + ",") != std::string::npos)
            missed += s.run(opt, rng);
    std::printf("\nTargets missed: %d%s. Load average at the end: %s\n", missed,
                opt.quick ? " (quick mode: not meaningful)" : "", first_line("/proc/loadavg").c_str());
    // Missed targets are reported in the text only and do not change the exit status.
    return 0;
}
