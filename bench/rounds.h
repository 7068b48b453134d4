// SPDX-License-Identifier: MIT
// The interleaved timing harness shared by the comparison sections.
#ifndef SYSSPAWN_BENCH_ROUNDS_H
#define SYSSPAWN_BENCH_ROUNDS_H

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace bench {

// One thing being timed: `sample` runs it once (or a calibrated batch) and
// returns nanoseconds per call.
struct Contender {
    std::string name;
    std::function<double()> sample;
};

// Each round runs every contender once, in a fresh random order, so that the
// machine's drift reaches all of them alike. Returns times[contender][round].
std::vector<std::vector<double>> run_rounds(const std::vector<Contender>& contenders, int rounds,
                                            std::mt19937& rng);

// Nanoseconds that one call of `call` takes.
double time_once(const std::function<void()>& call);

// A sample that repeats `call` often enough to last at least `min_ns`, so that
// the clock's resolution and overhead vanish in short calls.
std::function<double()> batched(std::function<void()> call, double min_ns);

struct Quartiles {
    double q1, median, q3;
};
Quartiles quartiles(std::vector<double> values);

// Round-by-round quotients num[r] / den[r].
std::vector<double> ratios(const std::vector<double>& num, const std::vector<double>& den);

struct Target {
    enum Kind { AtMost, AtLeast } kind;
    double bound;
    bool met(double value) const { return kind == AtMost ? value <= bound : value >= bound; }
};

struct Row {
    std::string what;
    std::optional<double> median_ns;    // empty for a skipped contender
    std::optional<Quartiles> ratio;     // empty for the reference row
    std::optional<Target> target;
    std::string note;
};

// Quick mode's few rounds cannot judge a target: with verdicts off the tables
// show each bound without "met" or "missed" and count nothing as missed.
void set_verdicts(bool on);

// "≤ 1.02: met" for `value` against `t` (`unit` after the bound), or the bound
// alone with verdicts off; adds 1 to `*missed` for a missed target.
std::string target_text(const Target& t, double value, int* missed, const char* unit = "");

// A titled Markdown table; returns the number of targets missed in it.
int print_table(const std::string& title, const std::string& reference, const std::vector<Row>& rows);

}  // namespace bench

#endif
