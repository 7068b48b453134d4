// SPDX-License-Identifier: MIT
#include "status_filter.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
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
constexpr size_t kIndexDigits = 6;   // a refusal's name index: the command text holds fewer names
constexpr size_t kHold = 64 * 1024;  // what a paced sink may owe before the stream is no longer read

bool may_block(int fd) {
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

StatusFilter::StatusFilter(std::string marker, Sink sink, int fd) : marker_(std::move(marker)), sink_(sink), fd_(fd) {
    held_.reserve(marker_.size() + 3 + kIndexDigits);  // never grows in the loop
}

StatusFilter::~StatusFilter() {
    if (own_fd_) close(fd_);
    std::free(buffer_);
    std::free(queue_);
}

int StatusFilter::attach(Capture& out, Capture& err, int log_fd) {
    if (sink_ == Sink::out) capture_ = &out;
    if (sink_ == Sink::err) capture_ = &err;
    if (capture_ || own_fd_) return 0;
    if (sink_ == Sink::log) {
        // The log's own description, so its offset is the one the other stream's writes move.
        fd_ = log_fd >= 0 ? fcntl(log_fd, F_DUPFD_CLOEXEC, 3) : 2;
        if (fd_ < 0) return errno;
        own_fd_ = log_fd >= 0;
    }
    // A regular file or a tty is written as it comes; a pipe or a socket nobody reads would hold the loop.
    if (!may_block(fd_)) return 0;
    if (!own_fd_) {  // a number of our own: an epoll set holds one entry per number, and fd 2 may be every job's sink
        int dup = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
        if (dup < 0) return errno;
        fd_ = dup;
        own_fd_ = true;
    }
    paced_ = true;
    return 0;
}

bool StatusFilter::full() const { return paced_ && !giving_up_ && queued_ + PIPE_BUF > kHold; }

StatusFilter::Match StatusFilter::match(const std::string& held) const {
    const size_t m = marker_.size();
    if (held.compare(0, std::min(held.size(), m), marker_, 0, std::min(held.size(), m)) != 0) return Match::none;
    if (held.size() <= m) return Match::partial;
    if (held[m] != ' ') return Match::none;
    const bool refusal = held.size() > m + 1 && held[m + 1] == 'r';
    size_t digits = 0;
    long value = 0;
    for (size_t i = m + 1 + refusal; i < held.size(); ++i) {
        char c = held[i];
        if (c == '\n' && digits > 0 && i + 1 == held.size())
            return refusal ? Match::refusal : value <= 255 ? Match::whole : Match::none;
        if (c < '0' || c > '9' || ++digits > (refusal ? kIndexDigits : kStatusDigits)) return Match::none;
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
        if (m == Match::refusal) {
            refused_ = std::atol(held_.c_str() + marker_.size() + 2);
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
    if (full()) {
        errno = EAGAIN;
        return -1;
    }
    if (!buffer_) buffer_ = static_cast<char*>(std::malloc(kRead));
    char small[kSmallRead];
    char* into = buffer_ ? buffer_ : small;
    size_t room = buffer_ ? kRead : sizeof small;
    // What one read lets out (the held tail with it) fits the queue's room.
    if (paced_ && !giving_up_) room = std::min(room, kHold - queued_ - held_.size());
    ssize_t n = read(fd, into, room);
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
    if (paced_) return queue(data, size);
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

// Whole slots of PIPE_BUF while poll says the sink takes one, so no write
// waits (unless another writer of the caller's fills it in between). How
// many bytes went.
size_t StatusFilter::write_ready(const char* data, size_t size) {
    size_t done = 0;
    while (done < size && !reader_left_ && !sink_lost_) {
        pollfd ready{fd_, POLLOUT, 0};
        int rc = poll(&ready, 1, 0);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        ssize_t n = write(fd_, data + done, std::min<size_t>(size - done, PIPE_BUF));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;  // a caller's non-blocking pipe that another writer filled
        if (n <= 0) {
            reader_left_ = n < 0 && errno == EPIPE;
            sink_lost_ = true;  // a reader that left, a closed stream: the bytes were the caller's to lose
            break;
        }
        done += size_t(n);
    }
    return done;
}

// The older bytes first; what the sink does not take waits, within kHold.
void StatusFilter::queue(const char* data, size_t size) {
    flush();
    if (queued_ == 0) {
        size_t n = write_ready(data, size);
        data += n;
        size -= n;
    }
    if (size == 0 || sink_lost_) return;
    if (giving_up_) {
        dropped_ += size;
        return;
    }
    if (!queue_ && !(queue_ = static_cast<char*>(std::malloc(kHold)))) {
        paced_ = false;  // no heap for the queue: written as a blocking sink is, the loop waits with it
        return emit(data, size);
    }
    if (queue_from_ + queued_ + size > kHold) {
        std::memmove(queue_, queue_ + queue_from_, queued_);
        queue_from_ = 0;
    }
    size_t fits = std::min(size, kHold - queued_);  // read_from() leaves room for all: never cut
    std::memcpy(queue_ + queue_from_ + queued_, data, fits);
    queued_ += fits;
    dropped_ += size - fits;
}

void StatusFilter::flush() {
    if (queued_ == 0) return;
    size_t n = write_ready(queue_ + queue_from_, queued_);
    queue_from_ += n;
    queued_ -= n;
    if (sink_lost_) queued_ = 0;
    if (queued_ == 0) queue_from_ = 0;
}

size_t StatusFilter::give_up() {
    flush();
    dropped_ += queued_;
    queued_ = queue_from_ = 0;
    giving_up_ = true;
    return dropped_;
}

}  // namespace sysspawn_detail
