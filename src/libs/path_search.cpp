// SPDX-License-Identifier: MIT
#include "path_search.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sysspawn_detail {
namespace {

// execvp's list of errors that mean "not here, try the next entry".
bool try_next(int err) {
    return err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT || err == EACCES;
}

// A start that fails costs a whole clone of the caller (166 us measured for
// an ENOENT from a 20 MB process), a faccessat under 1 us; so each candidate
// is checked first, and only one that may run is started. The start's own
// error stays the judge: a check that passes proves nothing (a folder, a
// missing interpreter), so a failed start goes on by the same rules. A
// relative candidate is only checked where the child resolves it as we do.
int try_candidate(pid_t* pid, const char* candidate, char* const* argv, const posix_spawn_file_actions_t* actions,
                  const posix_spawnattr_t* attr, char* const* envp, bool checkable) {
    if (checkable && faccessat(AT_FDCWD, candidate, X_OK, AT_EACCESS) != 0) {
        int err = errno;
        if (try_next(err)) return err;
    }
    return posix_spawn(pid, candidate, actions, attr, argv, envp);
}

const char* searched(const ChildEnv& env) { return env.path() ? env.path() : kDefaultPath; }

}  // namespace

int spawn_on_child_path(pid_t* pid, char* const* argv, const posix_spawn_file_actions_t* actions,
                        const posix_spawnattr_t* attr, const ChildEnv& env, bool same_cwd) {
    const char* file = argv[0];
    // The same PATH, and posix_spawnp's search is this one: the caller's
    // checks below would cost a path lookup more (3 to 6 us of a 170 us launch).
    if (env.path_is_callers()) return posix_spawnp(pid, file, actions, attr, argv, env.envp());
    if (*file == '\0') return ENOENT;
    if (std::strchr(file, '/')) return posix_spawn(pid, file, actions, attr, argv, env.envp());
    const size_t file_size = std::strlen(file) + 1;
    char* candidate = env.candidate();
    bool denied = false;
    int last = ENOENT;
    for (const char* entry = searched(env);;) {
        const char* end = strchrnul(entry, ':');
        size_t length = static_cast<size_t>(end - entry);
        std::memcpy(candidate, entry, length);
        if (length > 0) candidate[length++] = '/';  // an empty entry is the working directory
        std::memcpy(candidate + length, file, file_size);
        last = try_candidate(pid, candidate, argv, actions, attr, env.envp(), same_cwd || candidate[0] == '/');
        if (last == 0) return 0;
        if (!try_next(last)) return last;
        denied = denied || last == EACCES;
        if (*end == '\0') break;
        entry = end + 1;
    }
    return denied ? EACCES : last;
}

int report_search_failure(Reporter& r, const ChildEnv& env, const char* program, int err) {
    Report report = r.error();
    report << (env.path_is_callers() ? "posix_spawnp" : "posix_spawn") << " error=" << err << " (" << error_text(err)
           << ")";
    if (*program != '\0' && !std::strchr(program, '/')) {
        report << " on the child's PATH '" << searched(env) << "'";
        if (!env.path()) report << " (PATH is unset there: the default)";
    }
    report << "\n";
    return r.failed(err);
}

}  // namespace sysspawn_detail
