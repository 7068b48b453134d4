// SPDX-License-Identifier: MIT
// The comparison's tables for SYS_spawn_process_opts: its default options,
// every setting on, descriptor closing under a high limit, how far a
// deadline's return overshoots, and a child environment of its own. Each prints its tables and returns the number
// of targets missed; `quick` takes a few rounds only.
#ifndef SYSSPAWN_BENCH_PER_LAUNCH_H
#define SYSSPAWN_BENCH_PER_LAUNCH_H

#include <random>
#include <string>

namespace bench {

int defaults_section(const std::string& noop, bool quick, std::mt19937& rng);
int settings_section(const std::string& noop, bool quick, std::mt19937& rng);
int descriptors_section(const std::string& noop, bool quick, std::mt19937& rng);
int deadline_section(bool quick, std::mt19937& rng);
int environment_section(const std::string& noop, bool quick, std::mt19937& rng);

}  // namespace bench

#endif
