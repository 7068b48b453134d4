// SPDX-License-Identifier: MIT
// The comparison's table for launches on other hosts, against an sshd of the
// benchmark's own on a loopback address: one SYS_spawn_remote_opts against the
// ssh line a careful hand writes (with an A/A pair of that line). Returns the
// number of targets missed; skipped, with the reason, where no sshd can be started.
#ifndef SYSSPAWN_BENCH_REMOTE_H
#define SYSSPAWN_BENCH_REMOTE_H

#include <random>

namespace bench {

int remote_section(bool quick, std::mt19937& rng);

}  // namespace bench

#endif
