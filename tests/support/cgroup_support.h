// SPDX-License-Identifier: MIT
// For the tests of jobs in cgroups of their own: where this process's cgroup
// v2 folder is, whether a folder can be made there, and the jobs' folders.
#ifndef SYSSPAWN_TEST_CGROUP_SUPPORT_H
#define SYSSPAWN_TEST_CGROUP_SUPPORT_H

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// Where the whole cgroup v2 tree is mounted, or "".
inline std::string cgroup_mount() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line, point;
    while (point.empty() && std::getline(mounts, line)) {
        if (line.find(" - cgroup2 ") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string id, parent, dev, root;
        fields >> id >> parent >> dev >> root >> point;
        if (root != "/") point.clear();  // a mount of part of the tree: not one these tests read
    }
    return point;
}

// This process's cgroup v2 folder, or "" where there is none.
inline std::string own_cgroup() {
    std::string line, point = cgroup_mount();
    std::ifstream groups("/proc/self/cgroup");
    while (!point.empty() && std::getline(groups, line))
        if (line.rfind("0::", 0) == 0) return line == "0::/" ? point : point + line.substr(3);
    return "";
}

// The folders the jobs of process `pid` have in `parent` now, by their names.
inline std::vector<std::string> folders_of(const std::string& parent, pid_t pid) {
    std::vector<std::string> found;
    std::string prefix = "sysspawn-" + std::to_string(pid) + "-";
    if (DIR* d = opendir(parent.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) found.push_back(e->d_name);
        closedir(d);
    }
    return found;
}

// Why no folder can be made in `parent` (a test's skip reason), or "".
inline std::string cgroup_unwritable(const std::string& parent) {
    if (parent.empty()) return "no cgroup v2 mount holds this process";
    std::string probe = parent + "/sysspawn-probe-" + std::to_string(getpid());
    if (mkdir(probe.c_str(), 0755) != 0) return "cannot make a cgroup in " + parent + ": " + std::strerror(errno);
    rmdir(probe.c_str());
    return "";
}

// A process's cgroup path as its /proc/PID/cgroup "0::" line gives it, below the mount.
inline std::string cgroup_of(const std::string& proc_cgroup_file) {
    std::ifstream groups(proc_cgroup_file);
    std::string line;
    while (std::getline(groups, line))
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    return "";
}

// This process's own cgroup folder when a job's cgroup can be made in it;
// else "" and `why` says why.
inline std::string writable_own_cgroup(std::string& why) {
    const std::string own = own_cgroup();
    why = cgroup_unwritable(own);
    return why.empty() ? own : "";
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
