// SPDX-License-Identifier: MIT
#include "sysrun_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sysrun {
namespace {

constexpr int64_t kLookEvery = 10 * 1000000;  // ns

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

bool group_has_live_member(pid_t pgid) {
    DIR* proc = opendir("/proc");
    if (!proc) return false;  // nothing to look at: the SIGKILL at --kill-after still comes
    bool live = false;
    while (!live) {
        dirent* entry = readdir(proc);
        if (!entry) break;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // it ended meanwhile
        char stat[256];  // the name is at most 15 bytes: the group id is well inside
        ssize_t n = read(fd, stat, sizeof stat - 1);
        close(fd);
        if (n <= 0) continue;
        stat[n] = '\0';
        const char* paren = std::strrchr(stat, ')');
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (paren && std::sscanf(paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3)
            live = pgrp == pgid && state != 'Z' && state != 'X';
    }
    closedir(proc);
    return live;
}

bool GroupWatch::members_left(int64_t now_ns) {
    if (!left_ || now_ns < next_look_) return left_;
    int64_t start = monotonic_ns();
    left_ = group_has_live_member(pgid_);
    int64_t end = monotonic_ns();
    next_look_ = end + std::max(kLookEvery, 4 * (end - start));
    return left_;
}

}  // namespace sysrun
