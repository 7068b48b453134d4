// SPDX-License-Identifier: MIT
// The remote stderr as it arrives, less the wrapper's status line
// (MARKER SP STATUS NL): passed on at once, bar a tail that could still
// begin that line, which is held back until it can no longer. A sink that
// may block (a pipe, a socket) is written only as far as it takes bytes at
// once; the rest waits in a bounded queue. Internal: not installed.
#ifndef SYSSPAWN_STATUS_FILTER_H
#define SYSSPAWN_STATUS_FILTER_H

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "capture.h"

namespace sysspawn_detail {

class StatusFilter final : public StreamFilter {
public:
    enum class Sink { err, out, log, fd };  // the job's err or out capture, its log, a descriptor of the caller's

    // `marker` is the line's first word; the heap may throw here, never later.
    StatusFilter(std::string marker, Sink sink, int fd = -1);
    ~StatusFilter();
    StatusFilter(const StatusFilter&) = delete;
    StatusFilter& operator=(const StatusFilter&) = delete;

    int attach(Capture& out, Capture& err, int log_fd) override;
    ssize_t read_from(int fd) override;
    void end() override;
    bool reader_left() const override { return reader_left_; }
    bool full() const override;
    int sink_fd() const override { return queued_ > 0 ? fd_ : -1; }
    void flush() override;
    size_t give_up() override;

    // Bytes of the stream in their order, however they are split.
    void feed(const char* data, size_t size);
    // The last status line's value, 0 to 255; -1: none came.
    int status() const { return status_; }
    // N of a refusal line (MARKER SP r N NL) the remote check sent; -1: none came.
    long refused() const { return refused_; }

private:
    enum class Match { partial, whole, refusal, none };
    Match match(const std::string& held) const;
    void settle();
    void emit(const char* data, size_t size);
    void queue(const char* data, size_t size);
    size_t write_ready(const char* data, size_t size);

    std::string marker_;
    std::string held_;  // begins with the marker's first byte, and is still a prefix of a status line
    int status_ = -1;
    long refused_ = -1;
    Sink sink_;
    Capture* capture_ = nullptr;
    int fd_ = -1;
    bool own_fd_ = false;
    bool reader_left_ = false;
    char* buffer_ = nullptr;  // one pipe's worth
    bool paced_ = false;      // fd_ may block: written after a poll for POLLOUT, never waited for
    bool sink_lost_ = false;  // a write failed: what follows is the caller's to lose
    bool giving_up_ = false;  // what the sink does not take at once is dropped
    char* queue_ = nullptr;   // what a paced sink has not taken yet; malloc'd on the first wait
    size_t queue_from_ = 0, queued_ = 0;
    size_t dropped_ = 0;
};

}  // namespace sysspawn_detail

#endif
