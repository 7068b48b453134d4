// SPDX-License-Identifier: MIT
#include "status_filter.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sysspawn_detail {
namespace {

constexpr size_t kRead = 64 * 1024;  // a default pipe's buffer: one read empties it
constexpr size_t kSmallRead = 4096;  // the heap refused the buffer: the launch may run on a small stack
constexpr size_t kStatusDigits = 3;  // the wrapper's sh gives 0 to 255

}  // namespace

StatusFilter::StatusFilter(std::string marker, Sink sink, int fd) : marker_(std::move(marker)), sink_(sink), fd_(fd) {
    held_.reserve(marker_.size() + 2 + kStatusDigits);  // never grows in the loop
}

StatusFilter::~StatusFilter() {
    if (own_fd_) close(fd_);
    std::free(buffer_);
}

int StatusFilter::attach(Capture& out, Capture& err, int log_fd) {
    if (sink_ == Sink::out) capture_ = &out;
    if (sink_ == Sink::err) capture_ = &err;
    if (sink_ != Sink::log || own_fd_) return 0;
    // The log's own description, so its offset is the one the other stream's writes move.
    fd_ = log_fd >= 0 ? fcntl(log_fd, F_DUPFD_CLOEXEC, 3) : 2;
    if (fd_ < 0) return errno;
    own_fd_ = log_fd >= 0;
    return 0;
}

StatusFilter::Match StatusFilter::match(const std::string& held) const {
    const size_t m = marker_.size();
    if (held.compare(0, std::min(held.size(), m), marker_, 0, std::min(held.size(), m)) != 0) return Match::none;
    if (held.size() <= m) return Match::partial;
    if (held[m] != ' ') return Match::none;
    size_t digits = 0;
    int value = 0;
    for (size_t i = m + 1; i < held.size(); ++i) {
        char c = held[i];
        if (c == '\n' && digits > 0 && i + 1 == held.size()) return value <= 255 ? Match::whole : Match::none;
        if (c < '0' || c > '9' || ++digits > kStatusDigits) return Match::none;
        value = value * 10 + (c - '0');
    }
    return Match::partial;
}

// What held_ can no longer begin goes on, up to the next byte that could.
void StatusFilter::settle() {
    while (!held_.empty()) {
        Match m = match(held_);
        if (m == Match::partial) return;
        if (m == Match::whole) {
            status_ = std::atoi(held_.c_str() + marker_.size() + 1);
            held_.clear();
            return;
        }
        size_t next = held_.find(marker_[0], 1);
        if (next == std::string::npos) next = held_.size();
        emit(held_.data(), next);
        held_.erase(0, next);
    }
}

void StatusFilter::feed(const char* data, size_t size) {
    const char* end = data + size;
    while (data < end) {
        if (held_.empty()) {
            const char* start = static_cast<const char*>(std::memchr(data, marker_[0], size_t(end - data)));
            if (!start) start = end;
            emit(data, size_t(start - data));
            data = start;
            if (data == end) return;
        }
        held_ += *data++;
        settle();
    }
}

ssize_t StatusFilter::read_from(int fd) {
    if (!buffer_) buffer_ = static_cast<char*>(std::malloc(kRead));
    char small[kSmallRead];
    char* into = buffer_ ? buffer_ : small;
    ssize_t n = read(fd, into, buffer_ ? kRead : sizeof small);
    if (n > 0) feed(into, size_t(n));
    return n;
}

void StatusFilter::end() {
    emit(held_.data(), held_.size());
    held_.clear();
}

void StatusFilter::emit(const char* data, size_t size) {
    if (size == 0) return;
    if (capture_) return capture_->add(data, size);
    while (size > 0 && !reader_left_ && fd_ >= 0) {
        ssize_t n = write(fd_, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {  // a caller's non-blocking pipe: its reader sets the pace, as the program's would
            pollfd ready{fd_, POLLOUT, 0};
            poll(&ready, 1, -1);
            continue;
        }
        if (n <= 0) {
            reader_left_ = n < 0 && errno == EPIPE;
            return;  // a reader that left, a closed stream: the bytes were the caller's to lose
        }
        data += n;
        size -= size_t(n);
    }
}

}  // namespace sysspawn_detail
