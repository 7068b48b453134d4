// SPDX-License-Identifier: MIT
#include "remote_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// Runs outside programs for the benchmark tables and prepares what they need: a test sshd, quoted
// words and a PATH search. A Tool merges the environment and spawns in its constructor, and wait()
// collects the status. Its output goes to memory files rather than pipes, so a program can write a
// lot without blocking on a reader. Call wait() before out() or err() to get the complete text.
extern char** environ;

namespace bench {

std::unique_ptr<LoopbackSshd> start_loopback_sshd(const LoopbackSshd::Settings& settings, std::string* why) {
    *why = LoopbackSshd::missing();
    if (!why->empty()) return nullptr;
    try {
        return std::make_unique<LoopbackSshd>(settings);
    } catch (const std::exception& e) {
        *why = e.what();
        return nullptr;
    }
}

std::string shell_quoted(const std::string& word) {
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string installed(const std::vector<const char*>& names) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // The order of names outranks the order of directories: a later name is tried only after the
    // earlier one failed in all of them.
    for (const char* name : names) {
        // The `<=` also visits an empty last entry, which stands for the current directory: with
        // "/bin:" the second pass has start 5 and end 5 and tries "./name".
        for (size_t start = 0; start <= dirs.size();) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            std::string file = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
            if (access(file.c_str(), X_OK) == 0) return file;
            start = end + 1;
        }
    }
    return "";
}

namespace {

std::string read_memory_file(int fd) {
    std::string text;
    if (fd < 0) return text;
    char buf[65536];
    for (off_t at = 0;;) {
        // Reads at an explicit offset because the child's descriptors share this file's position;
        // a plain read would move where it writes next.
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

Tool::Tool(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<std::string> entries(env);
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        // An inherited variable is dropped when `env` sets the same name, so the child sees no
        // competing entry for it.
        for (const std::string& mine : env) replaced = replaced || name_of(mine) == name_of(*e);
        if (!replaced) entries.emplace_back(*e);
    }
    std::vector<char*> envp, words;
    // Pointers are taken only once `entries` is complete, since growing it could move the strings.
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const std::string& w : argv) words.push_back(const_cast<char*>(w.c_str()));
    words.push_back(nullptr);

    out_ = memfd_create("bench-tool-out", MFD_CLOEXEC);
    err_ = memfd_create("bench-tool-err", MFD_CLOEXEC);
    if (out_ < 0 || err_ < 0) {
        start_error_ = std::string("memfd_create: ") + std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_, 1);
    posix_spawn_file_actions_adddup2(&fa, err_, 2);
    // The error comes back as the return value, not through errno, so the message is built from
    // `err`.
    int err = posix_spawnp(&pid_, words[0], &fa, nullptr, words.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) {
        pid_ = -1;
        start_error_ = "cannot start " + argv[0] + ": " + std::strerror(err);
    }
}

int Tool::wait() {
    // Covers both a program that never started and one already reaped, so repeated calls, the
    // destructor's included, return the stored status.
    if (pid_ <= 0) return status_;
    int w = 0;
    while (waitpid(pid_, &w, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // A death by signal 9 gives 137, as a shell would report it.
    status_ = WIFEXITED(w) ? WEXITSTATUS(w) : WIFSIGNALED(w) ? 128 + WTERMSIG(w) : -1;
    return status_;
}

std::string Tool::out() const { return read_memory_file(out_); }

std::string Tool::err() const { return start_error_.empty() ? read_memory_file(err_) : start_error_; }

Tool::~Tool() {
    wait();
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

}  // namespace bench
