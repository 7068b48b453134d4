// SPDX-License-Identifier: MIT
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "sysspawn.h"

namespace {

// Self-referring values would otherwise expand forever.
constexpr size_t kMaxReplacements = 65536;
constexpr size_t kMaxTextLength = 4194304;

constexpr char kMarker[] = "SUB[";
constexpr size_t kMarkerLength = 4;

// Unread text: a stack of spans, the innermost inserted value on top, the rest
// of the caller's text at the bottom.
struct Span {
    const char* p;
    size_t n;
};

class Stream {
public:
    Stream(const char* text, size_t n) { push(text, n); }
    bool empty() const { return depth_ == 0; }
    Span& top() { return at(depth_ - 1); }
    void consume(size_t n) {
        Span& s = top();
        s.p += n;
        s.n -= n;
        if (s.n == 0) --depth_;
    }
    void push(const char* p, size_t n) {
        if (n == 0) return;
        if (depth_ >= kInline && depth_ - kInline >= overflow_.size()) overflow_.push_back({});
        at(depth_++) = {p, n};
    }

private:
    // Nesting is shallow in real commands; only runaway values need the heap.
    static constexpr size_t kInline = 16;
    Span& at(size_t i) { return i < kInline ? inline_[i] : overflow_[i - kInline]; }
    Span inline_[kInline];
    std::vector<Span> overflow_;
    size_t depth_ = 0;
};

// Finished text. It never holds the marker: the scan cuts each one out as it
// is formed, so only its last three bytes can still begin a reference.
class Output {
public:
    explicit Output(size_t capacity) { reserve(capacity); }
    ~Output() { std::free(p_); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void append(const char* s, size_t n) {
        if (len_ + n + 1 > cap_) reserve((len_ + n + 1) * 2);
        std::memcpy(p_ + len_, s, n);
        len_ += n;
    }
    void drop_marker() { len_ -= kMarkerLength; }
    bool ends_with_marker() const {
        return len_ >= kMarkerLength && std::memcmp(p_ + len_ - kMarkerLength, kMarker, kMarkerLength) == 0;
    }
    // True when the last bytes are "S", "SU" or "SUB": the next bytes may
    // complete a marker across the seam.
    bool ends_in_partial_marker() const {
        for (size_t k = 3; k >= 1; --k)
            if (len_ >= k && std::memcmp(p_ + len_ - k, kMarker, k) == 0) return true;
        return false;
    }
    // Hands the text over in a block of exactly its length plus the NUL.
    char* release() {
        char* out = cap_ == len_ + 1 ? p_ : static_cast<char*>(std::realloc(p_, len_ + 1));
        if (!out) {
            std::fwrite("ZELK: Out of memory\n", 1, 20, stderr);
            std::exit(1);
        }
        out[len_] = '\0';
        p_ = nullptr;
        return out;
    }

private:
    void reserve(size_t cap) {
        char* q = static_cast<char*>(std::realloc(p_, cap));
        if (!q) throw std::bad_alloc();
        p_ = q;
        cap_ = cap;
    }
    char* p_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
};

// memchr keeps the scan bounded by the span (strstr would measure the whole
// rest of the text at every call under sanitizers) and needs no set-up.
const char* find_marker(const char* p, size_t n) {
    const char* end = p + n;
    while (const char* s = static_cast<const char*>(std::memchr(p, 'S', end - p))) {
        if (end - s >= static_cast<ptrdiff_t>(kMarkerLength) && std::memcmp(s, kMarker, kMarkerLength) == 0) return s;
        p = s + 1;
    }
    return nullptr;
}

// Reads the name up to the first "]" from the stream; false if none is left.
bool read_name(Stream& in, std::string& name) {
    name.clear();
    while (!in.empty()) {
        Span& s = in.top();
        const void* close = std::memchr(s.p, ']', s.n);
        if (close) {
            size_t n = static_cast<const char*>(close) - s.p;
            name.append(s.p, n);
            in.consume(n + 1);
            return true;
        }
        name.append(s.p, s.n);
        in.consume(s.n);
    }
    return false;
}

}  // namespace

// Equivalent to restarting the search from the first character after every
// replacement, but each byte is examined once: text in front of a marker can
// never start one later, except its last three bytes.
char* SYS_cmd_line_subs(const char* command) {
    size_t total = std::strlen(command);
    if (total > kMaxTextLength) return nullptr;

    Stream in(command, total);
    Output out(total + 1);
    std::string name;
    size_t replacements = 0;

    while (!in.empty()) {
        Span& s = in.top();
        if (out.ends_in_partial_marker()) {
            out.append(s.p, 1);
            in.consume(1);
            if (!out.ends_with_marker()) continue;
            out.drop_marker();
        } else {
            const char* hit = find_marker(s.p, s.n);
            if (!hit) {
                out.append(s.p, s.n);
                in.consume(s.n);
                continue;
            }
            size_t n = hit - s.p;
            out.append(s.p, n);
            in.consume(n + kMarkerLength);
        }

        if (!read_name(in, name) || ++replacements > kMaxReplacements) return nullptr;
        const char* val = std::getenv(name.c_str());
        if (!val) val = "UNDEFINED";
        size_t val_len = std::strlen(val);
        total = total - (name.size() + kMarkerLength + 1) + val_len;
        if (total > kMaxTextLength) return nullptr;
        in.push(val, val_len);
    }
    return out.release();
}
