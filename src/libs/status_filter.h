// SPDX-License-Identifier: MIT
// The remote stderr as it arrives, less the wrapper's status line
// (MARKER SP STATUS NL): passed on at once, bar a tail that could still
// begin that line, which is held back until it can no longer. Internal: not installed.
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

    // Bytes of the stream in their order, however they are split.
    void feed(const char* data, size_t size);
    // The last status line's value, 0 to 255; -1: none came.
    int status() const { return status_; }

private:
    enum class Match { partial, whole, none };
    Match match(const std::string& held) const;
    void settle();
    void emit(const char* data, size_t size);

    std::string marker_;
    std::string held_;  // begins with the marker's first byte, and is still a prefix of a status line
    int status_ = -1;
    Sink sink_;
    Capture* capture_ = nullptr;
    int fd_ = -1;
    bool own_fd_ = false;
    bool reader_left_ = false;
    char* buffer_ = nullptr;  // one pipe's worth
};

}  // namespace sysspawn_detail

#endif
