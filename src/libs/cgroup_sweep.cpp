// SPDX-License-Identifier: MIT
// What is left of jobs' cgroups: folders a dead caller made, and folders this
// process had to leave while something still ran in them.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cgroup.h"

namespace sysspawn_detail {
namespace {

constexpr int kMaxDepth = 32;
constexpr size_t kRemembered = 64;  // beyond that, a later process's sweep finds them

std::mutex g_mutex;
char* g_swept = nullptr;             // the last parent swept by this process
char* g_left[kRemembered] = {};      // folders of ours not removed yet
pid_t g_owner = 0;                   // whose the two above are: a fork's child starts afresh

bool remove_tree(int parent, const char* name, int depth) {
    if (unlinkat(parent, name, AT_REMOVEDIR) == 0) return true;
    if (errno != EBUSY && errno != ENOTEMPTY) return errno == ENOENT;
    if (depth >= kMaxDepth) return false;
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        return false;
    }
    while (dirent* entry = readdir(d)) {
        if (entry->d_type == DT_DIR && std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            remove_tree(dirfd(d), entry->d_name, depth + 1);
    }
    closedir(d);
    return unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// A folder named by a caller that is gone: its pid is free, or taken by a
// process started at another moment.
bool stale(const char* name) {
    int pid = 0;
    uint64_t start = 0, sequence = 0;
    char rest = 0;
    if (std::sscanf(name, "sysspawn-%d-%" SCNu64 "-%" SCNu64 "%c", &pid, &start, &sequence, &rest) != 3) return false;
    if (pid <= 0 || pid == getpid()) return false;
    return process_start_time(pid) != start;
}

void sweep_dead(const char* parent) {
    int fd = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        return;
    }
    while (dirent* entry = readdir(d))
        if (entry->d_type == DT_DIR && stale(entry->d_name)) remove_tree(dirfd(d), entry->d_name, 0);
    closedir(d);
}

}  // namespace

bool remove_cgroup_path(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (!slash) return false;
    char* parent_path = strndup(path, static_cast<size_t>(slash - path));
    if (!parent_path) return false;
    int parent = open(parent_path[0] ? parent_path : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::free(parent_path);
    if (parent < 0) return false;
    bool gone = remove_tree(parent, slash + 1, 0);
    close(parent);
    return gone;
}

namespace {

void forget_parent_process() {
    if (g_owner == getpid()) return;
    std::free(g_swept);
    g_swept = nullptr;
    for (char*& left : g_left) {
        std::free(left);
        left = nullptr;
    }
    g_owner = getpid();
}

}  // namespace

void sweep_stale_cgroups(const char* parent) {
    std::lock_guard<std::mutex> lock(g_mutex);
    forget_parent_process();
    for (char*& left : g_left) {
        if (left && remove_cgroup_path(left)) {
            std::free(left);
            left = nullptr;
        }
    }
    if (g_swept && std::strcmp(g_swept, parent) == 0) return;
    sweep_dead(parent);
    std::free(g_swept);
    g_swept = strdup(parent);
}

void remember_cgroup(const char* path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    forget_parent_process();
    for (char*& left : g_left) {
        if (!left) {
            left = strdup(path);
            return;
        }
    }
}

}  // namespace sysspawn_detail
