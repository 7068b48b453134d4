// Steps shared by the two launchers. Internal: not installed.
#ifndef SYSSPAWN_SPAWN_COMMON_H
#define SYSSPAWN_SPAWN_COMMON_H

#include <sys/types.h>

namespace sysspawn_detail {

// What the child's standard streams are joined to. A log file, when given,
// takes both output streams and the pipes are ignored.
struct Redirect {
    const char* logfile = nullptr;
    const int* pipe_in = nullptr;
    const int* pipe_out = nullptr;
};

// Substitutes and splits `command_in` into storage of this call and starts it
// with the redirections. Returns 0 and stores the child's pid in `*pid` (if
// not null), or -1 after writing the diagnostic, `*pid` untouched.
int launch(const char* procName, const char* command_in, const Redirect& redirect, pid_t* pid);

}  // namespace sysspawn_detail

#endif
