// SPDX-License-Identifier: MIT
// The comparison's table for SYS_wait_any: the time per ended job by the
// number of jobs listed, with and without want_pidfd.
#ifndef SYSSPAWN_BENCH_WAIT_ANY_H
#define SYSSPAWN_BENCH_WAIT_ANY_H

namespace bench {

// Prints the table; returns the number of targets missed (it sets none).
int wait_any_section(bool quick);

}  // namespace bench

#endif
