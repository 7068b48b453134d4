// SPDX-License-Identifier: MIT
// The substitution of SYS_cmd_line_subs, for callers that must not throw or
// exit when the heap is exhausted. Internal: not installed.
#ifndef SYSSPAWN_SUBSTITUTE_H
#define SYSSPAWN_SUBSTITUTE_H

namespace sysspawn_detail {

enum class SubsResult {
    ok,
    refused,          // an unclosed reference, or past the bounds
    no_memory,        // the working text could not grow
    no_final_memory,  // the finished text could not be given its exact block
};

// Stores a malloc'd copy of `command` with every reference replaced in
// `*out` (the caller's to free) on ok; leaves it null otherwise.
SubsResult substitute(const char* command, char** out);

}  // namespace sysspawn_detail

#endif
