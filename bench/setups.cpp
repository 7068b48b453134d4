// SPDX-License-Identifier: MIT
#include "setups.h"

#include "contenders.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <unistd.h>

// Runs one program to its end in three ways: through the library, through posix_spawnp with
// optional attributes and file actions, or through fork with a loop of close calls. The two posix
// variants hand the pid to reap, while the library call waits by itself and its result is checked
// here. Two scope-bound objects prepare the process the launches start from, one by changing the
// descriptor limit and one by holding inheritable descriptors open.
extern char** environ;

namespace bench {

void run_opts(const char* path, const SYS_spawn_options& options) {
    SYS_spawn_result result;
    if (SYS_spawn_process_opts(path, &options, &result) != 0)
        fail("SYS_spawn_process_opts", result.message);
    if (!result.exited || result.exit_status != 0)
        fail("SYS_spawn_process_opts", std::string(path) + " did not exit with status 0");
}

namespace {

// The attributes and file actions of one hand-written launch, released on every path.
class Prepared {
public:
    // Flags gather in a local and are stored last, because posix_spawn ignores a mask, default set
    // or group whose flag is not set.
    explicit Prepared(const SpawnSetup& s) {
        if (s.reset_signals || s.new_group) {
            check("posix_spawnattr_init", posix_spawnattr_init(&attr_));
            has_attr_ = true;
            short flags = 0;
            if (s.reset_signals) {
                sigset_t none, defaults;
                sigemptyset(&none);
                sigemptyset(&defaults);
                // Handlers fall back to the default at exec anyway, but ignored signals stay
                // ignored, so these four are reset explicitly.
                for (int sig : {SIGPIPE, SIGXFSZ, SIGCHLD, SIGTERM})
                    sigaddset(&defaults, sig);
                posix_spawnattr_setsigmask(&attr_, &none);
                posix_spawnattr_setsigdefault(&attr_, &defaults);
                flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
            }
            if (s.new_group) {
                posix_spawnattr_setpgroup(&attr_, 0);
                flags |= POSIX_SPAWN_SETPGROUP;
            }
            check("posix_spawnattr_setflags", posix_spawnattr_setflags(&attr_, flags));
        }
        // File actions run in the child in the order added, so a relative program path with a
        // slash is looked up from the new directory.
        if (s.close_from_3 || s.workdir) {
            check("posix_spawn_file_actions_init", posix_spawn_file_actions_init(&actions_));
            has_actions_ = true;
            if (s.close_from_3)
                check("addclosefrom_np", posix_spawn_file_actions_addclosefrom_np(&actions_, 3));
            if (s.workdir)
                check("addchdir_np", posix_spawn_file_actions_addchdir_np(&actions_, s.workdir));
        }
    }
    ~Prepared() {
        if (has_attr_)
            posix_spawnattr_destroy(&attr_);
        if (has_actions_)
            posix_spawn_file_actions_destroy(&actions_);
    }
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;

    // Null stands for an object that was never initialised, which posix_spawnp takes as its
    // defaults.
    const posix_spawnattr_t* attr() const { return has_attr_ ? &attr_ : nullptr; }
    const posix_spawn_file_actions_t* actions() const { return has_actions_ ? &actions_ : nullptr; }

private:
    static void check(const char* what, int err) {
        if (err != 0)
            fail(what, std::strerror(err));
    }

    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
    bool has_attr_ = false, has_actions_ = false;
};

}  // namespace

void run_posix_spawnp_with(const char* path, const SpawnSetup& setup) {
    char* argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid;
    {
        // The scope releases the attributes and actions before the wait; they are not needed once
        // posix_spawnp has returned.
        Prepared p(setup);
        if (int err = posix_spawnp(&pid, path, p.actions(), p.attr(), argv,
                                   setup.envp ? setup.envp : environ); err != 0)
            fail("posix_spawnp", std::strerror(err));
    }
    reap("posix_spawnp", pid, path);
}

void run_fork_close_all(const char* path, long end) {
    char* argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        // With `end` 1024 this makes 1021 calls, for 3 to 1023; EBADF from unused numbers is
        // ignored.
        for (long fd = 3; fd < end; ++fd)
            close(static_cast<int>(fd));
        execvp(path, argv);
        _exit(127);
    }
    if (pid < 0)
        fail("fork", std::strerror(errno));
    reap("fork + close all + execvp", pid, path);
}

FdLimit::FdLimit(rlim_t wanted) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised{wanted, wanted};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        refused_ = errno;
        // With a soft limit of 1024, a hard one of 4096 and 100000 refused, the limit becomes 4096
        // and refused_ keeps the errno.
        raised = {saved_.rlim_max, saved_.rlim_max};
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    limit_ = now.rlim_cur;
}

FdLimit::~FdLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

OpenFds::OpenFds(int count) {
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0)
        fail("open /dev/null", std::strerror(errno));
    for (int i = 0; i < count; ++i) {
        // F_DUPFD leaves close-on-exec off in the copy, unlike in `null`. If 3 is free at first,
        // `null` takes it, the copies start at 4, and 3 is free again afterwards.
        int fd = fcntl(null, F_DUPFD, 3);
        if (fd < 0)
            fail("fcntl F_DUPFD", std::strerror(errno));
        fds_.push_back(fd);
    }
    close(null);
}

OpenFds::~OpenFds() {
    for (int fd : fds_)
        close(fd);
}

}  // namespace bench
