// SPDX-License-Identifier: MIT
// The output of sysrun --jobs: sysrun reads each job's stdout and stderr from
// pipes while it runs and keeps them (in memory, past 64 KiB in unlinked
// temporary files) until it ends, then prints them whole, so two jobs' lines
// never mix and nothing is cut without a message.
#ifndef SYSRUN_JOB_OUTPUT_H
#define SYSRUN_JOB_OUTPUT_H

#include <stddef.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace sysrun {

// Writes all of `data` to `fd`, past short writes and EINTR. 0, or -1 (errno says why).
int write_all(int fd, const char* data, size_t len);

// The folder of the temporary files: $TMPDIR, or /tmp.
const char* temp_dir();

// One stream of one job, as it is read.
class Spool {
public:
    Spool() = default;
    ~Spool();
    Spool(Spool&& other) noexcept;
    Spool& operator=(Spool&& other) noexcept;
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Keeps `len` more bytes. -1 once that fails (error() says why): what was
    // kept before stays, the rest of the stream is dropped.
    int append(const char* data, size_t len);
    int error() const { return error_; }
    const std::string& memory() const { return memory_; }
    int file() const { return fd_; }
    off_t file_size() const { return file_size_; }

private:
    std::string memory_;  // all of it while fd_ < 0
    int fd_ = -1;
    off_t file_size_ = 0;
    int error_ = 0;
};

struct JobSpools {
    Spool out, err;
};

class JobOutput {
public:
    // With `keep_order` printed in the jobs' order, with `tag` each line after
    // the job's number and a tab.
    JobOutput(bool keep_order, bool tag);
    ~JobOutput();
    JobOutput(const JobOutput&) = delete;
    JobOutput& operator=(const JobOutput&) = delete;

    // Job `index` (from 0, every job once) ended with `spools`: printed now,
    // or held until the jobs before it have been printed, and freed once
    // printed. A job that did not start ends with empty ones. -1 after a
    // message when sysrun's own output cannot be written or held.
    int ended(size_t index, JobSpools&& spools);
    // Called before anything is written, as a progress line must be wiped first.
    void before_write(void (*call)(void*), void* arg) {
        before_write_ = call;
        before_write_arg_ = arg;
    }

private:
    // A held stream: in memory, or a range of the shared file `held_fd_`.
    struct Held {
        std::string memory;
        off_t at = 0, len = 0;
        bool in_file = false;
    };
    int print(size_t index, const Spool& out, const Spool& err);
    int print_held(size_t index, const Held& out, const Held& err);
    int hold(size_t index, JobSpools& spools);
    int keep(const Spool& from, Held& to);
    int emit_memory(const std::string& data, int to, size_t index);
    int emit_file(int from, off_t at, off_t len, int to, size_t index);
    int emit(const char* data, size_t len, int to, size_t index, bool& line_start);
    int failed(size_t index, const char* stream);
    void release(const Held& h);

    bool keep_order_;
    bool tag_;
    bool failed_ = false;  // said once; later output is dropped
    size_t next_ = 0;      // with keep_order: the first job not yet printed
    std::map<size_t, std::pair<Held, Held>> held_;  // with keep_order: ended before their turn
    int held_fd_ = -1;         // what held jobs wrote past their memory
    off_t held_end_ = 0;
    size_t held_in_file_ = 0;  // held streams with a range in held_fd_
    std::vector<char> buf_;
    void (*before_write_)(void*) = nullptr;
    void* before_write_arg_ = nullptr;
};

}  // namespace sysrun

#endif
