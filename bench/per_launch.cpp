// SPDX-License-Identifier: MIT
#include "per_launch.h"

#include "contenders.h"
#include "rounds.h"
#include "setups.h"

#include <sysspawn.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bench {
namespace {

// Times launches through the library against hand-made equivalents and prints a table for each
// comparison. A section builds its contenders, runs them once to warm up, and lets run_rounds
// collect the samples; t[i] then belongs to contenders[i], so the rows depend on the order of that
// list. Each section returns how many targets were missed, summed over its tables. The deadline
// section differs: its samples are overshoots rather than launch times, it has no warm-up, and it
// prints its own table. The environment comparisons first fill the process's own environment,
// which every child in them then inherits or extends.
struct Scale {
    int rounds;            // launch rounds per table
    int close_all_rounds;  // the fork child that closes a million numbers: slow
    int deadline_rounds;
    int deadline_ms;
};

// The values follow the order of Scale's fields. A quick run shrinks only the rounds and the
// deadline; the targets stay the same, so its misses count like those of a full run.
const Scale full_scale{2000, 30, 200, 50};
const Scale quick_scale{6, 2, 2, 10};

const Scale& scale(bool quick) { return quick ? quick_scale : full_scale; }

struct Program {
    std::string label, path;
};

// The no-op has no loader or libc start-up to pay for, so a difference between two launchers is a
// larger share of its time than of /bin/true's.
std::vector<Program> programs(const std::string& noop) { return {{"/bin/true", "/bin/true"}, {"static no-op", noop}}; }

// A contender whose sample is one timed launch.
template <class Launch>
Contender timed(const char* name, Launch launch) {
    // The launch is captured by value because the contender is called long after this function has
    // returned.
    return {name, [launch] { return time_once(launch); }};
}

void warm_up(const std::vector<Contender>& contenders) {
    for (const Contender& c : contenders)
        c.sample();  // first runs page in the programs and bind symbols
}

// Makes one table row from the samples t. Without a reference the row has no ratio; with one, the
// ratio is the quartiles of ratios(t, *reference), not one median divided by the other. Every
// caller here passes two sample lists from the same run_rounds call.
Row row(const char* what, const std::vector<double>& t, const std::vector<double>* reference,
        std::optional<Target> target = std::nullopt, const char* note = "") {
    Row r{what, quartiles(t).median, std::nullopt, target, note};
    if (reference)
        r.ratio = quartiles(ratios(t, *reference));
    return r;
}

const char* scratch_dir() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return dir && *dir ? dir : "/tmp";
}

}  // namespace

int defaults_section(const std::string& noop, bool quick, std::mt19937& rng) {
    const Scale& s = scale(quick);
    // The library resets these signals even with default options, so the fair hand-made
    // counterpart has to do so too. The plain posix_spawnp contender stays the reference, and the
    // cost of the attributes shows up in a row of its own.
    SpawnSetup signals;
    signals.reset_signals = true;
    int missed = 0;
    for (const Program& p : programs(noop)) {
        const char* path = p.path.c_str();
        std::vector<Contender> contenders = {
            timed("posix_spawnp", [path] { launcher("posix_spawnp").run(path); }),
            timed("opts", [path] { run_opts(path, SYS_spawn_options{}); }),
            timed("posix_spawnp_signals", [path, signals] { run_posix_spawnp_with(path, signals); }),
            timed("ours", [path] { launcher("ours").run(path); }),
        };
        warm_up(contenders);
        auto t = run_rounds(contenders, s.rounds, rng);
        std::vector<Row> rows = {
            row("posix_spawnp + waitpid", t[0], nullptr),
            row("SYS_spawn_process_opts, default options", t[1], &t[0], Target{Target::AtMost, 1.02}),
            row("posix_spawnp + waitpid with the defaults' attributes", t[2], &t[0], std::nullopt,
                "empty signal mask; SIGPIPE, SIGXFSZ, SIGCHLD, SIGTERM to default"),
            row("SYS_spawn_process_opts ÷ the row above", t[1], &t[2], std::nullopt,
                "ratio to posix_spawnp with the same attributes, not to the reference"),
            row("SYS_spawn_process (1.x)", t[3], &t[0], std::nullopt, "no attributes"),
        };
        // Row 3 uses the samples of row 1 again, only to set them against another reference; its
        // median would repeat a figure already in the table.
        rows[3].median_ns.reset();
        missed += print_table("Launch and wait with default options: " + p.label + " (" +
                                  std::to_string(s.rounds) + " rounds)",
                              "posix_spawnp + waitpid", rows);
    }
    return missed;
}

int settings_section(const std::string& noop, bool quick, std::mt19937& rng) {
    const Scale& s = scale(quick);
    const char* dir = scratch_dir();
    SYS_spawn_options all;
    all.workdir = dir;
    all.close_other_fds = 1;
    all.new_process_group = 1;
    // Mirrors `all` setting by setting. reset_signals has no counterpart there because the library
    // does it without being asked.
    SpawnSetup same;
    same.reset_signals = true;
    same.new_group = true;
    same.close_from_3 = true;
    same.workdir = dir;
    int missed = 0;
    for (const Program& p : programs(noop)) {
        const char* path = p.path.c_str();
        std::vector<Contender> contenders = {
            timed("by hand", [path, same] { run_posix_spawnp_with(path, same); }),
            timed("opts", [path, all] { run_opts(path, all); }),
            timed("plain", [path] { launcher("posix_spawnp").run(path); }),
        };
        warm_up(contenders);
        auto t = run_rounds(contenders, s.rounds, rng);
        std::vector<Row> rows = {
            row("posix_spawnp + waitpid with the same attributes and file actions", t[0], nullptr),
            row("SYS_spawn_process_opts, workdir + close_other_fds + new_process_group", t[1], &t[0],
                Target{Target::AtMost, 1.02}, "checks the directory in the caller first"),
            row("posix_spawnp + waitpid, no attributes or file actions", t[2], &t[0], std::nullopt,
                "what all the settings cost together"),
        };
        missed += print_table("Launch and wait with every setting on (workdir " + std::string(dir) + "): " +
                                  p.label + " (" + std::to_string(s.rounds) + " rounds)",
                              "posix_spawnp with the same attributes and file actions", rows);
    }
    return missed;
}

// Measures what closing inherited descriptors costs when the limit is high and 1,000 are open. The
// limit is raised for the whole section, and the heading reports the one really in force, together
// with the reason when the wanted 1,048,576 was refused.
int descriptors_section(const std::string& noop, bool quick, std::mt19937& rng) {
    const Scale& s = scale(quick);
    constexpr rlim_t wanted = 1 << 20;
    constexpr int held = 1000;
    FdLimit raised(wanted);
    std::string limit = std::to_string(raised.limit());
    if (raised.refused() != 0)
        limit += " (" + std::to_string(wanted) + " refused: " + std::strerror(raised.refused()) + ")";
    // Holding 1,000 descriptors needs room for the bench's own as well, so twice that number is
    // required. A skipped section returns 0: it counts as no miss.
    if (raised.limit() < rlim_t{2 * held}) {
        std::printf("\n### Descriptor closing under a high limit\n\nSkipped: RLIMIT_NOFILE is %s.\n", limit.c_str());
        std::fflush(stdout);
        return 0;
    }
    SYS_spawn_options closing;
    closing.close_other_fds = 1;
    int missed = 0;
    for (const Program& p : programs(noop)) {
        const char* path = p.path.c_str();
        Contender reference = timed("none open", [path, closing] { run_opts(path, closing); });
        // The descriptors are opened before each timed launch and closed after it.
        auto holding = [](const char* name, std::function<void()> launch) {
            return Contender{name, [launch] {
                                 // fds is destroyed only after time_once has produced the return
                                 // value, so neither the opening nor the closing is in the sample.
                                 OpenFds fds(held);
                                 return time_once(launch);
                             }};
        };
        SpawnSetup by_hand;
        by_hand.close_from_3 = true;
        std::vector<Contender> fast = {
            reference,
            holding("closing", [path, closing] { run_opts(path, closing); }),
            holding("inheriting", [path] { run_opts(path, SYS_spawn_options{}); }),
            timed("by hand, none open", [path, by_hand] { run_posix_spawnp_with(path, by_hand); }),
            holding("by hand", [path, by_hand] { run_posix_spawnp_with(path, by_hand); }),
        };
        // The slow contender gets a run of its own with far fewer rounds, 30 against 2,000. The
        // reference is run again beside it, so that u[1] is compared with u[0] from the same
        // rounds and not with t[0]. Running after the fast list, it finds the program already
        // paged in.
        std::vector<Contender> slow = {reference, holding("fork closing all", [path] { run_fork_close_all(path, wanted); })};
        warm_up(fast);
        auto t = run_rounds(fast, s.rounds, rng);
        auto u = run_rounds(slow, s.close_all_rounds, rng);
        std::vector<Row> rows = {
            row("SYS_spawn_process_opts close_other_fds, no other descriptors open", t[0], nullptr),
            row("SYS_spawn_process_opts close_other_fds, 1,000 descriptors open", t[1], &t[0],
                Target{Target::AtMost, 1.10}, "one close_range in the child"),
            row("SYS_spawn_process_opts default options, 1,000 descriptors open", t[2], &t[0], std::nullopt,
                "the child keeps all 1,000"),
            row("posix_spawnp + addclosefrom_np(3), no other descriptors open", t[3], &t[0]),
            row("posix_spawnp + addclosefrom_np(3), 1,000 open ÷ the row above", t[4], &t[3], std::nullopt,
                "the same 1,000 without the library: the kernel's share"),
            row("fork + close() of every number up to 1048576 + execvp, 1,000 open", u[1], &u[0], std::nullopt,
                "what launchers without close_range do under that limit"),
        };
        // The title gives the rounds of the fast run, so the last row, taken from the slow one,
        // states its own.
        rows.back().note += "; " + std::to_string(s.close_all_rounds) + " rounds";
        missed += print_table("Descriptor closing with RLIMIT_NOFILE " + limit + ": " + p.label + " (" +
                                  std::to_string(s.rounds) + " rounds)",
                              "close_other_fds with no other descriptors open", rows);
    }
    return missed;
}

namespace {

// Call to return, minus the deadline, for a child that SIGTERM ends.
double overshoot_ns(const SYS_spawn_options& options) {
    SYS_spawn_result result;
    auto start = std::chrono::steady_clock::now();
    int rc = SYS_spawn_process_opts("sleep 10", &options, &result);
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0)
        fail("SYS_spawn_process_opts", result.message);
    // Any other ending would time something else, such as the SIGKILL that follows after
    // kill_after_ms, so the run stops instead of recording the sample.
    if (!result.timed_out || result.exited || result.term_signal != SIGTERM)
        fail("deadline", "sleep 10 was not ended by the deadline's SIGTERM");
    return ns - options.timeout_ms * 1e6;
}

}  // namespace

int deadline_section(bool quick, std::mt19937& rng) {
    const Scale& s = scale(quick);
    SYS_spawn_options alone;
    alone.timeout_ms = s.deadline_ms;
    alone.kill_after_ms = 2000;  // never reached: sleep ends at SIGTERM
    // Copied after both times are set, so the two cases differ only in the process group.
    SYS_spawn_options group = alone;
    group.new_process_group = 1;
    std::vector<Contender> contenders = {
        {"alone", [alone] { return overshoot_ns(alone); }},
        {"group", [group] { return overshoot_ns(group); }},
    };
    // Each sample lasts at least the deadline: 200 rounds of two cases at 50 ms take 20 seconds or
    // more, against some 40 ms for a quick run.
    auto t = run_rounds(contenders, s.deadline_rounds, rng);
    const char* names[] = {"child alone", "new_process_group (returns once no member of the group is left)"};

    std::printf("\n### Deadline overshoot: `sleep 10` with timeout_ms %d and kill_after_ms %d (%d rounds)\n\n"
                "Overshoot: the call's return time minus (its start + timeout_ms); the launch itself is in it.\n\n",
                s.deadline_ms, alone.kill_after_ms, s.deadline_rounds);
    std::printf("| Case | Median overshoot | Q1 – Q3 | Target |\n|---|---:|---:|---|\n");
    int missed = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        Quartiles q = quartiles(t[i]);
        // The samples are in nanoseconds and the target is 5 ms, hence the division. target_text
        // also receives the address of missed, which is how a miss reaches the return value.
        std::string target = target_text(Target{Target::AtMost, 5}, q.median / 1e6, &missed, " ms");
        std::printf("| %s | %.2f ms | %.2f – %.2f ms | %s |\n", names[i], q.median / 1e6, q.q1 / 1e6, q.q3 / 1e6,
                    target.c_str());
    }
    std::fflush(stdout);
    return missed;
}

namespace {

// The caller's environment grown to `count` variables with filler ones of an
// ordinary length, which go again at the end.
class FilledEnvironment {
public:
    explicit FilledEnvironment(size_t count) {
        // The index starts at the present size: with 42 variables and a count of 50, the names end
        // in 42 to 49. When there are already 50 or more, nothing is added and the destructor has
        // nothing to remove.
        for (size_t i = size(); i < count; ++i) {
            names_.push_back("SYSSPAWN_BENCH_FILL_" + std::to_string(i));
            setenv(names_.back().c_str(), "/usr/local/share/some/ordinary/value", 1);
        }
    }
    ~FilledEnvironment() {
        for (const std::string& name : names_) unsetenv(name.c_str());
    }
    FilledEnvironment(const FilledEnvironment&) = delete;
    FilledEnvironment& operator=(const FilledEnvironment&) = delete;

    static size_t size() {
        size_t n = 0;
        while (environ[n]) ++n;
        return n;
    }

private:
    std::vector<std::string> names_;
};

// What a caller that prepared its child's list once holds: environ with
// `set` replacing or added.
std::vector<char*> prebuilt(const char* const* set) {
    std::vector<char*> list;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const char* const* s = set; *s; ++s) {
            // The compared length includes the equals sign: for "HOME=/var/lib/job" it is 5, so
            // "HOME=/root" is replaced while "HOMEDIR=/x" is kept.
            size_t n = std::strcspn(*s, "=") + 1;
            replaced = replaced || std::strncmp(*e, *s, n) == 0;
        }
        if (!replaced) list.push_back(*e);
    }
    for (const char* const* s = set; *s; ++s) list.push_back(const_cast<char*>(*s));
    // execve and its relatives find the end of the list by this null pointer.
    list.push_back(nullptr);
    return list;
}

}  // namespace

// env_set of thousands of new names on the caller's 50 variables, against
// `env` given the same whole list: the merge's cost beside the launch's.
int long_lists_tables(const std::string& noop, bool quick, std::mt19937& rng) {
    const int rounds = quick ? 4 : 200;
    FilledEnvironment filled(50);
    int missed = 0;
    for (size_t count : {size_t{10000}, size_t{20000}}) {
        std::vector<std::string> entries;
        for (size_t i = 0; i < count; ++i) entries.push_back("SYSSPAWN_BENCH_SET_" + std::to_string(i) + "=v");
        std::vector<const char*> set, whole;
        // Pointers are taken only once entries has its final size, since growing the vector could
        // move the strings.
        for (const std::string& e : entries) set.push_back(e.c_str());
        set.push_back(nullptr);
        for (char** e = environ; *e; ++e) whole.push_back(*e);
        // The null pointer that ends `set` is copied too and ends `whole`. With 50 variables and
        // 10,000 entries that makes 10,051 pointers. Plain joining is enough because the new names
        // replace none of the caller's.
        whole.insert(whole.end(), set.begin(), set.end());
        // The options carry only pointers, and the contenders copy the options, so `set`, `whole`
        // and `entries` must outlive the rounds; all three last until the end of this pass of the
        // loop.
        SYS_spawn_options by_set, by_env;
        by_set.env_set = set.data();
        by_env.env = whole.data();
        const char* path = noop.c_str();
        std::vector<Contender> contenders = {
            timed("env", [path, by_env] { run_opts(path, by_env); }),
            timed("env_set", [path, by_set] { run_opts(path, by_set); }),
        };
        warm_up(contenders);
        auto t = run_rounds(contenders, rounds, rng);
        std::vector<Row> rows = {
            row("SYS_spawn_process_opts, env of the whole list", t[0], nullptr),
            row("SYS_spawn_process_opts, env_set of the new entries on the caller's", t[1], &t[0], std::nullopt,
                "sorted once by name; the caller's entries looked up in the child"),
        };
        missed += print_table("env_set of " + std::to_string(count) + " new names on the caller's " +
                                  std::to_string(FilledEnvironment::size()) + " variables: static no-op (" +
                                  std::to_string(rounds) + " rounds)",
                              "env given the same whole list", rows);
    }
    return missed;
}

int environment_section(const std::string& noop, bool quick, std::mt19937& rng) {
    const Scale& s = scale(quick);
    // This has to come before prebuilt, which reads environ as it stands, and it stays in scope so
    // that every contender's child sees the same number of variables.
    FilledEnvironment filled(50);
    static const char* const set[] = {"HOME=/var/lib/job", "LC_ALL=C", "SYSSPAWN_BENCH_JOB=17", nullptr};
    const std::vector<char*> envp = prebuilt(set);
    SYS_spawn_options own;
    own.env_set = set;
    // The same PATH, given anew: the library's own search, as for a child PATH of its own.
    const std::string path_entry = std::string("PATH=") + std::getenv("PATH");
    const char* const set_path[] = {"LC_ALL=C", "SYSSPAWN_BENCH_JOB=17", path_entry.c_str(), nullptr};
    SYS_spawn_options own_path;
    own_path.env_set = set_path;
    SpawnSetup same;
    same.reset_signals = true;
    // The prebuilt list already contains the three entries of `set`, so this contender does no
    // merging at launch time; that work is what the env_set row adds.
    same.envp = envp.data();
    int missed = 0;
    for (const Program& p : programs(noop)) {
        const char* path = p.path.c_str();
        std::vector<Contender> contenders = {
            timed("prebuilt", [path, same] { run_posix_spawnp_with(path, same); }),
            timed("env_set", [path, own] { run_opts(path, own); }),
            timed("defaults", [path] { run_opts(path, SYS_spawn_options{}); }),
            timed("env_set PATH", [path, own_path] { run_opts(path, own_path); }),
        };
        warm_up(contenders);
        auto t = run_rounds(contenders, s.rounds, rng);
        std::vector<Row> rows = {
            row("posix_spawnp + waitpid, prebuilt envp, the defaults' attributes", t[0], nullptr),
            row("SYS_spawn_process_opts, 3 env_set entries", t[1], &t[0], Target{Target::AtMost, 1.02},
                "one block for the list; the caller's PATH, searched in the child"),
            row("SYS_spawn_process_opts, default options", t[2], &t[0], std::nullopt, "the caller's environ"),
            row("SYS_spawn_process_opts, 3 env_set entries, PATH one of them", t[3], &t[0], std::nullopt,
                "the child's own PATH, searched in the child"),
        };
        missed += print_table("A child environment of its own: " + std::to_string(FilledEnvironment::size()) +
                                  " variables, 3 env_set entries (1 replacing): " + p.label + " (" +
                                  std::to_string(s.rounds) + " rounds)",
                              "posix_spawnp with a prebuilt envp", rows);
    }
    // Runs once, after both programs, as its tables use the no-op alone. `filled` is still in
    // scope, so the 50 variables are already there and the inner FilledEnvironment adds none.
    return missed + long_lists_tables(noop, quick, rng);
}

}  // namespace bench
