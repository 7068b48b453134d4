// SPDX-License-Identifier: MIT
#include "cgroup.h"

#include "watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sysspawn_detail {
namespace {

constexpr long kCgroup2Magic = 0x63677270;  // CGROUP2_SUPER_MAGIC
constexpr int kFreezeWaitMs = 100;          // a cgroup not frozen by then is signalled as it is
constexpr int kMaxDepth = 32;               // folders below a job's own, when listing its processes

// A small file read whole, NUL-terminated; its length, or -1 with errno.
ssize_t read_file(int dir, const char* name, char* buffer, size_t size) {
    int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n;
    while ((n = read(fd, buffer, size - 1)) < 0 && errno == EINTR) {
    }
    int err = errno;
    close(fd);
    if (n < 0) {
        errno = err;
        return -1;
    }
    buffer[n] = '\0';
    return n;
}

// 0, or the errno of the open or the write.
int write_file(int dir, const char* name, const char* text) {
    int fd = openat(dir, name, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ssize_t n;
    size_t length = std::strlen(text);
    while ((n = write(fd, text, length)) < 0 && errno == EINTR) {
    }
    int err = n < 0 ? errno : 0;
    close(fd);
    return err;
}

// The value after "KEY " in a flat-keyed file such as cpu.stat, or -1.
int64_t keyed(const char* text, const char* key) {
    size_t length = std::strlen(key);
    for (const char* line = text; line && *line; line = std::strchr(line, '\n'), line = line ? line + 1 : line)
        if (std::strncmp(line, key, length) == 0 && line[length] == ' ') return std::strtoll(line + length + 1, nullptr, 10);
    return -1;
}

int64_t keyed_in(int dir, const char* name, const char* key) {
    char text[1024];
    if (read_file(dir, name, text, sizeof text) < 0) return -1;
    return keyed(text, key);
}

int64_t number_in(int dir, const char* name) {
    char text[64];
    if (read_file(dir, name, text, sizeof text) < 0) return 0;
    return std::strtoll(text, nullptr, 10);
}

bool frozen(int dir) { return keyed_in(dir, "cgroup.events", "frozen") == 1; }

// Frozen, or kFreezeWaitMs passed. The notice of cgroup.events comes at most
// every 10 ms or so, so the file is read again after each short poll too.
bool wait_frozen(int dir, int events) {
    for (int waited = 0; waited <= kFreezeWaitMs; ++waited) {
        if (frozen(dir)) return true;
        pollfd p{events, POLLPRI, 0};
        poll(&p, 1, 1);
    }
    return false;
}

// Every pid in `dir`'s cgroup.procs and in the folders below it.
void signal_listed(int dir, int first, int second, int depth) {
    char text[4096];
    int fd = openat(dir, "cgroup.procs", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char partial[16] = {};
        size_t kept = 0;
        ssize_t n;
        while ((n = read(fd, text, sizeof text)) > 0 || (n < 0 && errno == EINTR)) {
            for (ssize_t i = 0; i < n; ++i) {
                if (text[i] != '\n') {
                    if (kept + 1 < sizeof partial) partial[kept++] = text[i];
                    continue;
                }
                partial[kept] = '\0';
                pid_t pid = static_cast<pid_t>(std::strtol(partial, nullptr, 10));
                kept = 0;
                if (pid <= 0) continue;
                ::kill(pid, first);
                if (second) ::kill(pid, second);
            }
        }
        close(fd);
    }
    if (depth >= kMaxDepth) return;
    int walk = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = walk >= 0 ? fdopendir(walk) : nullptr;
    if (!d) {
        if (walk >= 0) close(walk);
        return;
    }
    while (dirent* entry = readdir(d)) {
        if (entry->d_type != DT_DIR || std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        int below = openat(dirfd(d), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (below < 0) continue;
        signal_listed(below, first, second, depth + 1);
        close(below);
    }
    closedir(d);
}

// A limit's file written, or the message naming it.
int write_limit(Reporter& r, int dir, const char* path, const char* file, const char* value) {
    int err = write_file(dir, file, value);
    if (err == 0) return 0;
    Report report = r.error();
    report << "cannot set " << file << " of cgroup '" << path << "': " << error_text(err);
    if (err == ENOENT)
        report << " (its parent does not enable that controller in cgroup.subtree_control; limits need a"
                  " delegated parent that holds no process itself, not the caller's own cgroup)";
    report << "\n";
    return r.failed(err);
}

int write_limits(Reporter& r, int dir, const char* path, const CgroupRequest& q) {
    char number[32];
    if (q.memory_max > 0) {
        std::snprintf(number, sizeof number, "%" PRId64, q.memory_max);
        if (write_limit(r, dir, path, "memory.max", number) != 0) return -1;
    }
    if (q.pids_max > 0) {
        std::snprintf(number, sizeof number, "%" PRId64, q.pids_max);
        if (write_limit(r, dir, path, "pids.max", number) != 0) return -1;
    }
    if (q.cpu_max && write_limit(r, dir, path, "cpu.max", q.cpu_max) != 0) return -1;
    return 0;
}

int refuse_parent(Reporter& r, const char* parent, int err, const char* why) {
    r.error() << "cannot make a cgroup in '" << parent << "': " << why << error_text(err) << "\n";
    return r.failed(err);
}

}  // namespace

Cgroup::~Cgroup() {
    if (!lent_ && dir_ >= 0) remove();
    close_all();
}

void Cgroup::close_all() {
    if (events_ >= 0) close(events_);
    if (dir_ >= 0 && !lent_) close(dir_);
    events_ = dir_ = -1;
    std::free(path_);
    path_ = nullptr;
}

int Cgroup::make(Reporter& r, const CgroupRequest& q) {
    char* own = nullptr;
    const char* parent = q.parent;
    if (!parent) {
        own = own_cgroup_path();
        if (!own) return refuse_parent(r, "/proc/self/cgroup", errno, "no cgroup v2 folder of the caller's: ");
        parent = own;
    }
    struct statfs fs;
    int rc = -1;
    if (statfs(parent, &fs) != 0) {
        rc = refuse_parent(r, parent, errno, "");
    } else if (fs.f_type != kCgroup2Magic) {
        rc = refuse_parent(r, parent, ENOTSUP, "not a cgroup v2 folder: ");
    } else {
        sweep_stale_cgroups(parent);
        char name[96];
        new_cgroup_name(name, sizeof name);
        size_t size = std::strlen(parent) + std::strlen(name) + 2;
        path_ = static_cast<char*>(std::malloc(size));
        if (!path_) {
            rc = r.call_failed("malloc", ENOMEM);
        } else {
            std::snprintf(path_, size, "%s/%s", parent, name);
            if (mkdir(path_, 0755) != 0) {
                rc = refuse_parent(r, parent, errno, "");
                std::free(path_);
                path_ = nullptr;
            } else {
                rc = 0;
            }
        }
    }
    std::free(own);
    if (rc != 0) return rc;
    dir_ = open(path_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0 || (events_ = openat(dir_, "cgroup.events", O_RDONLY | O_CLOEXEC)) < 0) {
        int err = errno;
        r.error() << "cannot open cgroup '" << path_ << "': " << error_text(err) << "\n";
        rc = r.failed(err);
    } else if (faccessat(dir_, "cgroup.procs", W_OK, AT_EACCESS) != 0) {
        int err = errno;
        r.error() << "cannot join cgroup '" << path_ << "': cgroup.procs: " << error_text(err) << "\n";
        rc = r.failed(err);
    } else {
        rc = write_limits(r, dir_, path_, q);
    }
    if (rc != 0) {
        rmdir(path_);
        close_all();
    }
    return rc;
}

int Cgroup::adopt(int dir) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return -1;
    target[n] = '\0';
    path_ = strdup(target);
    if (!path_) return -1;
    dir_ = dir;
    lent_ = true;
    events_ = openat(dir_, "cgroup.events", O_RDONLY | O_CLOEXEC);
    return events_ >= 0 ? 0 : -1;
}

int Cgroup::release_dir() {
    int dir = dir_;
    lent_ = true;
    close_all();
    return dir;
}

bool Cgroup::populated() const {
    if (dir_ < 0) return false;
    char text[256];
    ssize_t n;
    // A read of the open file arms its next POLLPRI notice.
    while ((n = pread(events_, text, sizeof text - 1, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0) return keyed_in(dir_, "cgroup.events", "populated") == 1;
    text[n] = '\0';
    return keyed(text, "populated") == 1;
}

bool Cgroup::freeze() const { return dir_ >= 0 && write_file(dir_, "cgroup.freeze", "1") == 0; }

bool Cgroup::frozen() const { return dir_ >= 0 && sysspawn_detail::frozen(dir_); }

void Cgroup::signal_and_thaw(int first, int second) const {
    if (dir_ < 0) return;
    // A handled signal stays pending in a frozen process and runs at the thaw.
    signal_listed(dir_, first, second, 0);
    write_file(dir_, "cgroup.freeze", "0");
}

bool Cgroup::signal_all(int first, int second) const {
    if (dir_ < 0) return true;
    bool frozen_now = write_file(dir_, "cgroup.freeze", "1") == 0 && wait_frozen(dir_, events_);
    // A handled signal stays pending in a frozen process and runs at the thaw.
    signal_listed(dir_, first, second, 0);
    write_file(dir_, "cgroup.freeze", "0");
    return frozen_now;
}

void Cgroup::kill() const {
    if (dir_ < 0) return;
    if (write_file(dir_, "cgroup.kill", "1") != ENOENT) return;
    signal_all(SIGKILL, 0);  // before Linux 5.14: frozen, so no fork gets past the list
}

CgroupUsage Cgroup::usage() const {
    CgroupUsage u;
    if (dir_ < 0) return u;
    char text[1024];
    if (read_file(dir_, "cpu.stat", text, sizeof text) >= 0) {
        int64_t user = keyed(text, "user_usec"), system = keyed(text, "system_usec");
        u.user_ns = user > 0 ? user * 1000 : 0;
        u.system_ns = system > 0 ? system * 1000 : 0;
    }
    u.memory_peak = number_in(dir_, "memory.peak");
    u.pids_peak = number_in(dir_, "pids.peak");
    u.oom_killed = keyed_in(dir_, "memory.events", "oom_kill") > 0;
    return u;
}

// The watcher knows a folder by its inode, which SYS_wait_any finds again
// from a no_wait result's descriptor.
int64_t watch_key(int dir) {
    struct stat st;
    return fstat(dir, &st) == 0 ? static_cast<int64_t>(st.st_ino) : -1;
}

int Cgroup::watch(Reporter& r) {
    int kill_fd = openat(dir_, "cgroup.kill", O_WRONLY | O_CLOEXEC);
    if (kill_fd < 0) {
        int err = errno;
        r.error() << "cannot open cgroup.kill of cgroup '" << path_ << "' for end_with_caller: " << error_text(err)
                  << "\n";
        return r.failed(err);
    }
    int rc = watch_cgroup(r, kill_fd, watch_key(dir_));
    close(kill_fd);
    watched_ = rc == 0;
    return rc;
}

bool Cgroup::remove() {
    if (dir_ < 0 || !path_) return true;
    if (watched_) unwatch_cgroup(watch_key(dir_));  // before the folder goes: its inode may be another's then
    watched_ = false;
    // No folders below: the parent need not be opened.
    const bool gone = rmdir(path_) == 0 || errno == ENOENT || remove_cgroup_path(path_);
    if (!gone) remember_cgroup(path_);
    if (lent_) {  // a no_wait job's folder: its result's descriptor ends here
        close(dir_);
        dir_ = -1;
        lent_ = false;
    }
    close_all();
    return gone;
}

}  // namespace sysspawn_detail
