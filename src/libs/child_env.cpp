// SPDX-License-Identifier: MIT
#include "child_env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace sysspawn_detail {
namespace {

size_t count(const char* const* list) {
    size_t n = 0;
    while (list && list[n]) ++n;
    return n;
}

// As unsetenv and getenv match: an entry without '=' names no variable.
// Byte loops, not strcspn and strncmp: most pairs differ in their first
// byte, and the library calls took 2.5 us of a 50-variable launch.
bool is_named(const char* entry, const char* name) {
    while (*name != '\0' && *entry == *name) ++entry, ++name;
    return *name == '\0' && *entry == '=';
}

// `set` is NAME=VALUE: the same name up to and including its '='.
bool same_name(const char* entry, const char* set) {
    while (*set != '=' && *entry == *set) ++entry, ++set;
    return *set == '=' && *entry == '=';
}

bool set_in(const char* entry, const char* const* set) {
    for (; set && *set; ++set)
        if (same_name(entry, *set)) return true;
    return false;
}

bool unset_in(const char* entry, const char* const* unset) {
    for (; unset && *unset; ++unset)
        if (is_named(entry, *unset)) return true;
    return false;
}

int refuse(Reporter& r, const char* field, size_t index, const char* entry, const char* why) {
    r.error() << field << "[" << static_cast<int>(index) << "] '" << entry << "' " << why << "\n";
    return r.failed(EINVAL);
}

int check_entries(Reporter& r, const char* const* env_unset, const char* const* env_set) {
    for (size_t i = 0; env_set && env_set[i]; ++i) {
        if (!std::strchr(env_set[i], '='))
            return refuse(r, "env_set", i, env_set[i], "has no '=': entries are NAME=VALUE");
        if (env_set[i][0] == '=') return refuse(r, "env_set", i, env_set[i], "has an empty name");
    }
    for (size_t i = 0; env_unset && env_unset[i]; ++i) {
        if (std::strchr(env_unset[i], '='))
            return refuse(r, "env_unset", i, env_unset[i], "contains '=': entries are names");
        if (env_unset[i][0] == '\0') return refuse(r, "env_unset", i, env_unset[i], "is an empty name");
    }
    return 0;
}

// What the child's getenv("PATH") will give, judged before the list is built.
const char* child_path(const char* const* base, const char* const* env_unset, const char* const* env_set) {
    const char* path = nullptr;
    for (size_t i = 0; env_set && env_set[i]; ++i)
        if (is_named(env_set[i], "PATH")) path = env_set[i] + 5;  // the last one wins
    if (path) return path;
    for (size_t i = 0; env_unset && env_unset[i]; ++i)
        if (std::strcmp(env_unset[i], "PATH") == 0) return nullptr;
    for (; base && *base; ++base)
        if (is_named(*base, "PATH")) return *base + 5;  // the first, as getenv finds it
    return nullptr;
}

}  // namespace

ChildEnv::~ChildEnv() { std::free(block_); }

// Names are matched by scanning the lists: O(entries x (set + unset)), a few
// hundred comparisons for a typical environment, and no index to allocate.
int ChildEnv::build(Reporter& r, const char* const* env, const char* const* env_unset, const char* const* env_set,
                    const char* program) {
    if (!env && !env_unset && !env_set) return 0;
    if (check_entries(r, env_unset, env_set) != 0) return -1;
    const char* const* base = env ? env : environ;
    const bool rebuilt = env_unset || env_set;
    const size_t pointers = rebuilt ? count(base) + count(env_set) + 1 : 0;
    path_ = child_path(base, env_unset, env_set);
    const size_t path_length = path_ ? std::strlen(path_) : sizeof kDefaultPath - 1;
    const size_t room = path_length + std::strlen(program) + 2;
    block_ = std::malloc(pointers * sizeof(char*) + room);
    if (!block_) {
        r.error() << "cannot allocate the child's environment: " << error_text(ENOMEM) << "\n";
        return r.failed(ENOMEM);
    }
    char** list = static_cast<char**>(block_);
    candidate_ = reinterpret_cast<char*>(list + pointers);
    if (!rebuilt) {
        envp_ = const_cast<char* const*>(env);
        return 0;
    }
    // Survivors keep their order; env_set's entries follow, each name once.
    size_t n = 0;
    for (const char* const* e = base; *e; ++e)
        if (!unset_in(*e, env_unset) && !set_in(*e, env_set)) list[n++] = const_cast<char*>(*e);
    for (size_t i = 0; env_set && env_set[i]; ++i)
        if (!set_in(env_set[i], env_set + i + 1)) list[n++] = const_cast<char*>(env_set[i]);
    list[n] = nullptr;
    envp_ = list;
    return 0;
}

}  // namespace sysspawn_detail
