// SPDX-License-Identifier: MIT
#include "split_words.h"

#include <cctype>
#include <cstring>

#include "report.h"

namespace sysspawn_detail {
namespace {

// What the scan does at a byte; kWord, the common case, is zero.
enum ByteClass : unsigned char { kWord, kSpace, kQuote, kEnd, kAskLocale };

struct ByteClasses {
    ByteClass of[256];
};

// Below 0x80 every locale glibc ships has the same six white-space bytes, so
// only the upper half is left to isspace().
constexpr ByteClasses make_byte_classes() {
    ByteClasses t{};
    for (const char* c = "\t\n\v\f\r "; *c != '\0'; ++c) t.of[static_cast<unsigned char>(*c)] = kSpace;
    t.of[static_cast<unsigned char>('"')] = kQuote;
    t.of[0] = kEnd;
    for (int b = 0x80; b < 256; ++b) t.of[b] = kAskLocale;
    return t;
}

constexpr ByteClasses kByteClasses = make_byte_classes();

// isspace() in the current locale for bytes 0x80-0xFF, asked at most once per
// byte value in a call: a library call per byte doubles a long split.
class HighSpace {
public:
    bool operator()(unsigned char byte) {
        if (!started_) {  // most texts have no such byte: clear the memo only for those that do
            std::memset(known_, 0, sizeof known_);
            started_ = true;
        }
        unsigned char& known = known_[byte - 0x80];
        if (known == 0) known = std::isspace(byte) ? 1 : 2;
        return known == 1;
    }

private:
    bool started_ = false;
    unsigned char known_[128];  // 0: not asked yet, 1: space, 2: not
};

}  // namespace

SplitResult split_words(const char* command, char* text, char** args) {
    size_t length = strnlen(command, kMaxLength + 1);
    if (length > static_cast<size_t>(kMaxLength)) return SplitResult::too_long;
    std::memcpy(text, command, length + 1);

    HighSpace high_space;
    auto is_space = [&high_space](char c) {
        ByteClass cls = kByteClasses.of[static_cast<unsigned char>(c)];
        return cls == kSpace || (cls == kAskLocale && high_space(static_cast<unsigned char>(c)));
    };
    const char* last_quote = nullptr;  // looked for at the first quote
    int i = 0;
    char* start = text;
    for (char* c = text;; ++c) {
        ByteClass cls;  // word bytes stay in this loop, laid out as the likely path
        while (__builtin_expect((cls = kByteClasses.of[static_cast<unsigned char>(*c)]) == kWord, 1)) ++c;
        if (cls == kEnd) break;
        if (cls == kQuote) {
            if (last_quote == nullptr) last_quote = std::strrchr(c, '"');
            // An opening quote without a partner further on is an ordinary
            // character; with one, the stretch up to that partner is one word.
            if (c != last_quote) c = std::strchr(c + 1, '"');
            continue;
        }
        if (cls == kAskLocale && !high_space(static_cast<unsigned char>(*c))) continue;
        *c = '\0';
        args[i++] = start;
        if (i == kMaxArgs) return SplitResult::too_many;  // the last word needs a slot too
        while (is_space(c[1])) ++c;
        start = c + 1;
    }
    args[i++] = start;
    args[i] = nullptr;
    return SplitResult::ok;
}

void report_split_failure(Report& report, SplitResult result, const char* command) {
    if (result == SplitResult::too_long)
        report << "ERROR: Maximum command line length (" << kMaxLength << ") exceeded\n";
    else
        report << "ERROR: Maximum number of arguments (" << kMaxArgs << ") exceeded\n";
    report << command << "\n";
}

}  // namespace sysspawn_detail
