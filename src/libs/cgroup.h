// SPDX-License-Identifier: MIT
// A job's own cgroup v2 folder: made before the start, every process in it
// signalled or killed as one, read for what the job cost, and removed once
// empty. Internal: not installed.
#ifndef SYSSPAWN_CGROUP_H
#define SYSSPAWN_CGROUP_H

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "report.h"

namespace sysspawn_detail {

// What a job's cgroup is made with; zero fields are not set.
struct CgroupRequest {
    const char* parent = nullptr;  // null: the caller's own cgroup
    int64_t memory_max = 0;
    int64_t pids_max = 0;
    const char* cpu_max = nullptr;
};

// What the whole cgroup used, read just before it is removed.
struct CgroupUsage {
    int64_t user_ns = 0, system_ns = 0;
    int64_t memory_peak = 0, pids_peak = 0;
    bool oom_killed = false;
};

class Cgroup {
public:
    Cgroup() = default;
    ~Cgroup();
    Cgroup(const Cgroup&) = delete;
    Cgroup& operator=(const Cgroup&) = delete;

    // Makes the folder and writes its limits. 0, or -1 after the message
    // (naming the folder and the errno), with nothing left behind.
    int make(Reporter& reporter, const CgroupRequest& request);
    // Takes the folder of a no_wait job, which its result keeps: `dir` is
    // lent and stays open. 0, or -1 with errno.
    int adopt(int dir);
    // Gives the folder's descriptor away (to a no_wait result): the folder
    // is no longer ours to remove.
    int release_dir();

    bool made() const { return dir_ >= 0; }
    int dir() const { return dir_; }        // the folder, for CLONE_INTO_CGROUP
    int events() const { return events_; }  // cgroup.events: POLLPRI when it changes
    const char* path() const { return path_; }

    // A live process is left in it (zombies do not count). Read afresh.
    bool populated() const;
    // `first` and then `second` to every process in it and in the folders
    // below, frozen meanwhile so none can fork or exit in between. False
    // when it did not freeze in time: those listed then were signalled.
    bool signal_all(int first, int second) const;
    // The same in two steps, for a loop that waits meanwhile: freeze() asks
    // for the freeze (false if it cannot be asked: signal at once), frozen()
    // tells when it holds, signal_and_thaw() signals what is listed and thaws.
    bool freeze() const;
    bool frozen() const;
    void signal_and_thaw(int first, int second) const;
    // SIGKILL to every process in it, concurrent forkers included.
    void kill() const;
    CgroupUsage usage() const;
    // Tells the caller's watcher to write cgroup.kill if the caller dies;
    // the watcher forgets it when the folder is removed. 0, or -1 after the message.
    int watch(Reporter& reporter);
    // For a folder adopted from a no_wait result whose job was told.
    void set_watched() { watched_ = true; }
    // Removes the folder, those below first. True once it is gone; a folder
    // still populated is left to a later job's sweep.
    bool remove();

private:
    void close_all();

    int dir_ = -1;
    int events_ = -1;
    bool lent_ = false;
    bool watched_ = false;
    char* path_ = nullptr;  // malloc'd
};

// The cgroup v2 folder of the calling process, malloc'd, or null with errno
// (ENOENT: no cgroup v2 mount or entry).
char* own_cgroup_path();

// A folder name of ours, "sysspawn-PID-START-SEQ", that no other caller,
// thread or later job can have: `buffer` gets it. PID and START name the
// calling process, so a sweep can tell a dead caller's folders.
void new_cgroup_name(char* buffer, size_t size);

// Field 22 of /proc/PID/stat, the start in clock ticks since boot; 0 when
// there is no such process.
uint64_t process_start_time(pid_t pid);

// Removes, once per process and parent, the empty folders that callers now
// dead left in `parent`, and any this process left populated that are empty now.
void sweep_stale_cgroups(const char* parent);
// A folder this process could not remove yet, for a later sweep.
void remember_cgroup(const char* path);
// Removes the folder `path` and every folder below it, deepest first.
// True once it is gone.
bool remove_cgroup_path(const char* path);

}  // namespace sysspawn_detail

#endif
