// SPDX-License-Identifier: MIT
// The splitting rule written the plain way, to hold the library against:
// the same scan over a copy of the text, with the words collected as strings
// and the message the library is expected to write.
#ifndef SYSSPAWN_TEST_REFERENCE_SPLIT_H
#define SYSSPAWN_TEST_REFERENCE_SPLIT_H

#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

namespace testing_support {

constexpr std::size_t kReferenceMaxLength = 1024;
constexpr std::size_t kReferenceMaxWords = 300;

struct ReferenceSplit {
    int rc = 0;                      // 0, or -1 when a limit is exceeded
    std::vector<std::string> words;  // only meaningful when rc is 0
    std::string message;             // what goes to stderr; empty when rc is 0
};

// Takes the text as the library does, up to its NUL.
inline ReferenceSplit reference_split(const char* command_in) {
    const std::string command = command_in;
    ReferenceSplit out;
    if (command.size() > kReferenceMaxLength) {
        out.rc = -1;
        out.message = "ERROR: Maximum command line length (1024) exceeded\n" + command + "\n";
        return out;
    }
    const std::string too_many = "ERROR: Maximum number of arguments (300) exceeded\n" + command + "\n";
    auto is_space = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };

    bool not_quoted = true;
    std::size_t start = 0;
    std::size_t c = 0;
    while (c < command.size()) {
        if (out.words.size() == kReferenceMaxWords) {
            out.rc = -1;
            out.message = too_many;
            return out;
        }
        char ch = command[c];
        if (is_space(ch) && not_quoted) {
            out.words.push_back(command.substr(start, c - start));
            while (c < command.size() && is_space(command[c])) ++c;
            start = c;
            continue;  // the scan goes on with the first non-blank character
        }
        if (ch == '"' && not_quoted) {
            // A quote opens a stretch only if another one follows it.
            if (command.find('"', c + 1) != std::string::npos) not_quoted = false;
        } else if (ch == '"') {
            not_quoted = true;
        }
        ++c;
    }
    if (out.words.size() == kReferenceMaxWords) {
        out.rc = -1;
        out.message = too_many;
        return out;
    }
    out.words.push_back(command.substr(start));
    return out;
}

}  // namespace testing_support

#endif
