// SPDX-License-Identifier: MIT
// The environment one launch gives its child: the caller's or `env`, less
// `env_unset`, plus `env_set`. Internal: not installed.
#ifndef SYSSPAWN_CHILD_ENV_H
#define SYSSPAWN_CHILD_ENV_H

#include <cstddef>

#include "report.h"

namespace sysspawn_detail {

// posix_spawnp's search path where PATH is unset.
inline constexpr const char kDefaultPath[] = "/bin:/usr/bin";

// Owns the one block a launch with its own environment needs: the pointer
// list (pointing at the caller's strings, nothing copied) and room for one
// candidate file name of the PATH search. Freed on every return.
class ChildEnv {
public:
    ChildEnv() = default;
    ~ChildEnv();
    ChildEnv(const ChildEnv&) = delete;
    ChildEnv& operator=(const ChildEnv&) = delete;

    // Checks the entries and builds the list for starting `program`. No
    // block when all three are null. 0, or -1 after the message.
    int build(Reporter& reporter, const char* const* env, const char* const* env_unset, const char* const* env_set,
              const char* program);
    // Null when all three were null: the caller's environ.
    char* const* envp() const { return envp_; }
    // PATH's value in the child, or null where it is unset there.
    const char* path() const { return path_; }
    // Room for "ENTRY/PROGRAM" and its NUL for any entry of path() or kDefaultPath.
    char* candidate() const { return candidate_; }

private:
    void* block_ = nullptr;
    char* const* envp_ = nullptr;
    const char* path_ = nullptr;
    char* candidate_ = nullptr;
};

}  // namespace sysspawn_detail

#endif
