// SPDX-License-Identifier: MIT
#include "cgroup_launch.h"
#include "start.h"

#include "cgroup_floor.h"
#include "contenders.h"
#include "host_load.h"
#include "rounds.h"

#include <sysspawn.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

namespace bench {
namespace {

// Compares one waiting launch in four option sets with the hand-made cgroup floor, first on the
// host as it is and then with many idle processes added. run_size builds the contenders program by
// program and sorts the flat list of times back into slots, print_size turns the slots into a
// table, and print_growth sets the two sizes side by side. The order in which contenders are
// pushed must match the Slot enum, since times are found by position. Without a usable cgroup
// home, the cgroup slots stay empty and must not be read.
constexpr size_t kManyProcesses = 2000;
// An upper bound on a ratio of times: a cgroup launch may take at most 1.15 times as long as the
// floor, so 230 µs against 200 µs is just on it.
constexpr double kFloorTarget = 1.15;


SYS_spawn_options with_cgroup(bool end_group) {
    SYS_spawn_options o;
    o.cgroup = 1;
    o.end_group_on_exit = end_group ? 1 : 0;
    return o;
}

// The job gets a process group of its own, so ending the group does not reach the bench, which
// stays in another.
SYS_spawn_options group_ended() {
    SYS_spawn_options o;
    o.new_process_group = 1;
    o.end_group_on_exit = 1;
    return o;
}

// The slots of one program's contenders, in the order they are pushed.
enum Slot : size_t { kPlain, kGroup, kCgroup, kCgroupEnd, kFloor, kSlots };

// Medians of one host size, for the table that sets the sizes side by side.
struct SizeResult {
    // Taken by run_size after its rounds, so it is a count at one moment, not an average over
    // them.
    size_t processes = 0;
    std::vector<std::vector<std::vector<double>>> times;  // [program][slot][round]
};

// The row's time is divided by the reference's, so 150 µs against 100 µs gives 1.5 and smaller is
// faster, the reverse of the throughput tables. A null reference leaves the ratio out.
Row timed(const std::string& what, const std::vector<double>& t, const std::vector<double>* reference,
          std::optional<Target> target = std::nullopt, const std::string& note = "") {
    Row r{what, quartiles(t).median, std::nullopt, target, note};
    if (reference)
        r.ratio = quartiles(ratios(t, *reference));
    return r;
}

Row skipped(const std::string& what) { return {what, std::nullopt, std::nullopt, std::nullopt, cgroup_skip_note()}; }

int print_size(const std::vector<Program>& ps, const SizeResult& s, int rounds, const std::string& fill_note) {
    const bool cg = cgroup_home().usable();
    int missed = 0;
    for (size_t p = 0; p < ps.size(); ++p) {
        const auto& t = s.times[p];
        std::vector<Row> rows = {timed("SYS_spawn_argv_opts, default options", t[kPlain], nullptr)};
        if (cg) {
            rows.push_back(timed("the floor: mkdir, clone3 into the cgroup, waitpid, cgroup.events, rmdir", t[kFloor],
                                 &t[kPlain], std::nullopt, "by hand; ratio to the plain launch"));
            rows.push_back(timed("cgroup ÷ the floor", t[kCgroup], &t[kFloor], Target{Target::AtMost, kFloorTarget}));
            rows.push_back(timed("cgroup + end_group_on_exit ÷ the floor", t[kCgroupEnd], &t[kFloor],
                                 Target{Target::AtMost, kFloorTarget}));
            Row plain_ratio = timed("cgroup ÷ the plain launch", t[kCgroup], &t[kPlain]);
            // The same times already have their median in the row against the floor; this row adds
            // nothing but the other ratio.
            plain_ratio.median_ns.reset();
            rows.push_back(plain_ratio);
        } else {
            for (const char* what : {"the floor: mkdir, clone3 into the cgroup, waitpid, cgroup.events, rmdir",
                                     "cgroup ÷ the floor", "cgroup + end_group_on_exit ÷ the floor"})
                rows.push_back(skipped(what));
        }
        rows.push_back(timed("end_group_on_exit + new_process_group, no cgroup", t[kGroup], &t[kPlain], std::nullopt,
                             "what is left of the group is looked for in /proc"));
        missed += print_table("A job that ends whole: " + ps[p].label + ", " + std::to_string(s.processes) +
                                  " processes on the host" + fill_note + " (" + std::to_string(rounds) + " rounds)",
                              "SYS_spawn_argv_opts, default options (a row with ÷ names its own reference)", rows);
    }
    return missed;
}

SizeResult run_size(const std::vector<Program>& ps, int rounds, std::mt19937& rng) {
    const bool cg = cgroup_home().usable();
    const std::string home = cgroup_home().path;
    std::vector<Contender> contenders;
    for (const Program& p : ps) {
        // Points into a string of `ps`, so the programs must outlive the contenders, whose lambdas
        // keep this bare pointer.
        const char* path = p.path.c_str();
        // The inner lambda copies `launch`, because it is called long after this loop pass and its
        // locals are gone.
        auto add = [&](const char* name, std::function<void()> launch) {
            contenders.push_back({name, [launch] { return time_once(launch); }});
        };
        // Pushed in Slot order. Plain and group come first, so their positions are 0 and 1 whether
        // or not the cgroup contenders follow.
        add("plain", [path] { run_argv_opts(path, SYS_spawn_options{}); });
        add("group", [path] { run_argv_opts(path, group_ended()); });
        if (cg) {
            add("cgroup", [path] { run_argv_opts(path, with_cgroup(false)); });
            add("cgroup + end", [path] { run_argv_opts(path, with_cgroup(true)); });
            add("floor", [path, home] { run_cgroup_floor(path, home); });
        }
    }
    for (const Contender& c : contenders)
        c.sample();  // first runs page in the programs and bind symbols
    auto all = run_rounds(contenders, rounds, rng);
    SizeResult s;
    // Counted while the caller's idle processes are still in scope, so the larger table states the
    // load its rounds ran under.
    s.processes = processes_on_host();
    // Contenders per program, the stride into `all`. With cgroups, the floor of the second program
    // is all[1 * 5 + 4], the tenth; without them, its group launch is all[1 * 2 + 1], the fourth.
    const size_t per = cg ? size_t{kSlots} : size_t{2};
    for (size_t p = 0; p < ps.size(); ++p) {
        // Makes all five slots even if two are filled, so a Slot is a valid index in both cases.
        s.times.emplace_back(kSlots);
        for (size_t i = 0; i < per; ++i)
            s.times[p][i] = all[p * per + i];
    }
    return s;
}

// What the cgroup adds to a launch at both sizes: it should not grow with
// the processes on the host, as the look through /proc does.
void print_growth(const std::vector<Program>& ps, const SizeResult& few, const SizeResult& many) {
    std::printf("\n### A job that ends whole: %zu processes on the host against %zu\n\n", many.processes,
                few.processes);
    std::printf("The medians of the two tables above. Added: the median minus the plain launch's median at that "
                "size.\n\n");
    std::printf("| Program, option | Added at %zu | Added at %zu | Growth (÷) | Ratio to plain at %zu | at %zu |\n",
                few.processes, many.processes, few.processes, many.processes);
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    struct Line {
        const char* what;
        Slot slot;
    };
    std::vector<Line> lines = {{"end_group_on_exit + new_process_group, no cgroup", kGroup}};
    // Put in front of the /proc row, and left out without a cgroup home, where quartiles would be
    // asked for empty vectors.
    if (cgroup_home().usable())
        lines.insert(lines.begin(), {{"cgroup", kCgroup}, {"cgroup + end_group_on_exit", kCgroupEnd},
                                     {"the floor (by hand)", kFloor}});
    for (size_t p = 0; p < ps.size(); ++p)
        for (const Line& l : lines) {
            auto median = [&](const SizeResult& s, Slot slot) { return quartiles(s.times[p][slot]).median; };
            // The median of the per-round ratios, which need not equal the quotient of the two
            // medians in the tables above.
            auto ratio = [&](const SizeResult& s) { return quartiles(ratios(s.times[p][l.slot], s.times[p][kPlain])).median; };
            // With a plain launch of 100 µs and a row of 150 µs at the small size, 50 µs are
            // added; 110 µs and 310 µs at the large size add 200 µs, so the growth prints as 4.00.
            double a = median(few, l.slot) - median(few, kPlain), b = median(many, l.slot) - median(many, kPlain);
            std::printf("| %s, %s | %.1f µs | %.1f µs | %.2f | %.3f | %.3f |\n", ps[p].label.c_str(), l.what, a / 1e3,
                        b / 1e3, b / a, ratio(few), ratio(many));
        }
    std::fflush(stdout);
}

}  // namespace

int cgroup_launch_section(const std::string& noop, bool quick, std::mt19937& rng) {
    const std::vector<Program> ps = programs(noop);
    // The crowded host gets fewer rounds, so its quartiles rest on fewer samples than those of the
    // first table.
    const int few_rounds = quick ? 4 : 2000, many_rounds = quick ? 2 : 500;
    if (!cgroup_home().usable())
        std::printf("\n(No writable cgroup v2: %s. The cgroup rows below are skipped.)\n", cgroup_home().refused.c_str());
    int missed = 0;
    // Has to run before the idle processes are started, or there would be no small size to compare
    // with.
    SizeResult few = run_size(ps, few_rounds, rng);
    missed += print_size(ps, few, few_rounds, "");
    // Declared outside the block because print_growth needs it after the idle processes have gone
    // out of scope.
    SizeResult many;
    {
        // Quick mode adds a few only: enough to run every path.
        IdleProcesses idle(quick ? processes_on_host() + 100 : kManyProcesses);
        std::string note = ", " + std::to_string(idle.started()) + " of them idle children of the bench's";
        if (!idle.refused().empty())
            note += " (no more: " + idle.refused() + ")";
        many = run_size(ps, many_rounds, rng);
        missed += print_size(ps, many, many_rounds, note);
    }
    print_growth(ps, few, many);
    if (cgroup_home().usable())
        std::printf("\nThe floor's folder was still populated after the wait in %ld of its runs (the kernel takes a "
                    "process out of its cgroup after its last switch). Cgroup folders of this run left in %s: %d\n",
                    cgroup_floor_waits(), cgroup_home().path.c_str(), cgroup_folders_left(cgroup_home().path));
    return missed;
}

}  // namespace bench
