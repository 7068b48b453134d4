// SPDX-License-Identifier: MIT
// Launch and wait from several threads at once: the launchers a multi-threaded
// caller would pick, and the timing of one burst of them.
#ifndef SYSSPAWN_BENCH_THREADS_H
#define SYSSPAWN_BENCH_THREADS_H

#include <string>
#include <vector>

#include "contenders.h"

namespace bench {

// In table order: ours, the raw reference, ours under one caller's mutex, and
// GLib's where GLib was found at build time. Each is one of launchers(), or
// wraps one, and ends the whole run on a failed launch.
const std::vector<Launcher>& thread_launchers();

// Releases `threads` threads at once, each launching `path` `per_thread` times
// in a loop, and returns the wall time from the release to the last thread's
// end divided by the number of launches.
double time_threads(const Launcher& l, const std::string& path, int threads, int per_thread);

}  // namespace bench

#endif
