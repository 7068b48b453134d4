// SPDX-License-Identifier: MIT
#include "threads.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace bench {
namespace {

// The caller's lock that a serialised launcher needs: held across the wait too.
std::mutex one_at_a_time;

void run_ours_locked(const char* path) {
    // The lookup runs once, on the first call, so later launches pay only for the mutex and the
    // launch itself.
    static const Launcher& ours = launcher("ours");
    std::lock_guard<std::mutex> lock(one_at_a_time);
    ours.run(path);
}

}  // namespace

const std::vector<Launcher>& thread_launchers() {
    static const std::vector<Launcher> all = [] {
        std::vector<Launcher> ls = {launcher("ours"), launcher("posix_spawnp"),
                                    {"ours_locked", "SYS_spawn_process under one mutex", run_ours_locked}};
        if (have_glib())
            ls.push_back(launcher("g_spawn_sync"));
        return ls;
    }();
    return all;
}

// Both counts must be at least 1: the end time is the largest entry of `ends`, and their product
// is the divisor.
double time_threads(const Launcher& l, const std::string& path, int threads, int per_thread) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::thread> workers;
    // Sized before any thread starts, so each worker writes a slot of its own without a lock; the
    // slots are read only after the joins.
    std::vector<Clock::time_point> ends(static_cast<size_t>(threads));
    std::mutex gate;
    std::condition_variable changed;
    int ready = 0;
    bool go = false;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            {
                std::unique_lock<std::mutex> lock(gate);
                ++ready;
                changed.notify_all();
                // Waiting releases the gate for the next worker. Another worker's notify wakes
                // this one too, and the predicate sends it back to sleep until `go` is set.
                changed.wait(lock, [&] { return go; });
            }
            for (int i = 0; i < per_thread; ++i)
                l.run(path.c_str());  // a failed launch ends the whole run
            ends[static_cast<size_t>(t)] = Clock::now();
        });
    }
    Clock::time_point start;
    {
        // Thread start-up is not timed: every thread waits at the gate first.
        std::unique_lock<std::mutex> lock(gate);
        changed.wait(lock, [&] { return ready == threads; });
        go = true;
        // Read with the gate still held, so no worker can leave its wait and launch before the
        // clock has started.
        start = Clock::now();
    }
    changed.notify_all();
    for (std::thread& w : workers)
        w.join();
    Clock::time_point end = *std::max_element(ends.begin(), ends.end());
    // Wall time shared over all launches, not the latency of one: 4 threads of 50 launches ending
    // after 100 ms give 500,000 ns, though each thread spent about 2 ms per launch.
    return std::chrono::duration<double, std::nano>(end - start).count() / (threads * per_thread);
}

}  // namespace bench
