// SPDX-License-Identifier: MIT
#include "group_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace sysspawn_detail {

bool group_has_live_member(pid_t pgid) {
    DIR* proc = opendir("/proc");
    if (!proc) return false;  // nothing to look at: the SIGKILL at the grace's end still comes
    bool live = false;
    while (!live) {
        dirent* entry = readdir(proc);
        if (!entry) break;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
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

}  // namespace sysspawn_detail
