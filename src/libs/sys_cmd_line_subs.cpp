// SPDX-License-Identifier: MIT
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include "substitute.h"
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
    Stream() = default;
    ~Stream() { std::free(overflow_); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    bool empty() const { return depth_ == 0; }
    Span& top() { return at(depth_ - 1); }
    void consume(size_t n) {
        Span& s = top();
        s.p += n;
        s.n -= n;
        if (s.n == 0) --depth_;
    }
    // False, with nothing pushed, when the heap cannot hold one more span.
    bool push(const char* p, size_t n) {
        if (n == 0) return true;
        if (depth_ >= kInline && depth_ - kInline >= overflow_cap_ && !grow()) return false;
        at(depth_++) = {p, n};
        return true;
    }

private:
    // Nesting is shallow in real commands; only runaway values need the heap.
    static constexpr size_t kInline = 16;
    bool grow() {
        size_t cap = overflow_cap_ != 0 ? overflow_cap_ * 2 : kInline;
        Span* more = static_cast<Span*>(std::realloc(overflow_, cap * sizeof(Span)));
        if (!more) return false;
        overflow_ = more;
        overflow_cap_ = cap;
        return true;
    }
    Span& at(size_t i) { return i < kInline ? inline_[i] : overflow_[i - kInline]; }
    Span inline_[kInline];
    Span* overflow_ = nullptr;
    size_t overflow_cap_ = 0;
    size_t depth_ = 0;
};

// Growing text. As the finished text it never holds the marker: the scan
// cuts each one out as it is formed, so only its last three bytes can still
// begin a reference.
class Output {
public:
    Output() = default;
    ~Output() { std::free(p_); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // False, with the text unchanged, when the heap cannot hold it.
    bool reserve(size_t cap) {
        if (cap <= cap_) return true;
        char* q = static_cast<char*>(std::realloc(p_, cap));
        if (!q) return false;
        p_ = q;
        cap_ = cap;
        return true;
    }
    bool append(const char* s, size_t n) {
        if (len_ + n + 1 > cap_ && !reserve((len_ + n + 1) * 2)) return false;
        std::memcpy(p_ + len_, s, n);
        len_ += n;
        p_[len_] = '\0';
        return true;
    }
    void clear() {
        len_ = 0;
        if (p_) p_[0] = '\0';
    }
    size_t size() const { return len_; }
    const char* c_str() const { return p_ ? p_ : ""; }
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
    // Hands the text over in a block of exactly its length plus the NUL; null
    // when that block cannot be had.
    char* release() {
        char* out = cap_ == len_ + 1 ? p_ : static_cast<char*>(std::realloc(p_, len_ + 1));
        if (!out) return nullptr;
        out[len_] = '\0';
        p_ = nullptr;
        return out;
    }

private:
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

enum class Name { read, unclosed, no_memory };

// Reads the name up to the first "]" from the stream.
Name read_name(Stream& in, Output& name) {
    name.clear();
    while (!in.empty()) {
        Span& s = in.top();
        const void* close = std::memchr(s.p, ']', s.n);
        size_t n = close ? static_cast<size_t>(static_cast<const char*>(close) - s.p) : s.n;
        if (!name.append(s.p, n)) return Name::no_memory;
        in.consume(close ? n + 1 : n);
        if (close) return Name::read;
    }
    return Name::unclosed;
}

}  // namespace

namespace sysspawn_detail {

// Equivalent to restarting the search from the first character after every
// replacement, but each byte is examined once: text in front of a marker can
// never start one later, except its last three bytes.
SubsResult substitute(const char* command, char** result) {
    *result = nullptr;
    size_t total = std::strlen(command);
    if (total > kMaxTextLength) return SubsResult::refused;

    Stream in;
    Output out, name;
    if (!in.push(command, total) || !out.reserve(total + 1)) return SubsResult::no_memory;
    size_t replacements = 0;

    while (!in.empty()) {
        Span& s = in.top();
        if (out.ends_in_partial_marker()) {
            if (!out.append(s.p, 1)) return SubsResult::no_memory;
            in.consume(1);
            if (!out.ends_with_marker()) continue;
            out.drop_marker();
        } else {
            const char* hit = find_marker(s.p, s.n);
            size_t n = hit ? static_cast<size_t>(hit - s.p) : s.n;
            if (!out.append(s.p, n)) return SubsResult::no_memory;
            in.consume(hit ? n + kMarkerLength : n);
            if (!hit) continue;
        }

        Name got = read_name(in, name);
        if (got == Name::no_memory) return SubsResult::no_memory;
        if (got == Name::unclosed || ++replacements > kMaxReplacements) return SubsResult::refused;
        const char* val = std::getenv(name.c_str());
        if (!val) val = "UNDEFINED";
        size_t val_len = std::strlen(val);
        total = total - (name.size() + kMarkerLength + 1) + val_len;
        if (total > kMaxTextLength) return SubsResult::refused;
        if (!in.push(val, val_len)) return SubsResult::no_memory;
    }
    *result = out.release();
    return *result ? SubsResult::ok : SubsResult::no_final_memory;
}

}  // namespace sysspawn_detail

char* SYS_cmd_line_subs(const char* command) {
    char* text = nullptr;
    switch (sysspawn_detail::substitute(command, &text)) {
    case sysspawn_detail::SubsResult::ok: return text;
    case sysspawn_detail::SubsResult::refused: return nullptr;
    case sysspawn_detail::SubsResult::no_memory: throw std::bad_alloc();  // as documented since 1.0
    case sysspawn_detail::SubsResult::no_final_memory: break;
    }
    std::fwrite("ZELK: Out of memory\n", 1, 20, stderr);
    std::exit(1);
}
