// SPDX-License-Identifier: MIT
// The substitution rule written the plain way, to hold the library against:
// replace the first "SUB[" ... "]" and search again from the first character,
// until no marker is left. Slow on purpose; only the bounds are added.
#ifndef SYSSPAWN_TEST_REFERENCE_SUBS_H
#define SYSSPAWN_TEST_REFERENCE_SUBS_H

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>

namespace testing_support {

constexpr std::size_t kReferenceMaxReplacements = 65536;
constexpr std::size_t kReferenceMaxTextLength = 4194304;

// Nullopt where the library gives null: an unclosed reference, more than
// 65,536 replacements, or a working text longer than 4,194,304 characters.
// Takes the text as the library does, up to its NUL.
//
// A caller that cannot wait for runaway values may pass a lower count bound.
// Unless `*count_exceeded` is then set, the result (text or null) is exactly
// what the full bound gives: the steps up to there are the same.
inline std::optional<std::string> reference_subs(const char* command,
                                                 std::size_t max_replacements = kReferenceMaxReplacements,
                                                 bool* count_exceeded = nullptr) {
    if (count_exceeded) *count_exceeded = false;
    std::string text = command;
    if (text.size() > kReferenceMaxTextLength) return std::nullopt;
    std::size_t replacements = 0;
    for (;;) {
        std::size_t pos = text.find("SUB[");
        if (pos == std::string::npos) return text;
        std::size_t end = text.find(']', pos + 4);
        if (end == std::string::npos) return std::nullopt;
        if (++replacements > max_replacements) {
            if (count_exceeded) *count_exceeded = true;
            return std::nullopt;
        }
        std::size_t len = end - pos - 4;
        std::string name = text.substr(pos + 4, len);
        const char* val = std::getenv(name.c_str());
        std::string value = val ? val : "UNDEFINED";
        if (text.size() - (len + 5) + value.size() > kReferenceMaxTextLength) return std::nullopt;
        text.replace(pos, len + 5, value);
    }
}

}  // namespace testing_support

#endif
