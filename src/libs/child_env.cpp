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

struct Named {
    uint64_t hash;
    const char* entry;
    size_t index;  // env_set's first, then env_unset's
};

bool before(const Named& a, const Named& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    const int order = name_order(a.entry, b.entry);
    return order < 0 || (order == 0 && a.index < b.index);
}

// One sort of every name given: each name's run yields one name to drop and
// the last of its env_set entries, which alone is kept, in its place.
// Returns how many names `drop` got.
size_t sort_names(const char* const* set, size_t sets, const char* const* unset, size_t unsets, Named named[],
                  EnvName drop[], bool keep[]) {
    for (size_t i = 0; i < sets; ++i) named[i] = Named{name_hash(set[i]), set[i], i};
    for (size_t i = 0; i < unsets; ++i) named[sets + i] = Named{name_hash(unset[i]), unset[i], sets + i};
    const size_t n = sets + unsets;
    std::sort(named, named + n, before);
    std::fill(keep, keep + sets, false);
    size_t names = 0;
    for (size_t at = 0; at < n;) {
        size_t end = at + 1;
        while (end < n && named[end].hash == named[at].hash && name_order(named[end].entry, named[at].entry) == 0)
            ++end;
        drop[names++] = EnvName{named[at].hash, named[at].entry};
        for (size_t i = end; i-- > at;)
            if (named[i].index < sets) {
                keep[named[i].index] = true;
                break;
            }
        at = end;
    }
    return names;
}

}  // namespace

ChildEnv::~ChildEnv() { std::free(block_); }

// n log n in the entries given: env_set and env_unset are sorted once here,
// by hash first so most comparisons are one of numbers, and the child looks
// each base entry up in the sorted names.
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
    const size_t names = sets + unsets;
    const size_t bytes = room_bytes + sets * sizeof(char*) + names * (sizeof(Named) + sizeof(EnvName)) + sets;
    block_ = std::malloc(bytes);
    if (!block_) {
        r.error() << "cannot allocate the child's environment: " << error_text(ENOMEM) << "\n";
        return r.failed(ENOMEM);
    }
    // The child's room first, then env_set's survivors, the sorted names,
    // the names to drop, and the flags last, so each part is aligned.
    char* room = static_cast<char*>(block_);
    char* at = room + room_bytes;
    char** add = reinterpret_cast<char**>(at);
    Named* named = reinterpret_cast<Named*>(at += sets * sizeof(char*));
    EnvName* drop = reinterpret_cast<EnvName*>(at += names * sizeof(Named));
    bool* keep = reinterpret_cast<bool*>(at + names * sizeof(EnvName));
    const size_t dropped = sort_names(env_set, sets, env_unset, unsets, named, drop, keep);
    size_t kept = 0;
    for (size_t i = 0; i < sets; ++i)
        if (keep[i]) add[kept++] = const_cast<char*>(env_set[i]);
    merged_ = true;
    merge_.base = const_cast<char* const*>(env);
    merge_.drop = drop;
    merge_.drop_count = dropped;
    merge_.add = add;
    merge_.add_count = kept;
    merge_.room = room;
    merge_.room_bytes = room_bytes;
    return 0;
}

}  // namespace sysspawn_detail
