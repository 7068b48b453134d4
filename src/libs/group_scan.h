// SPDX-License-Identifier: MIT
// Whether a process group still has a live member. Internal: not installed;
// sysrun compiles it too, for the same look at the groups it ends.
#ifndef SYSSPAWN_GROUP_SCAN_H
#define SYSSPAWN_GROUP_SCAN_H

#include <sys/types.h>

namespace sysspawn_detail {

// A member of group `pgid` that has not ended, zombies aside. One read of
// /proc/N/stat per process: used only while a group is being ended.
bool group_has_live_member(pid_t pgid);

}  // namespace sysspawn_detail

#endif
