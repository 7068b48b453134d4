// SPDX-License-Identifier: MIT
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "sysspawn.h"

namespace sysspawn_detail {

Report::Report(bool to_stderr, char* keep, size_t keep_size)
    : to_stderr_(to_stderr), keep_(keep_size > 0 ? keep : nullptr), keep_size_(keep_size) {
    if (keep_) keep_[0] = '\0';
    if (to_stderr_) flockfile(stderr);  // a block of several writes, whole among other threads' messages
}

Report::Report(Report&& other) noexcept
    : to_stderr_(other.to_stderr_), keep_(other.keep_), keep_size_(other.keep_size_), kept_(other.kept_) {
    other.to_stderr_ = false;
    other.keep_ = nullptr;
}

Report::~Report() {
    if (to_stderr_) funlockfile(stderr);
}

Report& Report::operator<<(const char* text) {
    size_t length = std::strlen(text);
    if (to_stderr_) std::fwrite(text, 1, length, stderr);
    if (keep_ && kept_ + 1 < keep_size_) {
        size_t n = std::min(length, keep_size_ - 1 - kept_);
        std::memcpy(keep_ + kept_, text, n);
        kept_ += n;
        keep_[kept_] = '\0';
    }
    return *this;
}

Report& Report::operator<<(int number) {
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits - 1, number).ptr;
    *end = '\0';
    return *this << digits;
}

Reporter::Reporter(const char* name, SYS_spawn_result* result, bool quiet)
    : name_(name), detailed_(true), quiet_(quiet), result_(result) {}

Report Reporter::report() {
    if (result_) return Report(!quiet_, result_->message, sizeof result_->message);
    return Report(!quiet_, nullptr, 0);
}

Report Reporter::error() {
    Report r = report();
    r << name_ << ": ERROR: ";
    if (detailed_ && program_) r << "cannot start '" << program_ << "': ";
    return r;
}

int Reporter::failed(int err) {
    if (result_) result_->error = err;
    if (detailed_) errno = err;  // the word a quiet caller without a usable result still gets
    return -1;
}

int Reporter::call_failed(const char* call, int err) {
    Report r = error();
    r << call << " error=" << err;
    if (detailed_) r << " (" << error_text(err) << ")";
    r << "\n";
    return failed(err);
}

const char* error_text(int err) {
    char scratch[64];
    // The GNU strerror_r returns its own static text for every known number;
    // only an unknown one lands in `scratch`, which does not outlive us.
    const char* text = strerror_r(err, scratch, sizeof scratch);
    return text == scratch ? "Unknown error" : text;
}

}  // namespace sysspawn_detail
