// SPDX-License-Identifier: MIT
#include "child_env.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace sysspawn_detail {
namespace {

// Room the child finds for a list on the caller's environ without mapping
// a block of its own: variables, and bytes for PATH's copy.
constexpr size_t kEnvironGuess = 256, kPathGuess = 1024;

size_t count(const char* const* list) {
    size_t n = 0;
    while (list && list[n]) ++n;
    return n;
}

// As getenv matches: an entry without '=' names no variable.
bool is_named(const char* entry, const char* name) {
    while (*name != '\0' && *entry == *name) ++entry, ++name;
    return *name == '\0' && *entry == '=';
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

bool name_before(const char* a, const char* b) { return name_order(a, b) < 0; }

// env_set's entries with the last of each name kept, in their order: one
// sort of their addresses by name, then by place, so each name's last is
// its run's last. `keep` has room for `n` flags, `out` for `n` entries.
size_t last_of_each_name(const char* const* set, size_t n, const char** by_name[], bool keep[], char* out[]) {
    for (size_t i = 0; i < n; ++i) by_name[i] = const_cast<const char**>(set + i);
    std::sort(by_name, by_name + n, [](const char** a, const char** b) {
        const int order = name_order(*a, *b);
        return order < 0 || (order == 0 && a < b);
    });
    for (size_t i = 0; i < n; ++i)
        keep[by_name[i] - set] = i + 1 == n || name_order(*by_name[i], *by_name[i + 1]) != 0;
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i)
        if (keep[i]) out[kept++] = const_cast<char*>(set[i]);
    return kept;
}

}  // namespace

ChildEnv::~ChildEnv() { std::free(block_); }

// n log n in the entries given: env_set is sorted once here, and the child
// looks each base entry up in the sorted names.
int ChildEnv::build(Reporter& r, const char* const* env, const char* const* env_unset, const char* const* env_set) {
    given_ = env || env_unset || env_set;
    if (!given_) return 0;
    if (check_entries(r, env_unset, env_set) != 0) return -1;
    for (size_t i = 0; env_set && env_set[i]; ++i)
        if (is_named(env_set[i], "PATH")) path_ = env_set[i] + 5;  // the last one wins
    bool unset_path = false;
    for (size_t i = 0; env_unset && env_unset[i]; ++i) unset_path = unset_path || std::strcmp(env_unset[i], "PATH") == 0;
    for (const char* const* e = env; !path_ && !unset_path && e && *e; ++e)
        if (is_named(*e, "PATH")) path_ = *e + 5;  // the first, as getenv finds it
    path_from_caller_ = !env && !path_ && !unset_path;
    if (!env_unset && !env_set) {
        envp_ = const_cast<char* const*>(env);
        return 0;
    }
    const size_t sets = count(env_set), unsets = count(env_unset);
    const size_t base = env ? count(env) : kEnvironGuess;
    const size_t list = base + sets + 1;
    const size_t room_bytes = list * sizeof(char*) + (env ? 0 : kPathGuess);
    const size_t bytes = room_bytes + (sets + sets + unsets + sets) * sizeof(char*) + sets * sizeof(bool);
    block_ = std::malloc(bytes);
    if (!block_) {
        r.error() << "cannot allocate the child's environment: " << error_text(ENOMEM) << "\n";
        return r.failed(ENOMEM);
    }
    // The child's room first, then env_set's survivors, the names to drop,
    // the sort's addresses, and the flags last, so each part is aligned.
    char* room = static_cast<char*>(block_);
    char* at = room + room_bytes;
    char** add = reinterpret_cast<char**>(at);
    const char** drop = reinterpret_cast<const char**>(at += sets * sizeof(char*));
    const char*** by_name = reinterpret_cast<const char***>(at += (sets + unsets) * sizeof(char*));
    bool* keep = reinterpret_cast<bool*>(at + sets * sizeof(char*));
    const size_t kept = last_of_each_name(env_set, sets, by_name, keep, add);
    std::copy(add, add + kept, drop);
    std::copy(env_unset, env_unset + unsets, drop + kept);
    std::sort(drop, drop + kept + unsets, name_before);
    merged_ = true;
    merge_.base = const_cast<char* const*>(env);
    merge_.drop = drop;
    merge_.drop_count = kept + unsets;
    merge_.add = add;
    merge_.add_count = kept;
    merge_.room = room;
    merge_.room_bytes = room_bytes;
    return 0;
}

}  // namespace sysspawn_detail
