// SPDX-License-Identifier: MIT
// A remote launch as a local one: the remote shell's word list with the quoted
// remote command and its wrapper, the options the local remote-shell process
// gets, and, once it ended, the remote status taken out of its stderr.
// Internal: not installed.
#ifndef SYSSPAWN_REMOTE_LAUNCH_H
#define SYSSPAWN_REMOTE_LAUNCH_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "status_filter.h"
#include "sysspawn.h"

namespace sysspawn_detail {

class Reporter;

// The command text the remote `sh -c` gets stays below the kernel's MAX_ARG_STRLEN.
constexpr size_t kMaxRemoteCommand = 128 * 1024 - 1;

// The longest frame of input on the remote shell's stdin.
constexpr size_t kMaxFrame = 64 * 1024;

struct RemoteLaunch {
    RemoteLaunch() = default;
    RemoteLaunch(RemoteLaunch&&) noexcept {}  // for a vector's room only: made before prepare_remote, never moved after
    ~RemoteLaunch();
    RemoteLaunch& operator=(const RemoteLaunch&) = delete;

    std::vector<std::string> words;  // the remote shell's words, host, the command text
    std::vector<const char*> argv;   // points into words
    std::string marker;              // begins the remote status line on stderr
    std::vector<std::string> env_names;  // env_unset's and env_set's, in the order the remote check tries them
    const char* caller = nullptr;    // the function a message names
    std::string channel;             // the remote shell's stdin: the marker line, then `input` in frames
    const char* relay_file = nullptr;  // stdin_file, framed onto the channel as it is read
    int relay_pipe = -1;               // pipe_in[0], the same way
    SYS_spawn_options local;         // for the local remote-shell process
    std::unique_ptr<StatusFilter> filter;  // the local stderr pipe's reader: the status line out, the rest on
    bool keep_err = false;           // the caller asked for capture_err
    RemoteLaunch* next_ = nullptr;  // this thread's prepared launches
};

// `size` bytes as frames of at most kMaxFrame, and with `last` the frame that ends them.
void append_frames(std::string& to, const char* data, size_t size, bool last);

// Of the first `written` bytes of the channel, those that were the caller's `input`: the marker
// line and the frames' lengths are the library's own. 0 where the input is relayed.
size_t input_taken(const RemoteLaunch& launch, size_t written);

// The prepared launch of this thread whose local options are `local`, or null.
const RemoteLaunch* remote_launch_of(const SYS_spawn_options* local);

// Fills `launch` for `argv` on `host` with the caller's checked options `o`.
// 0, or -1 after the message (EINVAL, E2BIG).
int prepare_remote(Reporter& r, const char* host, const char* const* argv, const SYS_spawn_options& o,
                   RemoteLaunch& launch);

// After the remote shell ended: the remote status the filter took out of
// its stderr (or remote_shell_failed) stored, and the err capture dropped
// where the caller did not ask for it. 0, or -1 (EINVAL) after the message
// where the remote login shell holds a name of env_set or env_unset readonly:
// the result is then a launch that did not start (pid 0).
int finish_remote(const RemoteLaunch& launch, SYS_spawn_result& result);

// For an ssh remote shell's `words`: `-o ConnectTimeout=N` added where `ssh WORDS -G HOST`
// shows none (a user's setting comes first), N from $ZELK_REMOTE_CONNECT_TIMEOUT (unset or
// empty: 30; 0: none added). 0, or -1 after the message (EINVAL) for a value that is not one.
int add_connect_timeout(Reporter& r, const char* host, std::vector<std::string>& words);

// Runs a prepared launch to its end into `result` (null or this version's
// size), with messages naming `name`. 0, or -1 after the message.
int run_remote(const char* name, const RemoteLaunch& launch, SYS_spawn_result* result);

}  // namespace sysspawn_detail

#endif
