// SPDX-License-Identifier: MIT
// A copy to or from a host through the remote copy command. Internal: not installed.
#ifndef SYSSPAWN_REMOTE_COPY_H
#define SYSSPAWN_REMOTE_COPY_H

#include <string>
#include <vector>

#include "sysspawn.h"

namespace sysspawn_detail {

enum class CopyMode {
    shell,         // the remote name reaches a remote shell (rcp and others): quoted
    scp_legacy,    // scp -O: a remote shell too, and scp compares the name that arrives with it: escaped byte by byte
    sftp,          // scp's default: names taken literally but globbed: escaped
};

// How the copy command with these words reads a remote name: scp's way where a word is named scp.
CopyMode copy_mode(const std::vector<std::string>& words);

// Runs the copy command from `from` to `to` (exactly one of them on `host`).
// 0, or -1 after the message, as SYS_spawn_argv_opts.
int run_copy(const char* name, const char* host, const char* local_path, const char* remote_path, bool to_host,
             const SYS_spawn_options* options, SYS_spawn_result* result);

}  // namespace sysspawn_detail

#endif
