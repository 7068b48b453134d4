// SPDX-License-Identifier: MIT
#include "sysrun_job_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sysrun {
namespace {

// Moves finished jobs' output from their temporary files to the standard streams, at once or in
// job order. In order, a job that ends early has its bytes appended to two shared spool files, and
// next_ advances over held_ as earlier jobs are reported. Each index must therefore reach ended or
// skipped, or the jobs after it stay held. Printing and spooling share one copy routine, which
// reads by offset and so does not depend on where a file's position was left. The first failed
// print sets failed_, and later output is dropped.
const char* temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// An unlinked file above the standard streams, so that a caller's closed
// stdio cannot give it a number the child's placements replace.
int temp_file() {
    const char* dir = temp_dir();
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)) {
        // File systems without O_TMPFILE: a named file, gone from the folder at once.
        std::string name = std::string(dir) + "/sysrun-XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) unlink(name.c_str());
    }
    if (fd < 0) return -1;
    if (fd > 2) return fd;
    // Takes the lowest free number from 3 up; the low one is then closed, with errno kept for the
    // caller's message in case this failed.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    close(fd);
    errno = err;
    return high;
}

off_t size_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : 0;
}

}  // namespace

int write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure, as retrying it could loop forever.
        if (n <= 0) return -1;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

JobOutput::JobOutput(size_t jobs, bool keep_order, bool tag) : keep_order_(keep_order), tag_(tag), buf_(65536) {
    if (keep_order_) held_.resize(jobs);
}

JobOutput::~JobOutput() {
    if (spool_out_ >= 0) close(spool_out_);
    if (spool_err_ >= 0) close(spool_err_);
}

int JobOutput::open_buffers(Buffers& b) {
    int out = temp_file();
    // After a first failure no second file is tried, so errno still tells why the first one
    // failed.
    int err = out >= 0 ? temp_file() : -1;
    if (err < 0) {
        std::fprintf(stderr, "sysrun: cannot make a temporary file in '%s' for a job's output: %s\n", temp_dir(),
                     std::strerror(errno));
        if (out >= 0) close(out);
        return -1;
    }
    b.out[0] = b.out[1] = out;
    b.err[0] = b.err[1] = err;
    return 0;
}

int JobOutput::empty_buffers(Buffers& b) {
    // The child's writes moved the file position, which truncation leaves alone: after 500 bytes,
    // the next job would start at offset 500 behind a hole of NULs. An empty file needs neither
    // call.
    for (int fd : {b.out[0], b.err[0]})
        if (size_of(fd) > 0 && (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)) return -1;
    return 0;
}

void JobOutput::close_buffers(Buffers& b) {
    // Both ends hold the same number, so one close is enough; a second could hit a descriptor
    // opened since.
    for (int* fd : {&b.out[0], &b.err[0]})
        if (*fd >= 0) close(*fd);
    b = Buffers{};
}

int JobOutput::ended(size_t index, const Buffers& b) {
    const off_t out_len = size_of(b.out[0]), err_len = size_of(b.err[0]);
    if (!keep_order_) return print(index, b.out[0], 0, out_len, b.err[0], 0, err_len);
    // If job 2 ends first it is spooled; job 0 is then printed and next_ becomes 1; when job 1
    // ends it is printed, and print_ready follows with job 2 from the spool.
    if (index != next_) return hold(index, b);
    int rc = print(index, b.out[0], 0, out_len, b.err[0], 0, err_len);
    // Set before print_ready, which starts at this index and would stop at a job still waiting.
    held_[index].state = Held::done;
    return print_ready() == 0 ? rc : -1;
}

int JobOutput::skipped(size_t index) {
    // held_ is empty without keep_order, so it must not be indexed.
    if (!keep_order_) return 0;
    held_[index].state = Held::done;
    return print_ready();
}

// Copies a job's buffers to the end of the spool, where they wait for their turn.
int JobOutput::hold(size_t index, const Buffers& b) {
    Held& h = held_[index];
    h.state = Held::done;  // nothing to print if it cannot be held
    if (append_to_spool(b, h) == 0) {
        h.state = Held::held;
        return 0;
    }
    std::fprintf(stderr, "sysrun: cannot keep job %zu's output until its turn: %s\n", index + 1, std::strerror(errno));
    return -1;
}

int JobOutput::append_to_spool(const Buffers& b, Held& h) {
    if (spool_out_ < 0 && (spool_out_ = temp_file()) < 0) return -1;
    if (spool_err_ < 0 && (spool_err_ = temp_file()) < 0) return -1;
    h.out_at = spool_out_end_;
    h.out_len = size_of(b.out[0]);
    h.err_at = spool_err_end_;
    h.err_len = size_of(b.err[0]);
    if (lseek(spool_out_, spool_out_end_, SEEK_SET) < 0 || lseek(spool_err_, spool_err_end_, SEEK_SET) < 0) return -1;
    // Spooled without tags, which print adds later; the index 0 is unused here.
    if (copy(b.out[0], 0, h.out_len, spool_out_, 0, false) != 0) return -1;
    if (copy(b.err[0], 0, h.err_len, spool_err_, 0, false) != 0) return -1;
    // The ends move only after both copies succeed, so the next job overwrites whatever a failed
    // copy left behind.
    spool_out_end_ += h.out_len;
    spool_err_end_ += h.err_len;
    return 0;
}

int JobOutput::print_ready() {
    int rc = 0;
    // Stops at the first job still waiting. A failed print does not stop the walk, so next_ still
    // moves on.
    for (; next_ < held_.size() && held_[next_].state != Held::waiting; ++next_) {
        const Held& h = held_[next_];
        if (h.state == Held::held &&
            print(next_, spool_out_, h.out_at, h.out_len, spool_err_, h.err_at, h.err_len) != 0)
            rc = -1;
    }
    return rc;
}

int JobOutput::print(size_t index, int out_fd, off_t out_at, off_t out_len, int err_fd, off_t err_at,
                     off_t err_len) {
    if (failed_) return -1;
    if (out_len + err_len > 0 && before_write_) before_write_(before_write_arg_);
    const char* stream = "standard output";
    if (copy(out_fd, out_at, out_len, 1, index, tag_) == 0) {
        stream = "standard error";
        if (copy(err_fd, err_at, err_len, 2, index, tag_) == 0) return 0;
    }
    // copy clears errno first, so 0 here means a read or write came up short without an error
    // code.
    if (errno == 0) errno = EIO;
    std::fprintf(stderr, "sysrun: cannot write job %zu's output to %s: %s\n", index + 1, stream, std::strerror(errno));
    failed_ = true;
    return -1;
}

// `len` bytes of `from` at `at` onto `to`; tagged, each line starts with the
// job's number and a tab.
int JobOutput::copy(int from, off_t at, off_t len, int to, size_t index, bool tagged) {
    char tag[32];
    const int tag_len = tagged ? std::snprintf(tag, sizeof tag, "%zu\t", index + 1) : 0;
    // Kept across reads, so a line of 100000 bytes, read in two pieces, gets its tag once. For
    // index 4, "a\nb" comes out as "5\ta\n5\tb".
    bool line_start = true;
    errno = 0;
    for (off_t end = at + len; at < end;) {
        size_t want = static_cast<size_t>(std::min<off_t>(end - at, static_cast<off_t>(buf_.size())));
        ssize_t n = pread(from, buf_.data(), want, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;  // the file shrank under us: what is gone is gone
        at += n;
        const char* p = buf_.data();
        const char* stop = p + n;
        while (p < stop) {
            if (line_start && tag_len > 0 && write_all(to, tag, static_cast<size_t>(tag_len)) != 0) return -1;
            // Untagged, a whole chunk goes out in one piece; tagged, it is written line by line.
            const char* nl = tagged ? static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(stop - p)))
                                    : nullptr;
            const char* upto = nl ? nl + 1 : stop;
            if (write_all(to, p, static_cast<size_t>(upto - p)) != 0) return -1;
            line_start = nl != nullptr;
            p = upto;
        }
    }
    return 0;
}

}  // namespace sysrun
