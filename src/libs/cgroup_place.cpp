// SPDX-License-Identifier: MIT
// Where a job's cgroup goes: the caller's own cgroup v2 folder, and a name
// no other folder of any caller can have.
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cgroup.h"

namespace sysspawn_detail {
namespace {

// mountinfo writes a blank, tab, newline and backslash as \ooo.
void unescape(char* text) {
    char* out = text;
    for (const char* in = text; *in; ++out) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' && in[3] >= '0' &&
            in[3] <= '7') {
            *out = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            in += 4;
        } else {
            *out = *in++;
        }
    }
    *out = '\0';
}

// The cgroup2 mount's point and the folder of the hierarchy it shows, from
// /proc/self/mountinfo: "ID PARENT MAJ:MIN ROOT POINT OPTIONS... - cgroup2 ...".
bool cgroup2_mount(char* root, char* point, size_t size) {
    FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (!f) return false;
    char* line = nullptr;
    size_t capacity = 0;
    bool found = false;
    while (!found && getline(&line, &capacity, f) > 0) {
        const char* dash = std::strstr(line, " - cgroup2 ");
        if (!dash) continue;
        char r[4096], p[4096];
        if (std::sscanf(line, "%*s %*s %*s %4095s %4095s", r, p) != 2) continue;
        unescape(r);
        unescape(p);
        if (std::strlen(r) >= size || std::strlen(p) >= size) continue;
        std::strcpy(root, r);
        std::strcpy(point, p);
        found = true;
    }
    std::free(line);
    std::fclose(f);
    return found;
}

constexpr long kCgroup2Magic = 0x63677270;  // CGROUP2_SUPER_MAGIC

std::mutex g_mount_mutex;
char g_mount_root[4096], g_mount_point[4096];
bool g_mount_known = false;

// The mount as last read, while its point still shows a cgroup v2 file system:
// a read of /proc/self/mountinfo costs tens of microseconds, more than a start.
bool known_cgroup2_mount(char* root, char* point, size_t size) {
    std::lock_guard<std::mutex> lock(g_mount_mutex);
    struct statfs fs;
    if (!g_mount_known || statfs(g_mount_point, &fs) != 0 || fs.f_type != kCgroup2Magic)
        g_mount_known = cgroup2_mount(g_mount_root, g_mount_point, sizeof g_mount_root);
    if (!g_mount_known || std::strlen(g_mount_root) >= size || std::strlen(g_mount_point) >= size) return false;
    std::strcpy(root, g_mount_root);
    std::strcpy(point, g_mount_point);
    return true;
}

// The "0::/PATH" line of /proc/self/cgroup.
bool own_unified_path(char* path, size_t size) {
    FILE* f = std::fopen("/proc/self/cgroup", "re");
    if (!f) return false;
    char* line = nullptr;
    size_t capacity = 0;
    bool found = false;
    ssize_t n;
    while (!found && (n = getline(&line, &capacity, f)) > 0) {
        if (std::strncmp(line, "0::", 3) != 0) continue;
        if (line[n - 1] == '\n') line[n - 1] = '\0';
        if (std::strlen(line + 3) >= size) continue;
        std::strcpy(path, line + 3);
        found = true;
    }
    std::free(line);
    std::fclose(f);
    return found;
}

// Field 22 of /proc/PID/stat: the process's start, in clock ticks since boot.
uint64_t start_time_of(pid_t pid) {
    char path[64], stat[1024];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (!f) return 0;
    size_t n = std::fread(stat, 1, sizeof stat - 1, f);
    std::fclose(f);
    stat[n] = '\0';
    const char* field = std::strrchr(stat, ')');  // the name may hold blanks and parentheses
    for (int i = 2; field && i < 22; ++i) field = std::strchr(field + 1, ' ');
    return field ? std::strtoull(field + 1, nullptr, 10) : 0;
}

std::atomic<uint64_t> g_sequence{0};

}  // namespace

uint64_t process_start_time(pid_t pid) { return start_time_of(pid); }

char* own_cgroup_path() {
    char root[4096], point[4096], own[4096];
    if (!known_cgroup2_mount(root, point, sizeof root) || !own_unified_path(own, sizeof own)) {
        errno = ENOENT;
        return nullptr;
    }
    // The mount shows the hierarchy from `root` down; a cgroup namespace shows "/" as ours.
    const char* below = own;
    size_t root_length = std::strlen(root);
    if (std::strcmp(root, "/") != 0 && std::strncmp(own, root, root_length) == 0) below = own + root_length;
    if (std::strcmp(below, "/") == 0) below = "";
    size_t size = std::strlen(point) + std::strlen(below) + 1;
    char* path = static_cast<char*>(std::malloc(size));
    if (!path) {
        errno = ENOMEM;
        return nullptr;
    }
    std::snprintf(path, size, "%s%s", point, below);
    return path;
}

void new_cgroup_name(char* buffer, size_t size) {
    // Read once per process: after a fork the child's pid differs, and so its start.
    static std::atomic<pid_t> s_pid{0};
    static std::atomic<uint64_t> s_start{0};
    pid_t pid = getpid();
    if (s_pid.load() != pid) {
        s_start.store(start_time_of(pid));
        s_pid.store(pid);
    }
    std::snprintf(buffer, size, "sysspawn-%d-%" PRIu64 "-%" PRIu64, static_cast<int>(pid), s_start.load(),
                  g_sequence.fetch_add(1) + 1);
}

}  // namespace sysspawn_detail
