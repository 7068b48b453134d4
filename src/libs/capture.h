// SPDX-License-Identifier: MIT
// One captured stream: the first and the last halves of a byte limit, read
// straight from a pipe. Internal: not installed.
#ifndef SYSSPAWN_CAPTURE_H
#define SYSSPAWN_CAPTURE_H

#include <sys/types.h>

#include <cstddef>

namespace sysspawn_detail {

class Capture {
public:
    Capture() = default;
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Bytes kept at most; 0 takes the default of 1 MiB.
    void set_limit(size_t limit);
    // One read from `fd` of a whole pipe's worth whatever the limit: what
    // read(2) returned, the bytes counted whether kept or not. Past the limit
    // the oldest bytes of the tail give way.
    ssize_t read_from(int fd);
    // Bytes that came another way (a filter's), kept as a read's would be.
    void add(const char* bytes, size_t count) { keep(bytes, count); }
    // The heap refused to grow the block: the head holds what came before, there is no tail.
    bool starved() const { return starved_; }
    // The kept bytes, head then tail, as a malloc'd NUL-terminated block that
    // the caller frees; null only when no block could be had. The capture is
    // empty afterwards.
    char* release(size_t* size, size_t* total, int* truncated);

private:
    bool reserve(size_t want);
    void keep(const char* bytes, size_t count);
    char* scratch();

    char* data_ = nullptr;
    size_t capacity_ = 0;  // bytes of data_, the NUL's byte not counted
    size_t total_ = 0;
    size_t limit_ = size_t{1} << 20;
    bool starved_ = false;  // the heap refused to grow: the first kept_ bytes are all there is
    size_t kept_ = 0;
    char* scratch_ = nullptr;  // a pipe's worth, for reads that the kept part has no room for
};

// Reads a stream in place of its Capture and passes on what it lets
// through; a job's err_filter. Owned by the launch, which outlives the job.
class StreamFilter {
public:
    // Before the start: the job's captures and its log (-1: none), one of
    // which may become where the bytes go. 0, or an errno.
    virtual int attach(Capture& out, Capture& err, int log_fd) = 0;
    // One read from `fd`: what read(2) returned.
    virtual ssize_t read_from(int fd) = 0;
    // The stream ended: what was held back goes on.
    virtual void end() = 0;
    // A write went to a pipe whose reader left (EPIPE): its SIGPIPE is the loop's to take back.
    virtual bool reader_left() const = 0;
    // Bytes wait for a sink that takes none now: the stream is not read
    // until it takes some, so its writer waits as on a full pipe.
    virtual bool full() const = 0;
    // A descriptor to poll for POLLOUT while bytes wait, else -1.
    virtual int sink_fd() const = 0;
    // What the sink takes now, never waiting for it.
    virtual void flush() = 0;
    // The drain is over: what cannot go at once is dropped from now on. The
    // bytes dropped so far.
    virtual size_t give_up() = 0;

protected:
    ~StreamFilter() = default;
};

}  // namespace sysspawn_detail

#endif
