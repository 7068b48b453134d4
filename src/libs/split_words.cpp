// SPDX-License-Identifier: MIT
#include "split_words.h"

#include <cctype>
#include <cstring>

#include "report.h"

namespace sysspawn_detail {
namespace {

// isspace() in the current locale, asked once per byte value: a call per byte doubles a long split.
class IsSpace {
public:
    bool operator()(char c) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (known_[byte] == 0) known_[byte] = std::isspace(byte) ? 1 : 2;
        return known_[byte] == 1;
    }

private:
    unsigned char known_[256] = {};  // 0: not asked yet, 1: space, 2: not
};

}  // namespace

SplitResult split_words(const char* command, char* text, char** args) {
    size_t length = strnlen(command, kMaxLength + 1);
    if (length > static_cast<size_t>(kMaxLength)) return SplitResult::too_long;
    std::memcpy(text, command, length + 1);

    IsSpace is_space;
    int i = 0;
    bool not_quoted = true;
    char* start = text;
    char* c = text;
    while (*c != '\0') {
        if (i == kMaxArgs) return SplitResult::too_many;
        if (not_quoted && is_space(*c)) {
            *c++ = '\0';
            args[i++] = start;
            while (is_space(*c)) ++c;
            start = c;
            continue;
        }
        // An opening quote without a partner further on is an ordinary character.
        if (*c == '"' && (!not_quoted || std::strchr(c + 1, '"'))) not_quoted = !not_quoted;
        ++c;
    }
    if (i == kMaxArgs) return SplitResult::too_many;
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
