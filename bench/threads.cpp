#include "threads.h"

#include "contenders.h"

#include <sysspawn.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#ifdef SYSSPAWN_BENCH_HAVE_GLIB
#include <glib.h>
#endif

extern char** environ;

namespace bench {
namespace {

std::string exit_text(int w_status) {
    if (WIFEXITED(w_status) && WEXITSTATUS(w_status) == 0)
        return {};
    return "wait status " + std::to_string(w_status);
}

std::string ours_once(const char* path) {
    int status = -1;
    if (SYS_spawn_process(path, nullptr, &status) != 0)
        return "returned -1";
    return status == 0 ? std::string() : "status " + std::to_string(status);
}

// The caller's lock that a serialised launcher needs: held across the wait too.
std::mutex one_at_a_time;

std::string ours_locked_once(const char* path) {
    std::lock_guard<std::mutex> lock(one_at_a_time);
    return ours_once(path);
}

std::string posix_spawnp_once(const char* path) {
    char* argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid;
    if (int err = posix_spawnp(&pid, path, nullptr, nullptr, argv, environ); err != 0)
        return std::string("posix_spawnp: ") + std::strerror(err);
    int w_status = 0;
    while (waitpid(pid, &w_status, 0) < 0)
        if (errno != EINTR)
            return std::string("waitpid: ") + std::strerror(errno);
    return exit_text(w_status);
}

#ifdef SYSSPAWN_BENCH_HAVE_GLIB
std::string g_spawn_sync_once(const char* path) {
    gchar* argv[] = {const_cast<gchar*>(path), nullptr};
    gint w_status = -1;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &w_status,
                      &error)) {
        std::string message = error->message;
        g_error_free(error);
        return message;
    }
    return exit_text(w_status);
}
#endif

}  // namespace

const std::vector<ThreadLauncher>& thread_launchers() {
    static const std::vector<ThreadLauncher> all = {
        {"ours", "SYS_spawn_process", ours_once},
        {"posix_spawnp", "posix_spawnp + waitpid", posix_spawnp_once},
        {"ours_locked", "SYS_spawn_process under one mutex", ours_locked_once},
#ifdef SYSSPAWN_BENCH_HAVE_GLIB
        {"g_spawn_sync", "g_spawn_sync (argv)", g_spawn_sync_once},
#endif
    };
    return all;
}

double time_threads(const ThreadLauncher& l, const std::string& path, int threads, int per_thread) {
    using Clock = std::chrono::steady_clock;
    struct Worker {
        std::thread thread;
        Clock::time_point end;
        int failed = 0;
        std::string first_failure;
    };
    std::vector<Worker> workers(static_cast<size_t>(threads));
    std::mutex gate;
    std::condition_variable changed;
    int ready = 0;
    bool go = false;
    for (Worker& w : workers) {
        w.thread = std::thread([&, &w = w] {
            {
                std::unique_lock<std::mutex> lock(gate);
                ++ready;
                changed.notify_all();
                changed.wait(lock, [&] { return go; });
            }
            for (int i = 0; i < per_thread; ++i)
                if (std::string why = l.once(path.c_str()); !why.empty() && w.failed++ == 0)
                    w.first_failure = why;
            w.end = Clock::now();
        });
    }
    Clock::time_point start;
    {
        // Thread start-up is not timed: every thread waits at the gate first.
        std::unique_lock<std::mutex> lock(gate);
        changed.wait(lock, [&] { return ready == threads; });
        go = true;
        start = Clock::now();
    }
    changed.notify_all();
    Clock::time_point end = start;
    int failed = 0;
    std::string first_failure;
    for (Worker& w : workers) {
        w.thread.join();
        end = std::max(end, w.end);
        if (w.failed && failed == 0)
            first_failure = w.first_failure;
        failed += w.failed;
    }
    const int launches = threads * per_thread;
    if (failed != 0)
        fail((std::string(l.name) + " of " + path + " from " + std::to_string(threads) +
              (threads == 1 ? " thread" : " threads")).c_str(),
             std::to_string(failed) + " of " + std::to_string(launches) + " launches, the first: " + first_failure);
    return std::chrono::duration<double, std::nano>(end - start).count() / launches;
}

}  // namespace bench
