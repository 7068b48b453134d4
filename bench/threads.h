// Launch and wait from several threads at once: the launchers a multi-threaded
// caller would pick, and the timing of one burst of them.
#ifndef SYSSPAWN_BENCH_THREADS_H
#define SYSSPAWN_BENCH_THREADS_H

#include <string>
#include <vector>

namespace bench {

// Starts `path` with no arguments and waits for it; returns an empty text on
// success (started, waited for, status 0), else what went wrong.
struct ThreadLauncher {
    const char* key;
    const char* name;
    std::string (*once)(const char* path);
};

// In table order: ours, the raw reference, ours under one caller's mutex, and
// GLib's where GLib was found at build time.
const std::vector<ThreadLauncher>& thread_launchers();

// Releases `threads` threads at once, each launching `path` `per_thread` times
// in a loop, and returns the wall time from the release to the last thread's
// end divided by the number of launches. Any failed launch ends the whole run
// with the count of failures: a wrong status must not pass as speed.
double time_threads(const ThreadLauncher& l, const std::string& path, int threads, int per_thread);

}  // namespace bench

#endif
