// SPDX-License-Identifier: MIT
#include "sysrun_group.h"

#include "group_scan.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace sysrun {
namespace {

// Remembers the last look's answer between timed looks at a process group; once a look finds
// nobody, no later call looks again.
constexpr int64_t kLookEvery = 10 * 1000000;  // ns

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

bool group_has_live_member(pid_t pgid) { return sysspawn_detail::group_has_live_member(pgid); }

// `now_ns` must be CLOCK_MONOTONIC time, as it is compared with a deadline taken from that clock.
bool GroupWatch::members_left(int64_t now_ns) {
    if (!left_ || now_ns < next_look_) return left_;
    int64_t start = monotonic_ns();
    left_ = group_has_live_member(pgid_);
    int64_t end = monotonic_ns();
    // Counted from the look's end: one of 5 ms waits 20 ms, one of 1 ms the 10 ms minimum.
    next_look_ = end + std::max(kLookEvery, 4 * (end - start));
    return left_;
}

}  // namespace sysrun
