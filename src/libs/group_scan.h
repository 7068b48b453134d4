// SPDX-License-Identifier: MIT
// Whether process groups still have live members, read from /proc. Internal:
// not installed; sysrun compiles it too, for the same look at the groups it ends.
#ifndef SYSSPAWN_GROUP_SCAN_H
#define SYSSPAWN_GROUP_SCAN_H

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace sysspawn_detail {

// What a pass over /proc saw of a group: not yet known, a live member (zombies
// aside), none, or nothing could be read (no /proc).
enum class Members { unknown, left, none, unseen };

// One pass over /proc serves every group that waits for it, and is read in
// slices so that no slice holds the caller's loop for long. Owned by one
// waiting call, which asks, runs slices when due() says so, and reads answers.
class GroupScan {
public:
    GroupScan() = default;
    ~GroupScan();
    GroupScan(const GroupScan&) = delete;
    GroupScan& operator=(const GroupScan&) = delete;

    // Room for `groups` waiting at once; false without memory.
    bool reserve(size_t groups);

    // Group `pgid` waits for a pass that begins from now on. Returns the ticket
    // for answer(), 0 when there is no room (answered as unseen).
    uint64_t ask(pid_t pgid);
    // What the pass of `ticket`, or a later one, saw of `pgid`.
    Members answer(pid_t pgid, uint64_t ticket) const;
    // `pgid` waits no more.
    void drop(pid_t pgid);

    // When the next slice is due: `now` while a pass is under way or one may
    // begin, later while passes are kept apart, INT64_MAX when no group waits.
    int64_t due(int64_t now) const;
    bool busy() const { return dir_ != nullptr; }
    // Reads /proc for about `budget` ns (0: to the end of the pass) if a slice
    // is due by `now`. True if a pass ended, so answers changed.
    bool work(int64_t now, int64_t budget);

private:
    struct Entry {
        pid_t pgid = 0;
        bool in_pass = false;  // the pass under way answers it
        bool seen = false;     // a live member was seen in this pass
        Members found = Members::unknown;
        uint64_t wants = 0;     // the first pass that may answer it
        uint64_t answered = 0;  // the pass that gave `found`
    };

    Entry* find(pid_t pgid) const;
    bool waiting() const;
    int64_t next_start() const;
    void begin(int64_t now);
    void finish(int64_t now, Members blind);

    static constexpr size_t kInline = 4;  // a waiting launch needs one: no heap for it
    Entry inline_[kInline];
    std::unique_ptr<Entry[]> heap_;
    Entry* entries_ = inline_;  // sorted by pgid
    size_t capacity_ = kInline, count_ = 0;
    DIR* dir_ = nullptr;  // open while a pass is under way
    uint64_t begun_ = 0;  // passes begun so far; the one under way is number begun_
    size_t unseen_ = 0;   // groups of the pass under way with no live member seen yet
    int64_t pass_began_ = 0, pass_cost_ = 0;
    int64_t next_pass_ = 0;  // no pass begins before this
};

// A member of group `pgid` that has not ended, zombies aside: one whole pass
// over /proc. False where /proc cannot be read.
bool group_has_live_member(pid_t pgid);

}  // namespace sysspawn_detail

#endif
