// SPDX-License-Identifier: MIT
#include "capture.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace sysspawn_detail {
namespace {

constexpr size_t kFirstBlock = 64 * 1024;
constexpr size_t kScratch = 64 * 1024;  // a default pipe's buffer: one read empties it
constexpr size_t kSmallScratch = 4096;  // small: the launch may run on the smallest thread stack

}  // namespace

Capture::~Capture() {
    std::free(data_);
    std::free(scratch_);
}

// No limit can be reached anyway beyond a quarter of the address space, and
// below it the block's size and its NUL cannot overflow.
void Capture::set_limit(size_t limit) { limit_ = limit != 0 ? std::min(limit, SIZE_MAX / 4) : size_t{1} << 20; }

// Grows in doubling steps up to the limit, so a small output costs a small block.
bool Capture::reserve(size_t want) {
    if (want <= capacity_) return true;
    size_t grown = std::min(std::max({want, capacity_ * 2, kFirstBlock}), limit_);
    char* bigger = static_cast<char*>(std::realloc(data_, grown + 1));
    if (!bigger) return false;
    data_ = bigger;
    capacity_ = grown;
    return true;
}

char* Capture::scratch() {
    if (!scratch_) scratch_ = static_cast<char*>(std::malloc(kScratch));
    return scratch_;
}

// Byte i of the stream lives at i up to the limit; past it the tail is a ring
// over [head, limit) in which byte i sits at head + (i - head) % tail, so the
// first wrap continues exactly where the plain fill stopped.
void Capture::keep(const char* bytes, size_t count) {
    const size_t head = limit_ / 2;
    const size_t tail = limit_ - head;
    if (!starved_ && total_ < limit_) {
        size_t fill = std::min(count, limit_ - total_);
        if (reserve(total_ + fill)) {
            std::memcpy(data_ + total_, bytes, fill);
            total_ += fill;
            bytes += fill;
            count -= fill;
        } else {
            starved_ = true;
            kept_ = total_;  // below the limit: the ring needs no growth, so only the plain fill can starve
        }
    }
    if (starved_ || count > tail) {  // only the last `tail` bytes can stay
        size_t skipped = starved_ ? count : count - tail;
        total_ += skipped;
        bytes += skipped;
        count -= skipped;
    }
    while (count > 0) {
        size_t at = head + (total_ - head) % tail;
        size_t chunk = std::min(count, limit_ - at);
        std::memcpy(data_ + at, bytes, chunk);
        total_ += chunk;
        bytes += chunk;
        count -= chunk;
    }
}

// Straight into the block where a whole pipe's worth fits there; else
// through the scratch, so the size of a read never depends on the limit.
ssize_t Capture::read_from(int fd) {
    if (!starved_ && total_ < limit_ && !reserve(std::min(limit_, total_ + kFirstBlock))) {
        starved_ = true;
        kept_ = total_;
    }
    if (!starved_) {
        const size_t head = limit_ / 2;
        size_t at = total_ < limit_ ? total_ : head + (total_ - head) % (limit_ - head);
        size_t room = std::min(total_ < limit_ ? limit_ - total_ : limit_ - at, capacity_ - at);
        if (room >= kScratch) {
            ssize_t n = read(fd, data_ + at, room);
            if (n > 0) total_ += static_cast<size_t>(n);
            return n;
        }
    }
    char small[kSmallScratch];
    char* buffer = scratch();
    ssize_t n = buffer ? read(fd, buffer, kScratch) : read(fd, buffer = small, sizeof small);
    if (n > 0) keep(buffer, static_cast<size_t>(n));
    return n;
}

char* Capture::release(size_t* size, size_t* total, int* truncated) {
    const size_t head = limit_ / 2;
    const size_t tail = limit_ - head;
    size_t kept = std::min(total_, limit_);
    if (starved_) kept = kept_;
    else if (total_ > limit_)  // the oldest tail byte first
        std::rotate(data_ + head, data_ + head + (total_ - head) % tail, data_ + limit_);
    if (!data_) data_ = static_cast<char*>(std::malloc(1));
    if (data_) data_[kept] = '\0';
    char* out = data_;
    *size = data_ ? kept : 0;
    *total = total_;
    *truncated = total_ > *size ? 1 : 0;
    std::free(scratch_);
    data_ = scratch_ = nullptr;
    capacity_ = total_ = kept_ = 0;
    starved_ = false;
    return out;
}

}  // namespace sysspawn_detail
