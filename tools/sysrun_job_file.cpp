// SPDX-License-Identifier: MIT
#include "sysrun_job_file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sysspawn.h"

namespace sysrun {
namespace {

constexpr size_t kChunk = 65536;

bool blank(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r') return false;
    return true;
}

// The library's white space: the six ASCII bytes, and above 0x80 what the locale says.
bool is_space(char c) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x80) return std::isspace(b) != 0;
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

JobReader::~JobReader() {
    if (own_fd_ && fd_ >= 0) close(fd_);
}

int JobReader::open(const char* path, bool null_words) {
    null_words_ = null_words;
    const bool from_stdin = std::strcmp(path, "-") == 0;
    name_ = from_stdin ? "(standard input)" : path;
    fd_ = from_stdin ? 0 : ::open(path, O_RDONLY | O_CLOEXEC);
    own_fd_ = !from_stdin && fd_ >= 0;
    if (fd_ >= 0) return 0;
    std::fprintf(stderr, "sysrun: cannot read job file '%s': %s\n", name_, std::strerror(errno));
    return -1;
}

int JobReader::next(JobLine& job) {
    for (;;) {
        if (take(job)) return 1;
        if (at_end_) return -1;
        if (int got = fill(); got <= 0) return got == 0 ? 0 : -2;
    }
}

// 1 after more bytes or the end of the file, 0 when a read would block, -1 after a message.
int JobReader::fill() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) == 0) return 0;  // a regular file is always ready
    if (used_ > kChunk && used_ * 2 > data_.size()) {
        data_.erase(0, used_);  // what was handed on goes, so memory stays at about a line and a chunk
        used_ = 0;
    }
    const size_t had = data_.size();
    data_.resize(had + kChunk);
    ssize_t n;
    while ((n = read(fd_, &data_[had], kChunk)) < 0 && errno == EINTR) {
    }
    data_.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) return 1;
    if (n == 0) {
        at_end_ = true;
        return 1;
    }
    if (errno == EAGAIN) return 0;
    std::fprintf(stderr, "sysrun: cannot read job file '%s': %s\n", name_, std::strerror(errno));
    return -1;
}

bool JobReader::take(JobLine& job) {
    return null_words_ ? take_words(job) : take_line(job);
}

bool JobReader::take_line(JobLine& job) {
    for (;;) {
        size_t nl = data_.find('\n', used_ + scanned_);
        if (nl == std::string::npos) {
            scanned_ = data_.size() - used_;
            if (!at_end_ || scanned_ == 0) return false;
            nl = data_.size();  // a last line without its newline
        }
        const char* text = data_.data() + used_;
        const size_t len = nl - used_;
        ++line_;
        used_ = nl < data_.size() ? nl + 1 : nl;
        scanned_ = 0;
        if (blank(text, len)) continue;
        job.is_text = true;
        job.text.assign(text, len);
        job.words.clear();
        job.line = line_;
        return true;
    }
}

// A list is handed on only once its empty word, or the end of the file, is read.
bool JobReader::take_words(JobLine& job) {
    job.words.clear();
    size_t at = used_;
    for (;;) {
        size_t nul = data_.find('\0', at);
        if (nul == std::string::npos) {
            if (!at_end_) return false;
            if (at < data_.size()) job.words.push_back(data_.substr(at));  // a last word without its NUL
            used_ = data_.size();
            break;
        }
        if (nul == at) {
            used_ = at = nul + 1;  // an empty word outside a list is skipped
            if (!job.words.empty()) break;
            continue;
        }
        job.words.push_back(data_.substr(at, nul - at));
        at = nul + 1;
    }
    if (job.words.empty()) return false;
    job.is_text = false;
    job.text.clear();
    job.line = 0;
    return true;
}

int split_text(const std::string& text, std::vector<std::string>& words) {
    std::unique_ptr<char, decltype(&std::free)> subs(SYS_cmd_line_subs(text.c_str()), &std::free);
    if (!subs) return -1;
    const std::string t(subs.get());
    const size_t n = t.size();
    words.clear();
    size_t last_quote = std::string::npos - 1;  // npos - 1: not looked for yet
    size_t start = 0;
    for (size_t c = 0;; ++c) {
        while (c < n && t[c] != '"' && !is_space(t[c])) ++c;
        if (c >= n) break;
        if (t[c] == '"') {
            if (last_quote == std::string::npos - 1) last_quote = t.rfind('"');
            // A quote with a partner further on makes the stretch up to it part of the word.
            if (c != last_quote) c = t.find('"', c + 1);
            continue;
        }
        words.push_back(t.substr(start, c - start));
        while (c + 1 < n && is_space(t[c + 1])) ++c;
        start = c + 1;
    }
    words.push_back(start < n ? t.substr(start) : std::string());
    return 0;
}

}  // namespace sysrun
