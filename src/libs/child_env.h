// SPDX-License-Identifier: MIT
// The environment one launch gives its child: the caller's or `env`, less
// `env_unset`, plus `env_set`. Internal: not installed.
#ifndef SYSSPAWN_CHILD_ENV_H
#define SYSSPAWN_CHILD_ENV_H

#include <cstddef>

#include "child_plan.h"
#include "report.h"

namespace sysspawn_detail {

// Owns the one block a launch with its own environment needs: env_set with
// one entry a name, the names to leave out sorted, and room for the child's
// list (pointing at the caller's strings, nothing copied). Only the
// caller's own lists are read here; the caller's environ is read by the
// child (EnvMerge). Freed on every return.
class ChildEnv {
public:
    ChildEnv() = default;
    ~ChildEnv();
    ChildEnv(const ChildEnv&) = delete;
    ChildEnv& operator=(const ChildEnv&) = delete;

    // Checks the entries and prepares the list. No block when all three are
    // null or only `env` is given. 0, or -1 after the message.
    int build(Reporter& reporter, const char* const* env, const char* const* env_unset, const char* const* env_set);
    // Whether any of the three was given.
    bool given() const { return given_; }
    // `env` as it is, where nothing is merged into it; else null.
    char* const* envp() const { return envp_; }
    // What the child builds, or null.
    const EnvMerge* merge() const { return merged_ ? &merge_ : nullptr; }
    // Whether PATH in the child is the caller's, which only the child reads.
    bool path_from_caller() const { return path_from_caller_; }
    // Otherwise PATH's value in the child, or null where it is unset there.
    const char* path() const { return path_; }

private:
    void* block_ = nullptr;
    bool given_ = false;
    char* const* envp_ = nullptr;
    bool merged_ = false;
    EnvMerge merge_;
    bool path_from_caller_ = false;
    const char* path_ = nullptr;
};

}  // namespace sysspawn_detail

#endif
