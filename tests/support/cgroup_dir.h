// SPDX-License-Identifier: MIT
// Where this process's cgroup v2 folder is, for the tests that make cgroups
// under it or look for what a job left behind.
#ifndef SYSSPAWN_TESTS_CGROUP_DIR_H
#define SYSSPAWN_TESTS_CGROUP_DIR_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace testing_support {

// The cgroup v2 mount point, from mountinfo ("" where none is mounted).
inline std::string cgroup2_mount() {
    FILE* f = std::fopen("/proc/self/mountinfo", "r");
    if (!f) return "";
    char line[4096];
    std::string mount;
    while (mount.empty() && std::fgets(line, sizeof line, f)) {
        const char* dash = std::strstr(line, " - cgroup2 ");
        char root[1024], point[1024];
        if (dash && std::sscanf(line, "%*s %*s %*s %1023s %1023s", root, point) == 2) mount = point;
    }
    std::fclose(f);
    return mount;
}

// A cgroup path of a process as /proc/PID/cgroup's "0::" line gives it, under the mount.
inline std::string cgroup_of(const std::string& proc_cgroup_file) {
    FILE* f = std::fopen(proc_cgroup_file.c_str(), "r");
    if (!f) return "";
    char line[4096];
    std::string path;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "0::", 3) == 0) path.assign(line + 3, std::strcspn(line + 3, "\n"));
    std::fclose(f);
    return path;
}

// This process's own cgroup folder when a job's cgroup can be made in it
// (root, cgroup v2 mounted, the folder writable); else "" and `why` says why.
inline std::string writable_own_cgroup(std::string& why) {
    const std::string mount = cgroup2_mount();
    const std::string own = cgroup_of("/proc/self/cgroup");
    if (geteuid() != 0) why = "needs root to make cgroups";
    else if (mount.empty() || own.empty()) why = "no cgroup v2 is mounted";
    else if (access((mount + own).c_str(), W_OK) != 0) why = "the cgroup v2 folder " + mount + own + " is not writable";
    else return mount + (own == "/" ? "" : own);
    return "";
}

// A cgroup folder the test makes as a parent for jobs, removed when it goes
// out of scope, whatever assertion returned early.
class ScopedCgroup {
public:
    explicit ScopedCgroup(std::string path) : path_(std::move(path)) { made_ = mkdir(path_.c_str(), 0755) == 0; }
    ~ScopedCgroup() {
        if (made_) rmdir(path_.c_str());
    }
    ScopedCgroup(const ScopedCgroup&) = delete;
    ScopedCgroup& operator=(const ScopedCgroup&) = delete;

    bool made() const { return made_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool made_ = false;
};

}  // namespace testing_support

#endif
