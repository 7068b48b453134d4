// SPDX-License-Identifier: MIT
// One micro-benchmark per exported function, on the comparison's texts.
#include "contenders.h"

#include <benchmark/benchmark.h>
#include <sysspawn.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Times the library's calls in Google Benchmark loops, from text substitution and argument
// splitting to whole launches. The command texts are built on the first call of texts() and kept,
// and the benchmarks fetch them before their loops, so building them is not measured. Where a
// benchmark is registered with arguments, state.range(0) picks the text, the text size or the
// program. The launches are reported in real time, because a child's work does not show in this
// process's CPU time.
const std::vector<bench::CommandText>& texts() {
    static const auto all = bench::command_texts();
    return all;
}

// Set during start-up, before main runs. program() hands out a pointer into this string, so it
// must not change afterwards.
const std::string noop = bench::on_path(SYSSPAWN_BENCH_NOOP);

const char* program(int index) { return index == 0 ? "/bin/true" : noop.c_str(); }

void BM_cmd_line_subs(benchmark::State& state) {
    const auto& text = texts()[state.range(0)];
    for (auto _ : state) {
        char* command = SYS_cmd_line_subs(text.ours.c_str());
        benchmark::DoNotOptimize(command);
        // The result belongs to the caller. Freeing it inside the loop keeps memory flat and makes
        // the free part of the measured time.
        std::free(command);
    }
    state.SetLabel(text.label);
    state.SetBytesProcessed(state.iterations() * text.ours.size());
}
// Runs with 0, 1 and 2, both ends included, so texts() must hold at least three entries.
BENCHMARK(BM_cmd_line_subs)->DenseRange(0, 2);

void BM_cmd_line_subs_references(benchmark::State& state) {
    const std::string text = bench::reference_text(state.range(0));
    for (auto _ : state) {
        char* command = SYS_cmd_line_subs(text.c_str());
        benchmark::DoNotOptimize(command);
        std::free(command);
    }
    state.SetComplexityN(state.range(0));
}
// Each size is eight times the one before, so linear work should take about eight times as long;
// Complexity fits the times to that.
BENCHMARK(BM_cmd_line_subs_references)->Arg(1024)->Arg(8192)->Arg(65536)->Complexity(benchmark::oN);

void BM_build_spawn_args(benchmark::State& state) {
    const auto& text = texts()[state.range(0)];
    // Substituted once, outside the loop, so that only the splitting is timed. The deleter is
    // free, as the text is not from new.
    std::unique_ptr<char, decltype(&std::free)> command(SYS_cmd_line_subs(text.ours.c_str()), &std::free);
    char* args[301];
    for (auto _ : state) {
        benchmark::DoNotOptimize(SYS_build_spawn_args(command.get(), args));
        // args is written but not read here; this makes the compiler treat those writes as used.
        benchmark::ClobberMemory();
    }
    state.SetLabel(text.label);
    state.SetBytesProcessed(state.iterations() * text.ours.size());
}
BENCHMARK(BM_build_spawn_args)->DenseRange(0, 2);

void BM_spawn_process(benchmark::State& state) {
    // Starts at a value other than success, so a call that returns 0 without storing a status
    // counts as a failure.
    int status = -1;
    for (auto _ : state)
        if (SYS_spawn_process(program(state.range(0)), nullptr, &status) != 0 || status != 0)
            state.SkipWithError("launch failed");
    state.SetLabel(state.range(0) == 0 ? "/bin/true" : "static no-op");
}
BENCHMARK(BM_spawn_process)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_spawn_process_logfile(benchmark::State& state) {
    const std::string log = bench::scratch_file("sysspawn_bench");
    int status = -1;
    for (auto _ : state)
        if (SYS_spawn_process("/bin/true", log.c_str(), &status) != 0 || status != 0)
            state.SkipWithError("launch failed");
    unlink(log.c_str());
}
BENCHMARK(BM_spawn_process_logfile)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The child is reaped outside the timed part: only the start is measured.
void BM_spawn_process_non_block(benchmark::State& state) {
    int pipe_in[2], pipe_out[2];
    if (pipe(pipe_in) != 0 || pipe(pipe_out) != 0) {
        state.SkipWithError("pipe failed");
        return;
    }
    for (auto _ : state) {
        if (SYS_spawn_process_non_block("/bin/true", nullptr, pipe_in, pipe_out) != 0)
            state.SkipWithError("launch failed");
        state.PauseTiming();
        // Takes whichever child ends, as the call's result carries no pid here. Only an
        // interrupted wait is repeated; other errors end the loop.
        while (waitpid(-1, nullptr, 0) < 0 && errno == EINTR) {
        }
        state.ResumeTiming();
    }
    for (int fd : {pipe_in[0], pipe_in[1], pipe_out[0], pipe_out[1]})
        close(fd);
}
BENCHMARK(BM_spawn_process_non_block)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_no_zombies(benchmark::State& state) {
    struct sigaction saved;
    sigaction(SIGCHLD, nullptr, &saved);
    for (auto _ : state)
        benchmark::DoNotOptimize(SYS_no_zombies());
    sigaction(SIGCHLD, &saved, nullptr);  // the launches above and below wait for their children
}
BENCHMARK(BM_no_zombies);

void BM_get_rmt_sh_cmd(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(SYS_get_rmt_sh_cmd());
}
BENCHMARK(BM_get_rmt_sh_cmd);

void BM_get_rmt_cp_cmd(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(SYS_get_rmt_cp_cmd());
}
BENCHMARK(BM_get_rmt_cp_cmd);

}  // namespace

BENCHMARK_MAIN();
