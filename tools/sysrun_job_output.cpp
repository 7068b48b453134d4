// SPDX-License-Identifier: MIT
#include "sysrun_job_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace sysrun {
namespace {

// Keeps what jobs write and prints it whole. Bytes enter a Spool, which moves from memory to an
// unlinked file once it outgrows the limit; JobOutput::ended then prints both streams, standard
// output first, or with keep_order holds a job until its turn. Held files are copied as ranges
// into one shared file, whose ranges are given back as they are printed. After the first failed
// write to sysrun's own output, later output is dropped.
constexpr size_t kInMemory = 65536;  // most jobs write less, and need no file at all

// An unlinked file above the standard streams, so that a caller's closed
// stdio cannot give it a number a child's placements replace.
int temp_file() {
    const char* dir = temp_dir();
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // A kernel that doesn't know O_TMPFILE sees a folder opened for writing and answers EISDIR, so
    // that error also leads to the named file.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)) {
        // File systems without O_TMPFILE: a named file, gone from the folder at once.
        std::string name = std::string(dir) + "/sysrun-XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) unlink(name.c_str());
    }
    if (fd < 0 || fd > 2) return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // close may overwrite errno, and the caller reports why the duplication failed.
    int err = errno;
    close(fd);
    errno = err;
    return high;
}

// Appends at `*size`, which counts what really landed, a short write's part included.
int append_file(int fd, off_t* size, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = pwrite(fd, data, len, *size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A pwrite of 0 bytes sets no errno, and Spool::append stores errno as its error,
            // where 0 would mean that nothing went wrong.
            if (n == 0) errno = ENOSPC;
            return -1;
        }
        *size += n;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes leaves errno as it was, so callers that report the reason clear errno
        // first and take EIO if it is still 0.
        if (n <= 0) return -1;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

const char* temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

Spool::~Spool() {
    if (fd_ >= 0) close(fd_);
}

Spool::Spool(Spool&& other) noexcept
    : memory_(std::move(other.memory_)), fd_(other.fd_), file_size_(other.file_size_), error_(other.error_) {
    // Only one Spool may own the descriptor, or the destructor of the emptied one would close it
    // under the other.
    other.fd_ = -1;
}

Spool& Spool::operator=(Spool&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        memory_ = std::move(other.memory_);
        fd_ = std::exchange(other.fd_, -1);
        file_size_ = other.file_size_;
        error_ = other.error_;
    }
    return *this;
}

// A failure is final: later bytes are refused even if there is room again, so what is kept has no
// gap in its middle. With 65000 bytes in memory, 536 more still fit; 537 more move the whole
// stream to a file, the old bytes first.
int Spool::append(const char* data, size_t len) {
    if (error_ != 0) return -1;
    if (fd_ < 0 && memory_.size() + len <= kInMemory) {
        memory_.append(data, len);
        return 0;
    }
    if (fd_ < 0) {
        if ((fd_ = temp_file()) < 0 || append_file(fd_, &file_size_, memory_.data(), memory_.size()) != 0) {
            error_ = errno;
            return -1;
        }
        memory_.clear();
        memory_.shrink_to_fit();
    }
    if (append_file(fd_, &file_size_, data, len) == 0) return 0;
    error_ = errno;
    return -1;
}

JobOutput::JobOutput(bool keep_order, bool tag) : keep_order_(keep_order), tag_(tag), buf_(65536) {}

JobOutput::~JobOutput() {
    if (held_fd_ >= 0) close(held_fd_);
}

// With keep_order, jobs ending as 2, 0, 1 go like this: 2 is held, 0 is printed and next_ becomes
// 1, then 1 is printed and the loop finds 2 at the front of the map and prints it too. An index
// that never arrived would hold back all later ones, so jobs that did not start must be passed in
// as well.
int JobOutput::ended(size_t index, JobSpools&& spools) {
    if (!keep_order_) return print(index, spools.out, spools.err);
    if (index != next_) return hold(index, spools);
    int rc = print(index, spools.out, spools.err);
    for (++next_; !held_.empty() && held_.begin()->first == next_; ++next_) {
        auto first = held_.begin();
        if (print_held(next_, first->second.first, first->second.second) != 0) rc = -1;
        release(first->second.first);
        release(first->second.second);
        held_.erase(first);
    }
    return rc;
}

// A held job's memory stays as it is; its file goes to the end of the shared
// file, so a thousand held jobs hold one descriptor.
int JobOutput::hold(size_t index, JobSpools& spools) {
    // The entry stays even when keeping fails, so the job's turn still comes with whatever was
    // saved.
    std::pair<Held, Held>& h = held_[index];
    if (keep(spools.out, h.first) == 0 && keep(spools.err, h.second) == 0) return 0;
    std::fprintf(stderr, "sysrun: cannot keep job %zu's output in '%s' until its turn: %s\n", index + 1, temp_dir(),
                 std::strerror(errno));
    return -1;
}

// Ranges lie one after the other: streams of 100000 and 70000 bytes get offsets 0 and 100000, and
// held_end_ becomes 170000.
int JobOutput::keep(const Spool& from, Held& to) {
    if (from.file() < 0) {
        to.memory = from.memory();
        return 0;
    }
    if (held_fd_ < 0 && (held_fd_ = temp_file()) < 0) return -1;
    to.at = held_end_;
    // Marked and counted before the copy, so that a copy that breaks off is still printed up to
    // len and released.
    to.in_file = true;
    ++held_in_file_;
    for (off_t at = 0; at < from.file_size();) {
        size_t want = static_cast<size_t>(std::min<off_t>(from.file_size() - at, static_cast<off_t>(buf_.size())));
        ssize_t n = pread(from.file(), buf_.data(), want, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 ? (errno = EIO, -1) : -1;
        if (append_file(held_fd_, &held_end_, buf_.data(), static_cast<size_t>(n)) != 0) return -1;
        at += n;
        to.len = at;
    }
    return 0;
}

// A printed range is given back to the file system at once, and the file is
// emptied whenever no held job is left in it.
void JobOutput::release(const Held& h) {
    if (!h.in_file) return;
    // Punching a hole keeps the file's size and the offsets of the other held ranges.
    fallocate(held_fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, h.at, h.len);  // EOPNOTSUPP: the truncate frees it later
    // Truncating earlier would cut ranges still waiting. If it fails, held_end_ stays and new
    // ranges follow the old ones.
    if (--held_in_file_ == 0 && ftruncate(held_fd_, 0) == 0) held_end_ = 0;
}

int JobOutput::print(size_t index, const Spool& out, const Spool& err) {
    if (failed_) return -1;
    // A silent job doesn't call before_write_, so the progress line isn't wiped for nothing.
    const bool any = !out.memory().empty() || !err.memory().empty() || out.file_size() + err.file_size() > 0;
    if (any && before_write_) before_write_(before_write_arg_);
    // Cleared so that failed() can tell a real reason from a call that returned 0 and set none.
    errno = 0;
    if ((out.file() >= 0 ? emit_file(out.file(), 0, out.file_size(), 1, index) : emit_memory(out.memory(), 1, index)) != 0)
        return failed(index, "standard output");
    if ((err.file() >= 0 ? emit_file(err.file(), 0, err.file_size(), 2, index) : emit_memory(err.memory(), 2, index)) != 0)
        return failed(index, "standard error");
    return 0;
}

int JobOutput::print_held(size_t index, const Held& out, const Held& err) {
    if (failed_) return -1;
    if ((!out.memory.empty() || !err.memory.empty() || out.in_file || err.in_file) && before_write_)
        before_write_(before_write_arg_);
    errno = 0;
    if ((out.in_file ? emit_file(held_fd_, out.at, out.len, 1, index) : emit_memory(out.memory, 1, index)) != 0)
        return failed(index, "standard output");
    if ((err.in_file ? emit_file(held_fd_, err.at, err.len, 2, index) : emit_memory(err.memory, 2, index)) != 0)
        return failed(index, "standard error");
    return 0;
}

// Setting failed_ makes print and print_held return -1 at once from here on, so the message
// appears once. errno is put back because fprintf may change it.
int JobOutput::failed(size_t index, const char* stream) {
    const int err = errno ? errno : EIO;
    std::fprintf(stderr, "sysrun: cannot write job %zu's output to %s: %s\n", index + 1, stream, std::strerror(err));
    failed_ = true;
    errno = err;  // EPIPE tells the caller its reader went away
    return -1;
}

int JobOutput::emit_memory(const std::string& data, int to, size_t index) {
    bool line_start = true;
    return emit(data.data(), data.size(), to, index, line_start);
}

int JobOutput::emit_file(int from, off_t at, off_t len, int to, size_t index) {
    bool line_start = true;
    // line_start lives across the chunks, so a line that straddles two of them gets one tag.
    for (off_t end = at + len; at < end;) {
        size_t want = static_cast<size_t>(std::min<off_t>(end - at, static_cast<off_t>(buf_.size())));
        ssize_t n = pread(from, buf_.data(), want, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;  // the file shrank under us: what is gone is gone
        at += n;
        if (emit(buf_.data(), static_cast<size_t>(n), to, index, line_start) != 0) return -1;
    }
    return 0;
}

// Tagged, each line starts with the job's number and a tab.
int JobOutput::emit(const char* p, size_t len, int to, size_t index, bool& line_start) {
    if (!tag_) return write_all(to, p, len);
    char tag[32];
    const int tag_len = std::snprintf(tag, sizeof tag, "%zu\t", index + 1);
    for (const char* stop = p + len; p < stop;) {
        if (line_start && write_all(to, tag, static_cast<size_t>(tag_len)) != 0) return -1;
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(stop - p)));
        const char* upto = nl ? nl + 1 : stop;
        if (write_all(to, p, static_cast<size_t>(upto - p)) != 0) return -1;
        line_start = nl != nullptr;
        p = upto;
    }
    return 0;
}

}  // namespace sysrun
