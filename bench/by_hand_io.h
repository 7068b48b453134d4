// SPDX-License-Identifier: MIT
// The reference of the capture and input tables: what a caller writes by hand
// to feed a child's stdin and keep its stdout in memory, without the library.
#ifndef SYSSPAWN_BENCH_BY_HAND_IO_H
#define SYSSPAWN_BENCH_BY_HAND_IO_H

#include <cstddef>

namespace bench {

// A malloc'd block grown by doubling, as a caller's own buffer would be.
struct Collected {
    char* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    Collected() = default;
    ~Collected();
    Collected(const Collected&) = delete;
    Collected& operator=(const Collected&) = delete;
};

// posix_spawnp of `argv` with fd 1 on a pipe (and fd 0 on another when
// `input` is given), one poll loop over both non-blocking ends, reads until
// the pipe is empty into `*out`, then waitpid. SIGPIPE is blocked in the
// thread for the call. Ends the run unless the child exited 0.
void run_by_hand(const char* const* argv, const void* input, size_t input_size, Collected* out);

}  // namespace bench

#endif
