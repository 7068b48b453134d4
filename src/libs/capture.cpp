// SPDX-License-Identifier: MIT
#include "capture.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace sysspawn_detail {
namespace {

constexpr size_t kFirstBlock = 64 * 1024;

}  // namespace

Capture::~Capture() { std::free(data_); }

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

// Byte i of the stream lives at i up to the limit; past it the tail is a ring
// over [head, limit) in which byte i sits at head + (i - head) % tail, so the
// first wrap continues exactly where the plain fill stopped.
ssize_t Capture::read_from(int fd) {
    const size_t head = limit_ / 2;
    const size_t tail = limit_ - head;
    size_t at = total_ < limit_ ? total_ : head + (total_ - head) % tail;
    size_t room = total_ < limit_ ? limit_ - total_ : limit_ - at;
    if (!starved_ && !reserve(total_ < limit_ ? std::min(limit_, total_ + kFirstBlock) : limit_)) {
        starved_ = true;
        kept_ = total_;  // below the limit: the ring needs no growth, so only the plain fill can starve
    }
    ssize_t n;
    if (starved_) {
        char discard[4096];  // small: the launch may run on the smallest thread stack
        n = read(fd, discard, sizeof discard);
    } else {
        room = std::min(room, capacity_ - at);
        n = read(fd, data_ + at, room);
    }
    if (n > 0) total_ += static_cast<size_t>(n);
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
    data_ = nullptr;
    capacity_ = total_ = kept_ = 0;
    starved_ = false;
    return out;
}

}  // namespace sysspawn_detail
