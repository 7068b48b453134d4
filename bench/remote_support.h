// SPDX-License-Identifier: MIT
// What the remote and hosts tables share: the tests' loopback sshd, a word
// quoted for a POSIX shell, and other programs run with their output kept.
#ifndef SYSSPAWN_BENCH_REMOTE_SUPPORT_H
#define SYSSPAWN_BENCH_REMOTE_SUPPORT_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/loopback_sshd.h"

namespace bench {

using testing_support::LoopbackSshd;

// The sshd started, or null with `*why` saying why not (no sshd here, or its
// start failed: then with its log).
std::unique_ptr<LoopbackSshd> start_loopback_sshd(const LoopbackSshd::Settings& settings, std::string* why);

// `word` in single quotes, a quote inside as '\'': what a careful hand writes.
std::string shell_quoted(const std::string& word);

// The first of `names` found on PATH, as a path; "" when none is installed.
std::string installed(const std::vector<const char*>& names);

// A program running with stdin from /dev/null and stdout and stderr kept in
// memory files, its environment this process's with `env` (NAME=VALUE) over it.
class Tool {
public:
    Tool(const std::vector<std::string>& argv, const std::vector<std::string>& env);
    ~Tool();
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    // Waits for it: the exit status, 128 + the signal for a death by signal,
    // -1 where it could not start.
    int wait();
    std::string out() const;
    std::string err() const;  // with the reason where it could not start

private:
    pid_t pid_ = -1;
    int status_ = -1;
    int out_ = -1, err_ = -1;
    std::string start_error_;
};

}  // namespace bench

#endif
