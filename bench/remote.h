// SPDX-License-Identifier: MIT
// The comparison's tables for launches on other hosts, against an sshd of the
// benchmark's own on loopback addresses: one SYS_spawn_remote_opts against the
// ssh line a careful hand writes (with an A/A pair of that line), and 32 hosts
// at once with sysrun --hosts against pdsh and parallel-ssh, with the words
// each of them delivers intact. Each returns the number of targets missed and
// is skipped, with the reason, where no sshd can be started.
#ifndef SYSSPAWN_BENCH_REMOTE_H
#define SYSSPAWN_BENCH_REMOTE_H

#include <random>

namespace bench {

int remote_section(bool quick, std::mt19937& rng);
int hosts_section(bool quick, std::mt19937& rng);

}  // namespace bench

#endif
