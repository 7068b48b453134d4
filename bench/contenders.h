// SPDX-License-Identifier: MIT
// What the comparison runs: ways to launch a program and wait for it, and
// ways to turn a command text into an argument vector.
#ifndef SYSSPAWN_BENCH_CONTENDERS_H
#define SYSSPAWN_BENCH_CONTENDERS_H

#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

// Starts `path` with no arguments and waits for it. Any failure, or a
// status other than 0, ends the whole run: a broken contender must not time.
struct Launcher {
    const char* key;
    const char* name;
    void (*run)(const char* path);
};

// In table order; the GLib ones only where GLib was found at build time.
const std::vector<Launcher>& launchers();
const Launcher& launcher(const std::string& key);
bool have_glib();
std::string glib_version();

// The same command in the two dialects: SUB[NAME] for ours and GLib (which
// only splits), ${NAME} for wordexp, so that both expand the same variables.
struct CommandText {
    std::string label;
    std::string ours;
    std::string shell;
};

// The three texts of the preparation comparison (short; 3 references; near
// the 1,024-character limit), with their variables set in the environment.
std::vector<CommandText> command_texts();

// `count` references to one set variable, for the scaling comparison.
std::string reference_text(size_t count);

void prepare_ours(const std::string& text);
void prepare_wordexp(const std::string& shell_text);
void prepare_glib(const std::string& text);
// The floor for any preparation: one copy of the bytes and one pass that
// cuts them at white space.
void prepare_limit(const std::string& text);
void substitute_only(const std::string& text);

[[noreturn]] void fail(const char* what, const std::string& detail);

// Waits for `pid` and ends the run unless `path` exited with status 0.
void reap(const char* who, pid_t pid, const char* path);

// Puts the folder of `path` first on PATH and gives the bare name: a command
// text cannot hold a path with a blank in it, and every contender then finds
// the program by the same PATH search.
std::string on_path(const std::string& path);

// A fresh empty file under $TMPDIR (default /tmp), for log-file launches.
std::string scratch_file(const char* prefix);

}  // namespace bench

#endif
