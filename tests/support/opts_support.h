// SPDX-License-Identifier: MIT
// Helpers for the tests of the 1.2 launchers: both launchers behind one call,
// a launch whose output is read back from its log file, the messages they
// write, and the signal settings a test changes and restores.
#ifndef SYSSPAWN_TEST_OPTS_SUPPORT_H
#define SYSSPAWN_TEST_OPTS_SUPPORT_H

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/launch_support.h"
#include "sysspawn.h"

namespace testing_support {

// A word list runs as it is through SYS_spawn_argv_opts and joined with
// blanks through SYS_spawn_process_opts, so words for both hold no blank.
struct OptsLauncher {
    const char* name;  // as the messages name it
    bool text;

    int launch(const std::vector<std::string>& words, const SYS_spawn_options* o, SYS_spawn_result* r) const {
        if (text) {
            std::string command;
            for (const std::string& w : words) command += (command.empty() ? "" : " ") + w;
            return SYS_spawn_process_opts(command.c_str(), o, r);
        }
        std::vector<const char*> argv;
        for (const std::string& w : words) argv.push_back(w.c_str());
        argv.push_back(nullptr);
        return SYS_spawn_argv_opts(argv.data(), o, r);
    }
};

inline void PrintTo(const OptsLauncher& launcher, std::ostream* os) { *os << launcher.name; }

inline const OptsLauncher text_launcher{"SYS_spawn_process_opts", true};
inline const OptsLauncher argv_launcher{"SYS_spawn_argv_opts", false};
inline const OptsLauncher opts_launchers[] = {text_launcher, argv_launcher};

// What a waiting launch with its fds 1 and 2 in a log file left behind.
struct Logged {
    int rc = -2;
    SYS_spawn_result result;
    std::string out;
};

inline Logged run_logged(const OptsLauncher& launcher, const std::vector<std::string>& words,
                         SYS_spawn_options o = {}) {
    ScratchDir dir;
    std::string log = dir.file("log");
    o.logfile = log.c_str();
    Logged ran;
    ran.rc = launcher.launch(words, &o, &ran.result);
    ran.out = read_file(log);
    return ran;
}

// What a no_wait launch wrote to its pipe_out until end of file; the child is
// then waited for, so `result` tells how it ended.
inline Logged run_piped(const OptsLauncher& launcher, const std::vector<std::string>& words,
                        SYS_spawn_options o = {}) {
    Pipe out(O_CLOEXEC);
    o.pipe_out = out.fd;
    o.no_wait = 1;
    Logged ran;
    ran.rc = launcher.launch(words, &o, &ran.result);
    out.close_end(1);
    if (ran.rc != 0) return ran;
    ran.out = read_all(out.fd[0]);
    if (SYS_wait_process(ran.result.pid, 0, 0, &ran.result) != 0) ran.rc = -3;
    return ran;
}

// The detailed form of a failed start's message.
inline std::string start_message(const std::string& name, const std::string& word, const std::string& what) {
    return name + ": ERROR: cannot start '" + word + "': " + what + "\n";
}

// Sets one signal's disposition and puts the old one back.
class ScopedDisposition {
public:
    ScopedDisposition(int sig, void (*handler)(int), int flags = 0) : sig_(sig) {
        struct sigaction act = {};
        act.sa_handler = handler;
        act.sa_flags = flags;
        sigemptyset(&act.sa_mask);
        sigaction(sig, &act, &old_);
    }
    ~ScopedDisposition() { sigaction(sig_, &old_, nullptr); }
    ScopedDisposition(const ScopedDisposition&) = delete;
    ScopedDisposition& operator=(const ScopedDisposition&) = delete;

private:
    int sig_;
    struct sigaction old_;
};

// Blocks signals in the calling thread and unblocks them again.
class ScopedBlock {
public:
    explicit ScopedBlock(std::initializer_list<int> sigs) {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : sigs) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~ScopedBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    ScopedBlock(const ScopedBlock&) = delete;
    ScopedBlock& operator=(const ScopedBlock&) = delete;

private:
    sigset_t old_;
};

// One "SigBlk:" or "SigIgn:" mask from a /proc status text, 0 when absent.
inline uint64_t status_mask(const std::string& status, const char* field) {
    size_t at = status.find(field);
    if (at == std::string::npos) return 0;
    return std::stoull(status.substr(at + std::strlen(field)), nullptr, 16);
}

inline uint64_t signal_bit(int sig) { return uint64_t{1} << (sig - 1); }

inline double seconds_since(const timespec& start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

inline timespec monotonic_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

}  // namespace testing_support

#endif
