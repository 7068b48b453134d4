// SPDX-License-Identifier: MIT
// Where the bench may make cgroup v2 folders, and the kernel's own cost of a
// job in a fresh cgroup: mkdir, clone3 straight into it, wait, a read of its
// cgroup.events, rmdir, all by hand.
#ifndef SYSSPAWN_BENCH_CGROUP_FLOOR_H
#define SYSSPAWN_BENCH_CGROUP_FLOOR_H

#include <string>

namespace bench {

// The bench's own cgroup v2 folder, where the library makes its jobs'
// folders and the floor makes its own; `refused` says why not, if not.
struct CgroupHome {
    std::string path;
    std::string refused;
    bool usable() const { return refused.empty(); }
};

// Found once: a folder made and removed there, and a cgroup job of the
// library's that saw itself in a folder of its own below it.
const CgroupHome& cgroup_home();

// The note of a row that cannot run without a writable cgroup v2.
std::string cgroup_skip_note();

// mkdir of a fresh folder in `home`, clone3 of `path` into it (CLONE_VM,
// CLONE_VFORK, CLONE_INTO_CGROUP), waitpid, a read of its cgroup.events
// (again on each POLLPRI until it says the folder is empty), rmdir. Ends the
// run unless `path` exited 0 and the folder went.
void run_cgroup_floor(const char* path, const std::string& home);

// How many floor runs found their folder still populated after the wait.
long cgroup_floor_waits();

// Folders this process (the library's or the floor's) left in `home`.
int cgroup_folders_left(const std::string& home);

}  // namespace bench

#endif
