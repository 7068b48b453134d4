// SPDX-License-Identifier: MIT
// The splitting rules, applied to a buffer and vector the caller provides.
// Internal: not installed.
#ifndef SYSSPAWN_SPLIT_WORDS_H
#define SYSSPAWN_SPLIT_WORDS_H

namespace sysspawn_detail {

class Report;

constexpr int kMaxLength = 1024;
constexpr int kMaxArgs = 300;

// Room for the words of one text and the vector that points to them.
struct SplitBuffer {
    char text[kMaxLength + 1];
    char* args[kMaxArgs + 1];
};

enum class SplitResult { ok, too_long, too_many };

// Cuts `command` into words inside `text` (kMaxLength + 1 bytes) and fills
// `args` (kMaxArgs + 1 slots). `command` must not overlap `text`. Prints nothing:
// the caller reports a failure with report_split_failure.
SplitResult split_words(const char* command, char* text, char** args);

// Writes the message for a failed split of `command` into `report`.
void report_split_failure(Report& report, SplitResult result, const char* command);

}  // namespace sysspawn_detail

#endif
