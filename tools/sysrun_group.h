// SPDX-License-Identifier: MIT
// Whether anything of the program's process group still runs, for the grace
// its members get once the program itself has ended.
#ifndef SYSRUN_GROUP_H
#define SYSRUN_GROUP_H

#include <sys/types.h>

#include <cstdint>

namespace sysrun {

// A member of group `pgid` that has not ended, zombies aside: one read of
// /proc/N/stat per process, so it is looked for only while a group is ended.
bool group_has_live_member(pid_t pgid);

// Looks for a live member of `pgid` no more often than every 10 ms, or rarer
// where one look costs more (many processes), so the looks take a fifth of the
// time at most.
class GroupWatch {
public:
    explicit GroupWatch(pid_t pgid) : pgid_(pgid) {}
    // Whether a member was still live at the last look, looking again if one is due.
    bool members_left(int64_t now_ns);
    int64_t next_look_ns() const { return next_look_; }

private:
    pid_t pgid_;
    int64_t next_look_ = 0;
    bool left_ = true;
};

}  // namespace sysrun

#endif
