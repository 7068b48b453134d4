// SPDX-License-Identifier: MIT
#include "group_scan.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace sysspawn_detail {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kEvery = 10 * kMs;  // at least, from the start of one pass to the start of the next
constexpr int64_t kCostShare = 4;     // idle four times a pass's cost after it: passes take a fifth of the time at most
constexpr unsigned kReadsPerClock = 8;

int64_t clock_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The group of the process a /proc entry names and whether it is alive; false
// for an entry that is no process, or one gone meanwhile.
bool read_member(int proc, const char* name, pid_t& pgrp, bool& live) {
    if (name[0] < '0' || name[0] > '9') return false;
    char path[32];
    int len = std::snprintf(path, sizeof path, "%s/stat", name);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path) return false;
    int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char stat[512];  // the name is at most 15 bytes: the thread count is well inside
    ssize_t n;
    while ((n = read(fd, stat, sizeof stat - 1)) < 0 && errno == EINTR) {
    }
    close(fd);
    if (n <= 0) return false;
    stat[n] = '\0';
    const char* paren = std::strrchr(stat, ')');
    char state = 0;
    long ppid = 0, group = 0, threads = 0;
    if (!paren || std::sscanf(paren + 1, " %c %ld %ld %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %ld",
                              &state, &ppid, &group, &threads) != 4)
        return false;
    pgrp = static_cast<pid_t>(group);
    // A main thread that ended shows Z while the process's other threads run on.
    live = (state != 'Z' && state != 'X') || threads > 1;
    return true;
}

}  // namespace

GroupScan::~GroupScan() {
    if (dir_) closedir(dir_);
}

bool GroupScan::reserve(size_t groups) {
    if (groups <= capacity_) return true;
    Entry* more = new (std::nothrow) Entry[groups];
    if (!more) return false;
    std::copy(entries_, entries_ + count_, more);
    heap_.reset(more);
    entries_ = more;
    capacity_ = groups;
    return true;
}

GroupScan::Entry* GroupScan::find(pid_t pgid) const {
    Entry* end = entries_ + count_;
    Entry* at = std::lower_bound(entries_, end, pgid, [](const Entry& e, pid_t p) { return e.pgid < p; });
    return at != end && at->pgid == pgid ? at : nullptr;
}

uint64_t GroupScan::ask(pid_t pgid) {
    Entry* e = find(pgid);
    if (!e) {
        if (count_ == capacity_) return 0;
        Entry* end = entries_ + count_;
        e = std::lower_bound(entries_, end, pgid, [](const Entry& x, pid_t p) { return x.pgid < p; });
        std::copy_backward(e, end, end + 1);
        ++count_;
        *e = Entry{};
        e->pgid = pgid;
    }
    e->wants = begun_ + 1;  // a pass under way began before the question: it cannot answer it
    return e->wants;
}

Members GroupScan::answer(pid_t pgid, uint64_t ticket) const {
    const Entry* e = find(pgid);
    if (!e || ticket == 0) return Members::unseen;
    return e->answered >= ticket ? e->found : Members::unknown;
}

void GroupScan::drop(pid_t pgid) {
    Entry* e = find(pgid);
    if (!e) return;
    if (e->in_pass && !e->seen) --unseen_;
    std::copy(e + 1, entries_ + count_, e);
    --count_;
}

bool GroupScan::waiting() const {
    for (size_t k = 0; k < count_; ++k)
        if (entries_[k].answered < entries_[k].wants) return true;
    return false;
}

// A group asking for the first time (a job that just ended) gets a pass at
// once, in slices like any; one whose members were seen before waits the
// spacing, so leftovers that live on cost a fifth of the time at most.
int64_t GroupScan::next_start() const {
    for (size_t k = 0; k < count_; ++k)
        if (entries_[k].answered == 0 && entries_[k].wants > 0) return 0;
    return next_pass_;
}

int64_t GroupScan::due(int64_t now) const {
    if (dir_) return now;
    if (!waiting()) return INT64_MAX;
    return std::max(now, next_start());
}

void GroupScan::begin(int64_t now) {
    ++begun_;
    pass_began_ = now;
    pass_cost_ = 0;
    unseen_ = 0;
    for (size_t k = 0; k < count_; ++k) {
        Entry& e = entries_[k];
        e.in_pass = e.answered < e.wants;
        e.seen = false;
        unseen_ += e.in_pass;
    }
    dir_ = opendir("/proc");
}

void GroupScan::finish(int64_t now, Members blind) {
    for (size_t k = 0; k < count_; ++k) {
        Entry& e = entries_[k];
        if (!e.in_pass) continue;
        e.found = e.seen ? Members::left : blind;
        e.answered = begun_;
        e.in_pass = false;
    }
    if (dir_) closedir(dir_);
    dir_ = nullptr;
    next_pass_ = std::max(pass_began_ + kEvery, now + kCostShare * pass_cost_);
}

bool GroupScan::work(int64_t now, int64_t budget) {
    if (!dir_) {
        if (!waiting() || now < next_start()) return false;
        begin(now);
        if (!dir_) {  // EMFILE and the like: this pass sees nothing
            finish(now, Members::unseen);
            return true;
        }
    }
    const int64_t start = clock_ns();
    const int proc = dirfd(dir_);
    int failed = 0;
    for (unsigned reads = 1; unseen_ > 0; ++reads) {
        errno = 0;
        dirent* entry = readdir(dir_);
        if (!entry) {
            failed = errno;
            break;
        }
        pid_t pgrp = 0;
        bool live = false;
        if (read_member(proc, entry->d_name, pgrp, live) && live) {
            Entry* e = find(pgrp);
            if (e && e->in_pass && !e->seen) {
                e->seen = true;
                --unseen_;
            }
        }
        if (budget > 0 && reads % kReadsPerClock == 0) {
            int64_t spent = clock_ns() - start;
            if (spent >= budget) {
                pass_cost_ += spent;
                return false;
            }
        }
    }
    const int64_t end = clock_ns();
    pass_cost_ += end - start;
    finish(end, failed != 0 ? Members::unseen : Members::none);
    return true;
}

bool group_has_live_member(pid_t pgid) {
    GroupScan scan;
    uint64_t ticket = scan.ask(pgid);
    scan.work(clock_ns(), 0);
    return scan.answer(pgid, ticket) == Members::left;
}

}  // namespace sysspawn_detail
