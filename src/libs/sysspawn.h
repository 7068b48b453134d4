// sysspawn: start programs from one line of command text.
//
// Every function is safe to call without set-up. The launchers, the
// substitution and the remote getters may be called from any number of
// threads at once; beside each function stands what such a caller must still
// arrange. For every function: the environment is not changed (setenv,
// putenv, unsetenv) while another thread's call reads it.
#ifndef SYSSPAWN_H
#define SYSSPAWN_H

#include <sys/types.h>

#if defined(SYSSPAWN_BUILDING)
#define SYSSPAWN_API __attribute__((visibility("default")))
#else
#define SYSSPAWN_API
#endif

// Returns a malloc'd copy of `command` with every SUB[NAME] replaced by the
// value of environment variable NAME ("UNDEFINED" when unset); free() it.
// Null, with no message, for an unclosed reference or past the bounds
// (65,536 replacements, 4 MiB of text). A heap that cannot grow the working
// text throws std::bad_alloc to the caller; only a failed final block prints
// "ZELK: Out of memory" and exits the process with status 1.
SYSSPAWN_API char* SYS_cmd_line_subs(const char* command);

// Cuts `command` into at most 300 words in a process-wide buffer and fills
// `args` (301 slots) with pointers to them and a null. The words stay valid
// until the next call of this function; the launchers do not touch them.
// Returns 0, or -1 after a message on stderr when the text exceeds 1,024
// characters or 300 words. Threads: callers serialise their calls of it.
SYSSPAWN_API int SYS_build_spawn_args(const char* command, char** args);

// Substitutes, splits and starts `command_in` from PATH, with stdout and
// stderr in `logfile` (truncated, mode 0600) unless it is null, and waits for
// that program. Returns 0 and stores its exit status or signal number in
// `*return_status` (if not null); -1 after a message on stderr on failure.
// Threads: after SYS_no_zombies the wait ends, with -1, only once every child
// of the process has ended, other threads' children included.
SYSSPAWN_API int SYS_spawn_process(const char* command_in, const char* logfile, int* return_status);

// Like SYS_spawn_process but returns 0 as soon as the program has started.
// Without a log file, the child reads fd 0 from pipe_in[0] and writes fd 1 to
// pipe_out[1] when those pairs are given; the caller's descriptors are not
// changed. -1 after a message on stderr on failure. Threads: make pipes with
// pipe2(fds, O_CLOEXEC), or every child any thread starts meanwhile holds them.
SYSSPAWN_API int SYS_spawn_process_non_block(const char* command_in, char* logfile, int* pipe_in,
                                             int* pipe_out);

// Makes the system reap ended children (SIGCHLD: default handler with
// SA_NOCLDWAIT). Returns 0, or -1 with no message if sigaction refuses.
// Threads: the setting is process-wide and holds for every thread's children.
SYSSPAWN_API int SYS_no_zombies();

// The remote shell command: $ZELK_REMOTE_SHELL if set (even empty), else
// "rsh". The text is owned by the environment or the library; do not free it.
SYSSPAWN_API const char* SYS_get_rmt_sh_cmd();

// The remote copy command: $ZELK_REMOTE_COPY if set (even empty), else "rcp".
// The text is owned by the environment or the library; do not free it.
SYSSPAWN_API const char* SYS_get_rmt_cp_cmd();

// Added in 1.1.0, after the original seven functions.

// SYS_spawn_process_non_block that also stores the child's pid in `*pid` (if
// not null) on success, so that the caller can waitpid() for exactly this
// child; on failure `*pid` is left unchanged. Messages name
// "SYS_spawn_process_non_block_pid".
SYSSPAWN_API int SYS_spawn_process_non_block_pid(const char* command_in, const char* logfile, int* pipe_in,
                                                 int* pipe_out, pid_t* pid);

#endif
