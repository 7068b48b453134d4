// SPDX-License-Identifier: MIT
// The output of sysrun --jobs: each job's stdout and stderr kept in unlinked
// temporary files while it runs and printed whole once it ends, so two jobs'
// lines never mix and nothing is cut.
#ifndef SYSRUN_JOB_OUTPUT_H
#define SYSRUN_JOB_OUTPUT_H

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace sysrun {

// Writes all of `data` to `fd`, past short writes and EINTR. 0, or -1 (errno says why).
int write_all(int fd, const char* data, size_t len);

// A job's buffers, as SYS_spawn_options.pipe_out and pipe_err take them: both
// ends of each "pipe" are the same file, so the child's fd 1 and fd 2 are the
// files and the close of the other end in the child closes only a copy.
struct Buffers {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
};

class JobOutput {
public:
    // `jobs` in all; with `keep_order` printed in their order, with `tag` each
    // line after the job's number and a tab.
    JobOutput(size_t jobs, bool keep_order, bool tag);
    ~JobOutput();
    JobOutput(const JobOutput&) = delete;
    JobOutput& operator=(const JobOutput&) = delete;

    // New empty buffers in $TMPDIR (or /tmp). 0, or -1 after a message.
    int open_buffers(Buffers& b);
    // Makes `b` empty again for another job; -1 when that fails (then close them).
    static int empty_buffers(Buffers& b);
    static void close_buffers(Buffers& b);

    // Job `index` ended with `b`: its output is printed now, or held until
    // the jobs before it have been printed. -1 after a message when sysrun's
    // own output cannot be written or held.
    int ended(size_t index, const Buffers& b);
    // Job `index` wrote nothing (it did not start): later jobs need not wait for it.
    int skipped(size_t index);
    // Called before anything is written, as a progress line must be wiped first.
    void before_write(void (*call)(void*), void* arg) {
        before_write_ = call;
        before_write_arg_ = arg;
    }

private:
    struct Held {
        off_t out_at = 0, out_len = 0, err_at = 0, err_len = 0;
        enum State : unsigned char { waiting, held, done } state = waiting;
    };
    int print(size_t index, int out_fd, off_t out_at, off_t out_len, int err_fd, off_t err_at, off_t err_len);
    int copy(int from, off_t at, off_t len, int to, size_t index, bool tagged);
    int hold(size_t index, const Buffers& b);
    int append_to_spool(const Buffers& b, Held& h);
    int print_ready();

    bool keep_order_;
    bool tag_;
    bool failed_ = false;  // said once; later output is dropped
    std::vector<Held> held_;  // with keep_order: one per job
    size_t next_ = 0;         // with keep_order: the first job not yet printed
    int spool_out_ = -1, spool_err_ = -1;  // with keep_order: what ended before its turn
    off_t spool_out_end_ = 0, spool_err_end_ = 0;
    std::vector<char> buf_;
    void (*before_write_)(void*) = nullptr;
    void* before_write_arg_ = nullptr;
};

}  // namespace sysrun

#endif
