// SPDX-License-Identifier: MIT
// The comparison's tables for talking to a job: output captured into memory
// against a hand-written poll loop and Python's subprocess.run, the peak
// memory of a capture cut to its limit, and input written through `cat`.
// Each prints its table and returns the number of targets missed; `quick`
// takes a few rounds only.
#ifndef SYSSPAWN_BENCH_CAPTURE_H
#define SYSSPAWN_BENCH_CAPTURE_H

#include <random>

namespace bench {

int capture_section(bool quick, std::mt19937& rng);
int peak_memory_section(bool quick);
int input_section(bool quick, std::mt19937& rng);

}  // namespace bench

#endif
