// SPDX-License-Identifier: MIT
// What the caller tells its watcher (sysspawn-watch) over their socket: one
// message a packet, a job's descriptor beside an add. Internal: not installed.
#ifndef SYSSPAWN_WATCH_MESSAGE_H
#define SYSSPAWN_WATCH_MESSAGE_H

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

namespace sysspawn_detail {

enum class WatchOp : uint32_t { add = 1, remove = 2 };
// pid: the leader's pidfd; group: the leader's pidfd too, the key its group
// id; cgroup: a cgroup.kill opened for writing. A remove for pid or group
// drops both kinds of that key, as a wait by pid cannot tell them apart.
enum class WatchKind : uint32_t { pid = 1, group = 2, cgroup = 3 };

struct WatchMessage {
    WatchOp op;
    WatchKind kind;
    int64_t key;  // the pid (pid, group), or the cgroup's own number
};

// The descriptor the watcher is started with, in its own table.
constexpr int kWatchSocketFd = 3;

// One add as a started child sends it about itself before its execve: the
// parent fills in all but the key and the descriptor, which the child stores.
struct WatchNote {
    WatchMessage message{};
    iovec iov{};
    msghdr header{};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    int* fd_slot = nullptr;  // where the child's pidfd goes, in control
    int socket = -1;
};

}  // namespace sysspawn_detail

#endif
