// SPDX-License-Identifier: MIT
#include <cstring>

#include "report.h"
#include "split_words.h"
#include "sysspawn.h"

namespace {

using sysspawn_detail::kMaxLength;
using sysspawn_detail::SplitResult;

// The words of the last direct split live here until the next one.
char command_line[kMaxLength + 1];

}  // namespace

int SYS_build_spawn_args(const char* command, char** args) {
    // A text may be one of our own earlier words: work from a copy of it, so
    // that cutting the buffer neither overlaps the copy nor garbles the text
    // a message repeats.
    char own_word[kMaxLength + 1];
    if (command >= command_line && command < command_line + sizeof command_line) {
        std::memcpy(own_word, command, std::strlen(command) + 1);
        command = own_word;
    }
    SplitResult result = sysspawn_detail::split_words(command, command_line, args);
    if (result == SplitResult::ok) return 0;
    sysspawn_detail::Report report(true, nullptr, 0);
    sysspawn_detail::report_split_failure(report, result, command);
    return -1;
}
