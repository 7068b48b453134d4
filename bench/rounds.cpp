// SPDX-License-Identifier: MIT
#include "rounds.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace bench {

// Times contenders in rounds and turns the samples into quartiles, ratios and Markdown tables with
// verdicts. The order is reshuffled each round so that no contender keeps a fixed place, yet
// times[c][r] is always contender c in round r, which lets ratios pair the series by index. Times
// are taken to be in nanoseconds throughout. The verdicts depend on one shared flag, so
// set_verdicts has to be called before the tables it should affect.
std::vector<std::vector<double>> run_rounds(const std::vector<Contender>& contenders, int rounds,
                                            std::mt19937& rng) {
    std::vector<std::vector<double>> times(contenders.size());
    std::vector<size_t> order(contenders.size());
    std::iota(order.begin(), order.end(), size_t{0});
    for (int r = 0; r < rounds; ++r) {
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t c : order)
            times[c].push_back(contenders[c].sample());
    }
    return times;
}

double time_once(const std::function<void()>& call) {
    // A steady clock, since an adjustment of the system time must not show up in a measurement.
    auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

std::function<double()> batched(std::function<void()> call, double min_ns) {
    call();  // warm caches and lazy binding before calibrating
    long batch = 1;
    // Doubles the batch until one takes min_ns: a 100 ns call with min_ns 1000 goes 1, 2, 4, 8 and
    // stops at 16, about 1600 ns. The cap ends the search for calls too quick to get there.
    for (;;) {
        double ns = time_once([&] { for (long i = 0; i < batch; ++i) call(); });
        if (ns >= min_ns || batch >= (1L << 24))
            break;
        batch *= 2;
    }
    // The returned function owns `call` and keeps the batch size found here; each sample is the
    // mean time per call over a whole batch.
    return [call = std::move(call), batch] {
        return time_once([&] { for (long i = 0; i < batch; ++i) call(); }) / batch;
    };
}

// Linear interpolation between order statistics, as most tools compute it.
static double quantile(const std::vector<double>& sorted, double q) {
    // For 10, 20, 30, 40 and q 0.25, pos is 0.75, so the result lies three quarters of the way
    // from 10 to 20: 17.5. The input must not be empty, or size() - 1 would wrap around.
    double pos = q * (sorted.size() - 1);
    size_t lo = static_cast<size_t>(pos);
    size_t hi = std::min(lo + 1, sorted.size() - 1);
    return sorted[lo] + (pos - lo) * (sorted[hi] - sorted[lo]);
}

Quartiles quartiles(std::vector<double> values) {
    if (values.empty())
        return {NAN, NAN, NAN};
    // Sorts a copy taken by value, so the caller's series stays in round order for pairing.
    std::sort(values.begin(), values.end());
    return {quantile(values, 0.25), quantile(values, 0.5), quantile(values, 0.75)};
}

std::vector<double> ratios(const std::vector<double>& num, const std::vector<double>& den) {
    std::vector<double> out;
    for (size_t r = 0; r < num.size() && r < den.size(); ++r)
        out.push_back(num[r] / den[r]);
    return out;
}

static std::string duration_text(double ns) {
    char buf[32];
    if (ns < 1e3)
        std::snprintf(buf, sizeof buf, "%.0f ns", ns);
    else if (ns < 1e6)
        std::snprintf(buf, sizeof buf, "%.1f µs", ns / 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
    return buf;
}

// Three significant digits, whatever the size of the quotient.
static std::string ratio_text(double x) {
    char buf[32];
    // Prints 1.25 as 1.250, 12.5 as 12.5 and 250 as 250.
    std::snprintf(buf, sizeof buf, x < 10 ? "%.3f" : x < 100 ? "%.1f" : "%.0f", x);
    return buf;
}

static bool judging = true;

void set_verdicts(bool on) { judging = on; }

std::string target_text(const Target& t, double value, int* missed, const char* unit) {
    char bound[32];
    std::snprintf(bound, sizeof bound, "%g", t.bound);
    std::string text = (t.kind == Target::AtMost ? "≤ " : "≥ ") + std::string(bound) + unit;
    // Returns before the comparison, so `*missed` stays as it was.
    if (!judging)
        return text + " (no verdict in quick mode)";
    bool met = t.met(value);
    *missed += !met;
    return text + (met ? ": met" : ": **missed**");
}

int print_table(const std::string& title, const std::string& reference, const std::vector<Row>& rows) {
    std::printf("\n### %s\n\nRatio: per-round time / %s in the same round.\n\n", title.c_str(),
                reference.c_str());
    std::printf("| Contender | Median time | Ratio (median) | Q1 – Q3 | Target |\n");
    std::printf("|---|---:|---:|---:|---|\n");
    int missed = 0;
    for (const Row& row : rows) {
        std::string time = row.median_ns ? duration_text(*row.median_ns) : "–";
        std::string ratio = "–", spread = "–", target;
        if (row.ratio) {
            ratio = ratio_text(row.ratio->median);
            spread = ratio_text(row.ratio->q1) + " – " + ratio_text(row.ratio->q3);
        } else if (row.median_ns) {
            ratio = "1 (reference)";
        }
        // A target is judged on the median ratio; without a ratio it is neither printed nor
        // counted.
        if (row.target && row.ratio)
            target = target_text(*row.target, row.ratio->median, &missed);
        if (!row.note.empty())
            target += (target.empty() ? "" : "; ") + row.note;
        std::printf("| %s | %s | %s | %s | %s |\n", row.what.c_str(), time.c_str(), ratio.c_str(),
                    spread.c_str(), target.c_str());
    }
    std::fflush(stdout);
    return missed;
}

}  // namespace bench
