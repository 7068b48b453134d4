// SPDX-License-Identifier: MIT
// The comparison's tables for SYS_wait_any and SYS_wait_ended: the time per
// ended job by the number of jobs listed, with and without want_pidfd; the
// time to drain 100 and 1,000 ended jobs; how late a deadline is acted on.
#ifndef SYSSPAWN_BENCH_WAIT_ANY_H
#define SYSSPAWN_BENCH_WAIT_ANY_H

namespace bench {

// Prints the tables; returns the number of targets missed.
int wait_any_section(bool quick);

}  // namespace bench

#endif
