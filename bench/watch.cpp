// SPDX-License-Identifier: MIT
// What end_with_caller costs: a launch with and without it, and the page
// faults of a 512 MiB caller writing all its memory once its watcher runs,
// against none, and against a fork()ed process (what a forked watcher would cost).
//
//   sysspawn_watch [LAUNCHES] [MiB]
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sysspawn.h"

namespace {

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The median of `launches` waiting launches of the no-op, in microseconds.
double launch_us(int launches, bool watched) {
    const char* const noop[] = {SYSSPAWN_BENCH_NOOP, nullptr};
    SYS_spawn_options o;
    o.end_with_caller = watched ? 1 : 0;
    std::vector<int64_t> took;
    for (int i = 0; i < launches; ++i) {
        int64_t start = now_ns();
        SYS_spawn_result r;
        if (SYS_spawn_argv_opts(noop, &o, &r) != 0) std::exit(1);
        took.push_back(now_ns() - start);
    }
    std::sort(took.begin(), took.end());
    return static_cast<double>(took[took.size() / 2]) / 1000.0;
}

long minor_faults() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return use.ru_minflt;
}

// The faults of one write to every page of `memory`.
long faults_writing(char* memory, size_t size, char value) {
    long before = minor_faults();
    for (size_t at = 0; at < size; at += 4096) memory[at] = value;
    return minor_faults() - before;
}

}  // namespace

int main(int argc, char** argv) {
    const int launches = argc > 1 ? std::atoi(argv[1]) : 2000;
    const size_t size = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 512) << 20;
    char* memory = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (memory == MAP_FAILED) return 1;
    madvise(memory, size, MADV_NOHUGEPAGE);  // one fault a 4 KiB page, so the counts compare
    faults_writing(memory, size, 1);
    std::printf("%zu MiB caller, faults writing every page again:\n", size >> 20);
    std::printf("  nothing started:            %ld\n", faults_writing(memory, size, 2));
    std::printf("  a launch without a watcher: %ld\n", (launch_us(1, false), faults_writing(memory, size, 3)));
    std::printf("  the watcher running:        %ld\n", (launch_us(1, true), faults_writing(memory, size, 4)));
    pid_t copy = fork();
    if (copy == 0) {
        pause();
        _exit(0);
    }
    std::printf("  a fork()ed process running: %ld\n", faults_writing(memory, size, 5));
    kill(copy, SIGKILL);
    waitpid(copy, nullptr, 0);
    std::printf("median of %d waiting launches of the no-op, in this caller:\n", launches);
    std::printf("  without end_with_caller: %.1f us\n", launch_us(launches, false));
    std::printf("  with end_with_caller:    %.1f us\n", launch_us(launches, true));
    munmap(memory, size);
    return 0;
}
