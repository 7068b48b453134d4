// SPDX-License-Identifier: MIT
// A python3 that times subprocess.run(..., capture_output=True) on request,
// so the capture table can set Python's capture beside ours in the same
// rounds without counting the interpreter's start.
#ifndef SYSSPAWN_BENCH_PYTHON_RUN_H
#define SYSSPAWN_BENCH_PYTHON_RUN_H

#include <cstdio>
#include <string>
#include <sys/types.h>

namespace bench {

class PythonRun {
public:
    // Starts `python` (an absolute path); available() says whether it could.
    explicit PythonRun(const char* python);
    ~PythonRun();
    PythonRun(const PythonRun&) = delete;
    PythonRun& operator=(const PythonRun&) = delete;

    bool available() const { return to_ != nullptr; }
    std::string version() const { return version_; }

    // Nanoseconds of one subprocess.run of `command` (blank-separated words,
    // no quoting), measured inside Python with perf_counter_ns, the release of
    // the captured bytes included. Ends the run unless the child exited 0 and
    // wrote `expected` bytes.
    double time_run(const std::string& command, size_t expected);

private:
    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
    std::string version_;
};

}  // namespace bench

#endif
