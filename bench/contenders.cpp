// SPDX-License-Identifier: MIT
#include "contenders.h"

#include <sysspawn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wordexp.h>

#ifdef SYSSPAWN_BENCH_HAVE_GLIB
#include <glib.h>
#endif

// Starts a program in several ways and turns command texts into argument vectors in several ways,
// behind functions of like shape so that a caller can time them on equal terms. A launch goes from
// the launchers() table to a run function, which waits for the child and checks its status. A
// prepare function does its whole job per call and hands the result to escape(). Detected failures
// end the process in fail() instead of returning an error. The environment is shared state:
// command_texts() and reference_text() set the variables that their texts name, and on_path()
// changes PATH for later launches.
extern char** environ;

namespace bench {

// Leaves through _Exit, so neither atexit handlers nor static destructors run. The message still
// gets out because stderr is not fully buffered.
void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "bench: %s failed: %s\n", what, detail.c_str());
    std::_Exit(70);
}

// Takes the raw wait status, not an exit code. A child killed by a signal fails the first test,
// and on Linux an exit code of 127 is reported as 32512 (127 * 256).
static void expect_success(const char* who, int w_status, const char* path) {
    if (!WIFEXITED(w_status) || WEXITSTATUS(w_status) != 0)
        fail(who, std::string(path) + " ended with wait status " + std::to_string(w_status));
}

void reap(const char* who, pid_t pid, const char* path) {
    int w_status = 0;
    // A signal handler can interrupt the wait while the child still runs, so EINTR means wait
    // again; other errors are final.
    while (waitpid(pid, &w_status, 0) < 0)
        if (errno != EINTR)
            fail(who, std::string("waitpid: ") + std::strerror(errno));
    expect_success(who, w_status, path);
}

static void run_ours(const char* path) {
    // Starts at -1 so that a status left unwritten cannot pass for success.
    int status = -1;
    if (SYS_spawn_process(path, nullptr, &status) != 0 || status != 0)
        fail("SYS_spawn_process", path);
}

static void run_posix_spawnp(const char* path) {
    char* argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid;
    // The error comes back as the return value, so the message is built from err and not from
    // errno.
    if (int err = posix_spawnp(&pid, path, nullptr, nullptr, argv, environ); err != 0)
        fail("posix_spawnp", std::strerror(err));
    reap("posix_spawnp", pid, path);
}

// The child borrows the parent's memory while the parent is suspended, so argv is built beforehand
// and the child does nothing but exec or _exit.
static void run_vfork(const char* path) {
    char* argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid = vfork();
    if (pid == 0) {
        execvp(path, argv);  // with a slash in path, execve itself; else the same PATH search as the others
        _exit(127);
    }
    if (pid < 0)
        fail("vfork", std::strerror(errno));
    reap("vfork + execvp", pid, path);
}

static void run_fork(const char* path) {
    char* argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        execvp(path, argv);
        // Reached only if execvp failed. _exit keeps the child from flushing stdio buffers copied
        // from the parent, and 127 makes reap() end the run.
        _exit(127);
    }
    if (pid < 0)
        fail("fork", std::strerror(errno));
    reap("fork + execvp", pid, path);
}

// The path is read by a shell as a command line. A shell that cannot find the program yields a
// nonzero status, which expect_success() catches; -1 covers a failure to create the child or get
// its status.
static void run_system(const char* path) {
    int w_status = std::system(path);
    if (w_status == -1)
        fail("system", std::strerror(errno));
    expect_success("system", w_status, path);
}

#ifdef SYSSPAWN_BENCH_HAVE_GLIB
static void expect_glib(const char* who, gboolean ok, GError* error, int w_status, const char* path) {
    if (!ok) {
        // Copied first because g_error_free releases the text, and fail() never returns to clean
        // up after it.
        std::string message = error->message;
        g_error_free(error);
        fail(who, message);
    }
    expect_success(who, w_status, path);
}

static void run_g_spawn_sync(const char* path) {
    gchar* argv[] = {const_cast<gchar*>(path), nullptr};
    gint w_status = -1;
    GError* error = nullptr;
    gboolean ok = g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                               nullptr, &w_status, &error);
    expect_glib("g_spawn_sync", ok, error, w_status, path);
}

// Here GLib splits the path by shell quoting rules, so a blank in it would separate arguments;
// g_spawn_sync above gets a ready argv instead.
static void run_g_spawn_command_line_sync(const char* path) {
    gint w_status = -1;
    GError* error = nullptr;
    gboolean ok = g_spawn_command_line_sync(path, nullptr, nullptr, &w_status, &error);
    expect_glib("g_spawn_command_line_sync", ok, error, w_status, path);
}
#endif

const std::vector<Launcher>& launchers() {
    // Built on the first call and kept until exit, so references handed out by launcher() stay
    // valid.
    static const std::vector<Launcher> all = {
        {"ours", "SYS_spawn_process", run_ours},
        {"posix_spawnp", "posix_spawnp + waitpid", run_posix_spawnp},
        {"vfork", "vfork + execvp + waitpid", run_vfork},
        {"fork", "fork + execvp + waitpid", run_fork},
        {"system", "system()", run_system},
#ifdef SYSSPAWN_BENCH_HAVE_GLIB
        {"g_spawn_sync", "g_spawn_sync (argv)", run_g_spawn_sync},
        {"g_spawn_command_line_sync", "g_spawn_command_line_sync", run_g_spawn_command_line_sync},
#endif
    };
    return all;
}

const Launcher& launcher(const std::string& key) {
    for (const Launcher& l : launchers())
        if (key == l.key)
            return l;
    // No return follows because fail() is [[noreturn]]; an unknown key ends the run.
    fail("launcher lookup", key);
}

bool have_glib() {
#ifdef SYSSPAWN_BENCH_HAVE_GLIB
    return true;
#else
    return false;
#endif
}

std::string glib_version() {
#ifdef SYSSPAWN_BENCH_HAVE_GLIB
    // These are variables of the GLib library loaded at run time, not the version macros of its
    // headers.
    return std::to_string(glib_major_version) + "." + std::to_string(glib_minor_version) + "." +
           std::to_string(glib_micro_version);
#else
    return "not found at build time";
#endif
}

// Rewrites one reference per pass, and ends because the replacement holds no "SUB[". For
// "SUB[BENCH_SRC]", pos is 0 and end is 13: 14 characters are replaced, and the 9 from index 4
// become "${BENCH_SRC}". Each reference needs its closing bracket.
static std::string as_shell(std::string text) {
    for (size_t pos; (pos = text.find("SUB[")) != std::string::npos;) {
        size_t end = text.find(']', pos);
        text.replace(pos, end - pos + 1, "${" + text.substr(pos + 4, end - pos - 4) + "}");
    }
    return text;
}

// A compiler-like command: 150 words in a little under 1,024 characters.
static std::string long_text() {
    const char* const stems[] = {"-Ik", "-DK_k", "-Wk", "m", "-fk"};
    std::string text = "cc";
    // Starts at 1 because "cc" is the first word. i = 1 gives "-DK_k1", i = 3 gives "m3.o" and i =
    // 5 gives "-Ik5"; the full text has 997 characters.
    for (int i = 1; i < 150; ++i)
        text += " " + std::string(stems[i % 5]) + std::to_string(i) + (i % 5 == 3 ? ".o" : "");
    return text;
}

static size_t word_count(const std::string& text) {
    // Owns the substituted text until the words are counted, and releases it with free() on
    // return.
    std::unique_ptr<char, decltype(&std::free)> command(SYS_cmd_line_subs(text.c_str()), &std::free);
    char* args[301];
    if (!command || SYS_build_spawn_args(command.get(), args) != 0)
        fail("splitting a benchmark text", text);
    size_t n = 0;
    while (args[n] != nullptr)
        ++n;
    return n;
}

std::vector<CommandText> command_texts() {
    // Set before the labels are built, since word_count() already substitutes these variables.
    setenv("BENCH_SRC", "/home/builder/src/project", 1);
    setenv("BENCH_PREFIX", "/usr/local", 1);
    setenv("BENCH_LOG", "/var/tmp/build.log", 1);
    std::vector<std::string> ours = {
        "cp -p /etc/hosts /tmp/hosts.bak",
        "make -C SUB[BENCH_SRC] -j8 \"CFLAGS=-O2 -g -Wall -Wextra\" PREFIX=SUB[BENCH_PREFIX] "
        "DESTDIR=/tmp/stage V=1 LDFLAGS=-Wl,--as-needed install-strip check-local "
        "LOGFILE=SUB[BENCH_LOG] TARGETS=\"libfoo libbar tools docs\" JOBS=8 MAKEFLAGS=-s",
        long_text(),
    };
    std::vector<CommandText> texts;
    for (size_t i = 0; i < ours.size(); ++i) {
        // The character count is that of the text before substitution, 31 for the first one; the
        // word count is taken after it.
        std::string label = std::string(i == 0 ? "short" : i == 1 ? "3 references" : "long") + ", " +
                            std::to_string(ours[i].size()) + " chars, " + std::to_string(word_count(ours[i])) +
                            " words";
        texts.push_back({label, ours[i], as_shell(ours[i])});
    }
    return texts;
}

// Each reference adds 13 characters with its trailing blank, so a count of 100 gives 1,300
// characters.
std::string reference_text(size_t count) {
    setenv("BENCH_V", "v", 1);
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += "SUB[BENCH_V] ";
    return text;
}

// Keeps the compiler from dropping work whose result nobody reads.
static void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

void prepare_ours(const std::string& text) {
    char* command = SYS_cmd_line_subs(text.c_str());
    if (command == nullptr)
        fail("SYS_cmd_line_subs", text);
    char* args[301];
    if (SYS_build_spawn_args(command, args) != 0)
        fail("SYS_build_spawn_args", command);
    escape(args);
    // Freed only after escape(), within the call, so that the cost of release is part of the
    // measured work.
    std::free(command);
}

void prepare_wordexp(const std::string& shell_text) {
    wordexp_t words;
    // WRDE_NOCMD turns command substitution into an error, so no shell command is run while the
    // text is expanded.
    if (int err = wordexp(shell_text.c_str(), &words, WRDE_NOCMD); err != 0)
        fail("wordexp", "error " + std::to_string(err) + " on " + shell_text);
    escape(words.we_wordv);
    wordfree(&words);
}

// Does nothing without GLib, so check have_glib() before timing it.
void prepare_glib([[maybe_unused]] const std::string& text) {
#ifdef SYSSPAWN_BENCH_HAVE_GLIB
    gint argc = 0;
    gchar** argv = nullptr;
    GError* error = nullptr;
    if (!g_shell_parse_argv(text.c_str(), &argc, &argv, &error)) {
        std::string message = error->message;
        g_error_free(error);
        fail("g_shell_parse_argv", message);
    }
    escape(argv);
    g_strfreev(argv);
#endif
}

// Takes at most 1,024 characters, because the copy includes the final NUL and its length is not
// checked here. The static arrays are overwritten by the next call, so calls must not overlap.
// Quotes mean nothing to it, and two blanks in a row give an empty word.
void prepare_limit(const std::string& text) {
    static char buffer[1025];
    static char* words[301];
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    size_t n = 0;
    words[n++] = buffer;
    for (char* c = buffer; *c != '\0'; ++c) {
        // One unsigned comparison covers tab to carriage return, codes 9 to 13: 13 - 9 = 4 passes,
        // while 8 - 9 wraps to 255 and does not.
        if (*c == ' ' || static_cast<unsigned char>(*c - '\t') < 5) {
            *c = '\0';
            // Later words are still cut but no longer stored, which keeps the last slot for the
            // null pointer.
            if (n < 300)
                words[n++] = c + 1;
        }
    }
    words[n] = nullptr;
    escape(words);
}

void substitute_only(const std::string& text) {
    char* command = SYS_cmd_line_subs(text.c_str());
    // Reports the length rather than the text, which can be very long in the scaling comparison.
    if (command == nullptr)
        fail("SYS_cmd_line_subs", std::to_string(text.size()) + " characters");
    escape(command);
    std::free(command);
}

std::string on_path(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return path;
    // For "/opt/x/tool" this is "/opt/x"; for "/tool" the slash itself is kept, as an empty PATH
    // entry would mean the current folder.
    std::string dirs = path.substr(0, slash == 0 ? 1 : slash);
    if (const char* old = std::getenv("PATH"))
        dirs += std::string(":") + old;
    setenv("PATH", dirs.c_str(), 1);
    return path.substr(slash + 1);
}

std::string scratch_file(const char* prefix) {
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0)
        fail("mkstemp", std::string(buf.data()) + ": " + std::strerror(errno) + " (set TMPDIR to a writable folder)");
    // Only the descriptor goes; the file stays on disk, and removing it is up to the caller.
    close(fd);
    return buf.data();
}

}  // namespace bench
