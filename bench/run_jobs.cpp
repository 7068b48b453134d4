// SPDX-License-Identifier: MIT
#include "run_jobs.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "rounds.h"
#include "sysspawn.h"

// Times the library's batch runner in three tables: wall time per short job, wall time and memory
// with many sleeping children, and the caller's processor time as more jobs run at once. The first
// and last give run_batch and hand_loop to run_rounds as contenders and work on the medians. The
// middle one forks a fresh process per contender, which sends its figures back through a pipe. A
// child that cannot be started aborts the process that tried, so no figure stands for a batch that
// was cut short. Only the first two tables have targets, and their misses are added up at the end.
extern char** environ;

namespace bench {
namespace {

// Seconds on the monotonic clock, which setting the system's date does not move; only the
// difference of two readings means anything.
double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// User plus system time of all threads of this process since it began, so callers subtract two
// readings. RUSAGE_SELF leaves out the children, even those already waited for.
double cpu_s() {
    rusage use;
    getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) * 1e-6;
}

// The descriptor turns readable once the process ends, which is what lets poll and epoll wait for
// children. On failure it is -1 with errno set.
int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// What a careful user writes by hand: posix_spawnp, a pidfd per child, one
// poll (or one epoll set) over them, waitpid for each that is ready.
void hand_loop(char* const* argv, size_t n, size_t most, bool use_epoll) {
    // The same index in fds and pids means the same child. With poll both vectors hold just the
    // running children; with epoll they are tables of `most` fixed slots, and free_slots lists the
    // unused ones.
    std::vector<pollfd> fds;
    std::vector<pid_t> pids;
    std::vector<size_t> free_slots;
    int ep = use_epoll ? epoll_create1(EPOLL_CLOEXEC) : -1;
    if (use_epoll) {
        pids.assign(most, 0);
        fds.assign(most, pollfd{-1, 0, 0});
        for (size_t s = 0; s < most; ++s) free_slots.push_back(s);
    }
    size_t started = 0, running = 0;
    // Fills up to `most` running children, then blocks until at least one ends. With n = 3 and
    // most = 2 it starts two, waits, starts the third after the first end and leaves the loop when
    // running is back at 0.
    while (started < n || running > 0) {
        while (started < n && running < most) {
            pid_t pid;
            if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) std::abort();
            int fd = pidfd_open(pid);
            ++started;
            ++running;
            if (use_epoll) {
                // The list cannot be empty here: each running child holds one slot and running <
                // most, so most - running slots are free.
                size_t s = free_slots.back();
                free_slots.pop_back();
                pids[s] = pid;
                fds[s].fd = fd;
                epoll_event ev{};
                ev.events = EPOLLIN;
                // Epoll hands back only this number with an event, so a child must keep its slot
                // until it is reaped; moving entries as the poll branch does would make the number
                // point at another child.
                ev.data.u64 = s;
                epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            } else {
                fds.push_back(pollfd{fd, POLLIN, 0});
                pids.push_back(pid);
            }
        }
        if (use_epoll) {
            epoll_event events[64];
            // At most 64 ends are taken per call; further ones stay ready and come with the next
            // call. A return of -1 runs the loop below zero times, and the outer loop waits again.
            int got = epoll_wait(ep, events, 64, -1);
            for (int e = 0; e < got; ++e) {
                size_t s = events[e].data.u64;
                while (waitpid(pids[s], nullptr, 0) < 0 && errno == EINTR) {
                }
                // Closing the last descriptor of a pidfd also takes it out of the epoll set, so no
                // EPOLL_CTL_DEL is needed before the slot is used again.
                close(fds[s].fd);
                free_slots.push_back(s);
                --running;
            }
            continue;
        }
        if (poll(fds.data(), fds.size(), -1) <= 0) continue;
        // Walks backwards because a reaped entry is overwritten by the last one. With entries 0
        // and 2 of three ready, 2 is popped, 1 is passed over, and 0 then receives the old entry
        // 1, which has already been looked at. Walking forwards would skip the entry moved in.
        for (size_t i = fds.size(); i-- > 0;) {
            if (!fds[i].revents) continue;
            while (waitpid(pids[i], nullptr, 0) < 0 && errno == EINTR) {
            }
            close(fds[i].fd);
            fds[i] = fds.back();
            pids[i] = pids.back();
            fds.pop_back();
            pids.pop_back();
            --running;
        }
    }
    if (ep >= 0) close(ep);
}

// Tracks how far malloc's bytes in use rise above `base`. The reading is taken in the callback at
// job ends, so `peak` is the highest of those samples and not a continuous maximum.
struct Heap {
    long long base = 0, peak = 0;
    static int on_end(size_t, const SYS_spawn_result*, void* arg) {
        Heap& h = *static_cast<Heap*>(arg);
        h.peak = std::max(h.peak, static_cast<long long>(mallinfo2().uordblks) - h.base);
        return 0;
    }
};

// Every job the same word list with the default options; results freed by the caller's vector.
void run_batch(char* const* argv, size_t n, size_t most, Heap* heap = nullptr) {
    // The specs all point at the one argv, which the caller must keep alive until the call
    // returns.
    std::vector<SYS_job_spec> jobs(n);
    for (SYS_job_spec& j : jobs) j.argv = argv;
    std::vector<SYS_spawn_result> results(n);
    SYS_run_options run;
    run.max_running = most;
    if (heap) {
        run.on_end = Heap::on_end;
        run.arg = heap;
        // Read after both vectors are allocated, so that their size, which grows with n, is not
        // counted as the library's.
        heap->base = static_cast<long long>(mallinfo2().uordblks);
    }
    if (SYS_run_jobs(jobs.data(), n, &run, results.data()) != 0) std::abort();
    // A job that failed early would make the batch look faster, so a single bad result aborts
    // instead of giving a time.
    for (const SYS_spawn_result& r : results)
        if (r.error != 0 || !r.exited || r.exit_status != 0) std::abort();
}

// sysconf can return -1; the floor of 1 matters because with most = 0 hand_loop would start
// nothing and wait forever.
size_t cpus() { return static_cast<size_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))); }

int short_jobs(bool quick, std::mt19937& rng) {
    const size_t n = quick ? 500 : 10000, most = cpus();
    static char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    std::vector<Contender> contenders = {
        {"hand-written pidfd loop", [&] { return time_once([&] { hand_loop(argv, n, most, false); }) / n; }},
        {"SYS_run_jobs", [&] { return time_once([&] { run_batch(argv, n, most); }) / n; }},
    };
    auto times = run_rounds(contenders, quick ? 1 : 9, rng);
    // times[0] is the hand loop and times[1] the library, in the order of `contenders`. The ratio
    // is formed within each round first: 105 µs against 100 µs in the same round gives 1.05, which
    // the bound still admits.
    std::vector<Row> rows = {
        {"hand-written pidfd loop (posix_spawnp, poll)", quartiles(times[0]).median, std::nullopt, std::nullopt, ""},
        {"SYS_run_jobs", quartiles(times[1]).median, quartiles(ratios(times[1], times[0])), Target{Target::AtMost, 1.05},
         ""},
    };
    return print_table(std::to_string(n) + " /bin/true jobs, " + std::to_string(most) +
                           " at once (the processors online), time per job",
                       "the hand-written loop", rows);
}

// What one contender of the thousand sleeping jobs took, measured in a
// process of its own so that its peak RSS is its own.
struct Sleepers {
    // Crosses the pipe as raw bytes, so it must stay free of pointers and strings. start_loop_s is
    // filled for `raw` only and heap_peak for `batch` only; elsewhere they stay 0.
    double wall_s = 0, start_loop_s = 0;
    long peak_rss_kib = 0;
    long long heap_peak = 0;
};

enum class SleepWay { raw, batch, threads };

// One thread per child: no_wait lets the first call return while the child runs, and the second
// blocks on the pid that the first stored in `r`.
void* wait_in_thread(void* arg) {
    static const char* const argv[] = {"sleep", "1", nullptr};
    SYS_spawn_options o;
    o.no_wait = 1;
    SYS_spawn_result r;
    if (SYS_spawn_argv_opts(argv, &o, &r) != 0 || SYS_wait_process(r.pid, 0, 0, &r) != 0) std::abort();
    (void)arg;
    return nullptr;
}

Sleepers sleepers_in_child(SleepWay way, size_t n) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) std::abort();
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // A batch of 1000 running children can need more descriptors than a common soft limit of
        // 1024 leaves. Nothing is restored, as the change ends with this process.
        rlimit fds;
        getrlimit(RLIMIT_NOFILE, &fds);
        fds.rlim_cur = fds.rlim_max;
        setrlimit(RLIMIT_NOFILE, &fds);
        static char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("1"), nullptr};
        Sleepers s;
        double start = now_s();
        if (way == SleepWay::raw) {
            std::vector<pid_t> pids(n);
            for (pid_t& p : pids)
                if (posix_spawnp(&p, argv[0], nullptr, nullptr, argv, environ) != 0) std::abort();
            // Taken before the first wait, so it covers the starts alone; sleeping_jobs builds its
            // wall-time bound on it.
            s.start_loop_s = now_s() - start;
            for (pid_t p : pids) waitpid(p, nullptr, 0);
        } else if (way == SleepWay::batch) {
            Heap heap;
            run_batch(argv, n, n, &heap);
            s.heap_peak = heap.peak;
        } else {
            std::vector<pthread_t> threads(n);
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            // 1000 stacks of 64 KiB reserve about 62.5 MiB of address space, where a default of 8
            // MiB each would reserve nearly 8 GiB.
            pthread_attr_setstacksize(&attr, 64 * 1024);
            for (pthread_t& t : threads)
                if (pthread_create(&t, &attr, wait_in_thread, nullptr) != 0) std::abort();
            for (pthread_t t : threads) pthread_join(t, nullptr);
        }
        s.wall_s = now_s() - start;
        rusage use;
        getrusage(RUSAGE_SELF, &use);
        s.peak_rss_kib = use.ru_maxrss;
        if (write(report[1], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) _exit(1);
        _exit(0);
    }
    // With the parent's write end closed, a child that dies without reporting gives end of file
    // below; left open, the read would block forever.
    close(report[1]);
    Sleepers s;
    if (read(report[0], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) std::fprintf(stderr, "sleepers: no report\n");
    close(report[0]);
    waitpid(pid, nullptr, 0);
    return s;
}

int sleeping_jobs(bool quick) {
    const size_t n = quick ? 100 : 1000;
    Sleepers raw = sleepers_in_child(SleepWay::raw, n);
    Sleepers batch = sleepers_in_child(SleepWay::batch, n);
    Sleepers threads = sleepers_in_child(SleepWay::threads, n);
    int missed = 0;
    // One second of sleep plus 0.1 s of slack on top of the plain start loop: if that loop took
    // 0.4 s, the bound is 1.5 s.
    Target wall{Target::AtMost, raw.start_loop_s + 1.1};
    // In KiB, so heap_peak is divided by 1024 before it is judged: 524288 bytes count as 512.
    Target heap{Target::AtMost, 1024};
    std::printf("\n### %zu `sleep 1` jobs at once from one thread (RLIMIT_NOFILE at its hard limit)\n\n", n);
    std::printf("Each contender runs in a fresh process of its own; peak RSS is that process's.\n\n");
    std::printf("| Contender | Wall time | Peak RSS | Library heap at its peak | Target |\n|---|---:|---:|---:|---|\n");
    std::printf("| posix_spawnp start loop, then waitpid each | %.3f s (starts: %.3f s) | %ld KiB | – | – |\n",
                raw.wall_s, raw.start_loop_s, raw.peak_rss_kib);
    std::printf("| SYS_run_jobs, max_running %zu | %.3f s | %ld KiB | %.1f KiB | wall %s s; heap %s KiB |\n", n,
                batch.wall_s, batch.peak_rss_kib, static_cast<double>(batch.heap_peak) / 1024,
                target_text(wall, batch.wall_s, &missed).c_str(),
                target_text(heap, static_cast<double>(batch.heap_peak) / 1024, &missed).c_str());
    std::printf("| %zu threads, each SYS_spawn_argv_opts no_wait + SYS_wait_process | %.3f s | %ld KiB | – | – |\n", n,
                threads.wall_s, threads.peak_rss_kib);
    std::fflush(stdout);
    return missed;
}

// The parent's processor time per ended job while `most` run at once: each
// job sleeps long enough that the slots stay full. Rounds as elsewhere: each
// runs the three once, in a fresh order; the medians are shown.
int cost_per_job(bool quick, std::mt19937& rng) {
    const size_t n = quick ? 300 : 3000;
    const int rounds = quick ? 1 : 3;
    rlimit fds, old;
    getrlimit(RLIMIT_NOFILE, &old);
    // This runs in the main process, so the old limits are kept and put back at the end. The loops
    // hold a pidfd per running child, up to 1000 of them.
    fds = old;
    fds.rlim_cur = fds.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fds);
    std::printf("\n### Processor time of the caller per ended job, by jobs running at once\n\n");
    std::printf("%zu `/bin/sleep` jobs; each sleeps 0.6 ms times the jobs at once, so the slots stay full. "
                "The caller's user + system time (its children's not counted) divided by the jobs, the median "
                "of %d rounds; the start itself copies the caller's descriptor table, which grows with the "
                "pidfds held.\n\n",
                n, rounds);
    std::printf("| At once | SYS_run_jobs | hand loop, poll | hand loop, epoll | SYS_run_jobs / epoll loop |\n"
                "|---:|---:|---:|---:|---:|\n");
    for (size_t most : {size_t{10}, size_t{100}, size_t{1000}}) {
        // The sleep grows with the slots: 10 at once gives 0.006 s and 1000 gives 0.6 s. That
        // leaves 0.6 ms per start to fill all slots before the first job ends.
        std::string pause = std::to_string(0.0006 * static_cast<double>(most));
        char* argv[] = {const_cast<char*>("/bin/sleep"), pause.data(), nullptr};
        // Returns seconds, not the nanoseconds that Contender speaks of; the factor 1e6 at the
        // printout turns them into microseconds.
        auto cpu_per_job = [n](const std::function<void()>& call) {
            double c0 = cpu_s();
            call();
            return (cpu_s() - c0) / static_cast<double>(n);
        };
        std::vector<Contender> contenders = {
            {"ours", [&] { return cpu_per_job([&] { run_batch(argv, n, most); }); }},
            {"poll", [&] { return cpu_per_job([&] { hand_loop(argv, n, most, false); }); }},
            {"epoll", [&] { return cpu_per_job([&] { hand_loop(argv, n, most, true); }); }},
        };
        auto times = run_rounds(contenders, rounds, rng);
        double ours = quartiles(times[0]).median, polled = quartiles(times[1]).median;
        double epolled = quartiles(times[2]).median;
        // The last column divides two medians, unlike short_jobs, which takes quartiles of the
        // ratios within each round.
        std::printf("| %zu | %.1f µs | %.1f µs | %.1f µs | %.2f |\n", most, ours * 1e6, polled * 1e6, epolled * 1e6,
                    ours / epolled);
        std::fflush(stdout);
    }
    setrlimit(RLIMIT_NOFILE, &old);
    return 0;
}

}  // namespace

int run_jobs_section(bool quick, std::mt19937& rng) {
    int missed = short_jobs(quick, rng);
    missed += sleeping_jobs(quick);
    missed += cost_per_job(quick, rng);
    return missed;
}

}  // namespace bench
