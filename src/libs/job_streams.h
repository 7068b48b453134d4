// SPDX-License-Identifier: MIT
// The pipes and the file a waiting launch gives its child for input and
// captured output, made in the caller. Internal: not installed.
#ifndef SYSSPAWN_JOB_STREAMS_H
#define SYSSPAWN_JOB_STREAMS_H

#include "job.h"
#include "report.h"
#include "spawn_common.h"
#include "sysspawn.h"

namespace sysspawn_detail {

class JobStreams {
public:
    JobStreams() = default;
    ~JobStreams();
    JobStreams(const JobStreams&) = delete;
    JobStreams& operator=(const JobStreams&) = delete;

    // Opens stdin_file and makes the pipes that `o` asks for. 0, or -1 after the message.
    int open(Reporter& reporter, const SYS_spawn_options& o);
    // For a remote shell: the source that a relay frames onto its stdin, a
    // descriptor of ours (stdin_file opened, or a copy of pipe_in[0]). 0, or -1 after the message.
    int open_relay(Reporter& reporter, const char* file, int pipe_fd);
    // Where the start puts them in the child.
    void place(Redirect& redirect) const;
    // Any pipe of the job: the wait then watches the child and its streams.
    bool any() const { return in_[0] >= 0 || out_[0] >= 0 || err_[0] >= 0; }
    // After the start: the child's ends are closed here, ours go to `job`.
    void hand_over(Job& job);

private:
    int in_[2] = {-1, -1};
    int out_[2] = {-1, -1};
    int err_[2] = {-1, -1};
    int file_ = -1;
    int relay_ = -1;
    bool merge_ = false;
};

}  // namespace sysspawn_detail

#endif
