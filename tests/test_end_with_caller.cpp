// SPDX-License-Identifier: MIT
// end_with_caller: a caller's jobs end whole when it dies, its watcher stays
// out of its way while it lives. The caller that dies is a program of the
// test's own (end_with_caller_caller), killed by pid.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cgroup_support.h"
#include "support/fixtures.h"
#include "support/launch_support.h"
#include "sysspawn.h"

namespace {

using namespace testing_support;

int pidfd_of(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
void kill_by_pidfd(int fd) { syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0); }

std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c != '\0') {
            word += c;
            continue;
        }
        words.push_back(word);
        word.clear();
    }
    return words;
}

// The watcher of `owner`, as its command line names it, or 0.
pid_t watcher_of(pid_t owner) {
    pid_t found = 0;
    DIR* d = opendir("/proc");
    while (d && !found) {
        dirent* e = readdir(d);
        if (!e) break;
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::vector<std::string> words = split_nul(read_file(std::string("/proc/") + e->d_name + "/cmdline"));
        if (words.size() == 3 && words[0].size() >= 14 &&
            words[0].compare(words[0].size() - 14, 14, "sysspawn-watch") == 0 && words[2] == std::to_string(owner))
            found = static_cast<pid_t>(std::atoi(e->d_name));
    }
    if (d) closedir(d);
    return found;
}

// The children of `parent` whose command name holds `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
    std::vector<pid_t> found;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent &&
            stat.substr(open + 1, close - open - 1).find(name) != std::string::npos)
            found.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    if (d) closedir(d);
    return found;
}

// Fields 5 and 6 of /proc/PID/stat: its group and its session.
std::pair<pid_t, pid_t> group_and_session(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state;
    int ppid = 0, pgrp = 0, session = 0;
    rest >> state >> ppid >> pgrp >> session;
    return {pgrp, session};
}

// Processes to be seen ending, by pidfd, so no pid that is reused counts.
class Watch {
public:
    ~Watch() {
        for (const Item& item : items_) {
            kill_by_pidfd(item.fd);  // whatever the test left running
            close(item.fd);
        }
    }
    void add(pid_t pid, const std::string& what) {
        int fd = pidfd_of(pid);
        ASSERT_GE(fd, 0) << what << " " << pid << " is gone already: " << std::strerror(errno);
        items_.push_back(Item{fd, pid, what});
    }
    // What is still running after `ms`.
    std::vector<std::string> alive_after(int ms) const {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::vector<std::string> alive;
        for (const Item& item : items_) {
            pollfd p{item.fd, POLLIN, 0};
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
            if (poll(&p, 1, std::max(left, 0)) != 1) alive.push_back(item.what + " " + std::to_string(item.pid));
        }
        return alive;
    }

private:
    struct Item {
        int fd;
        pid_t pid;
        std::string what;
    };
    std::vector<Item> items_;
};

std::vector<pid_t> read_pids(const std::string& file, size_t count) {
    std::vector<pid_t> pids;
    for (int tries = 0; tries < 500; ++tries) {
        pids.clear();
        std::istringstream in(read_file(file));
        for (int pid; in >> pid;) pids.push_back(pid);
        if (pids.size() >= count) break;
        usleep(10000);
    }
    return pids;
}

// The caller, its stdout read line by line; killed by pid if the test has not.
class Caller {
public:
    Caller(const std::string& mode, const std::string& pids, bool own_group = false) {
        Pipe out(O_CLOEXEC);
        pid_ = fork();
        if (pid_ == 0) {
            if (own_group) setpgid(0, 0);
            dup2(out.fd[1], 1);
            execl(END_WITH_CALLER_CALLER, "end_with_caller_caller", mode.c_str(), pids.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        out.close_end(1);
        out_ = fdopen(dup(out.fd[0]), "r");
    }
    ~Caller() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_) fclose(out_);
    }
    pid_t pid() const { return pid_; }
    std::string line() {
        char buf[256];
        if (!out_ || !fgets(buf, sizeof buf, out_)) return "";
        std::string text = buf;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    int reap() {
        int status = -1;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return status;
    }
    void kill_it() {
        kill(pid_, SIGKILL);
        reap();
    }

private:
    pid_t pid_ = 0;
    FILE* out_ = nullptr;
};

bool have_pidfds() {
    int fd = pidfd_of(getpid());
    if (fd >= 0) close(fd);
    return fd >= 0;
}

// Every process is watched by pidfd, and the library refuses the launches without them.
class EndWithCaller : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_pidfds()) GTEST_SKIP() << "no pidfd_open here (valgrind 3.19 knows none)";
    }
};
using EndWithCallerHere = EndWithCaller;

struct Case {
    const char* mode;
    size_t pids;          // the job processes it names
    bool cgroup = false;  // its jobs are in cgroups of their own
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.mode; }

class DeadCaller : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!have_pidfds()) GTEST_SKIP() << "no pidfd_open here (valgrind 3.19 knows none)";
    }
};

// SIGKILL to the caller: within 500 ms every job process has ended, and the
// watcher too; none of them was touched while the caller lived. A job in a
// cgroup of its own, whose child left its session, ends whole, and the next
// cgroup start here sweeps the dead caller's empty folder.
TEST_P(DeadCaller, EndsEveryJobAndItsChildren) {
    const bool cgroup = GetParam().cgroup;
    const std::string parent = cgroup ? testing_support::own_cgroup() : "";
    if (cgroup) {
        if (std::string why = testing_support::cgroup_unwritable(parent); !why.empty()) GTEST_SKIP() << why;
    }
    ScratchDir dir;
    const std::string pids_file = dir.file("pids");
    Caller caller(GetParam().mode, pids_file);
    ASSERT_EQ(caller.line(), "ready");
    std::vector<pid_t> pids = read_pids(pids_file, GetParam().pids);
    ASSERT_EQ(pids.size(), GetParam().pids) << read_file(pids_file);
    Watch watch;
    for (pid_t pid : pids) watch.add(pid, "job process");
    const pid_t caller_pid = caller.pid();
    const pid_t watcher = watcher_of(caller_pid);
    ASSERT_NE(watcher, 0) << "no watcher of pid " << caller_pid;
    watch.add(watcher, "watcher");
    EXPECT_EQ(watch.alive_after(200).size(), pids.size() + 1) << "something ended while its caller lived";
    caller.kill_it();
    EXPECT_EQ(watch.alive_after(500), std::vector<std::string>{});
    if (!cgroup) return;
    // Another test process's first cgroup start may have swept it already.
    const char* argv[] = {"probe", "exit", "0", nullptr};
    SYS_spawn_options o;
    o.cgroup = 1;
    SYS_spawn_result r;
    ASSERT_EQ(SYS_spawn_argv_opts(argv, &o, &r), 0) << r.message;  // this process's first: it sweeps
    EXPECT_EQ(testing_support::folders_of(parent, caller_pid), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Modes, DeadCaller,
                         ::testing::Values(Case{"wait", 2}, Case{"nowait", 3}, Case{"batch", 4}, Case{"cgroup", 2, true},
                                           Case{"cgroup-nowait", 2, true}),
                         [](const auto& info) {
                             std::string name = info.param.mode;
                             for (char& c : name) c = c == '-' ? '_' : c;
                             return name;
                         });

// A caller that returns from main ends its no_wait jobs as one that dies does.
TEST_F(EndWithCaller, NormalExitEndsNoWaitJobs) {
    ScratchDir dir;
    const std::string pids_file = dir.file("pids");
    Caller caller("exit", pids_file);
    ASSERT_EQ(caller.line(), "ready");
    std::vector<pid_t> pids = read_pids(pids_file, 3);
    ASSERT_EQ(pids.size(), 3u);
    Watch watch;
    for (pid_t pid : pids) watch.add(pid, "job process");
    int status = caller.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(watch.alive_after(500), std::vector<std::string>{});
}

// A kill of the caller's whole group leaves the watcher, in a session of its own, to end the rest.
TEST_F(EndWithCaller, WatcherOutlivesAKillOfTheCallersGroup) {
    ScratchDir dir;
    const std::string pids_file = dir.file("pids");
    Caller caller("nowait", pids_file, true);
    ASSERT_EQ(caller.line(), "ready");
    std::vector<pid_t> pids = read_pids(pids_file, 3);
    ASSERT_EQ(pids.size(), 3u);
    const pid_t watcher = watcher_of(caller.pid());
    ASSERT_NE(watcher, 0);
    auto [pgrp, session] = group_and_session(watcher);
    EXPECT_EQ(pgrp, watcher);
    EXPECT_EQ(session, watcher);
    char cwd[8] = {};
    EXPECT_EQ(readlink(("/proc/" + std::to_string(watcher) + "/cwd").c_str(), cwd, sizeof cwd - 1), 1);
    EXPECT_STREQ(cwd, "/");
    Watch watch;
    for (pid_t pid : pids) watch.add(pid, "job process");
    watch.add(watcher, "watcher");
    kill(-caller.pid(), SIGKILL);
    caller.reap();
    EXPECT_EQ(watch.alive_after(500), std::vector<std::string>{});
}

// A fork()ed copy of the caller gets a watcher of its own: its death ends its
// job and leaves the parent's alone, whose own death then ends them.
TEST_F(EndWithCaller, ForkedCopyHasItsOwnWatcher) {
    ScratchDir dir;
    const std::string pids_file = dir.file("pids");
    Caller caller("fork", pids_file);
    std::string first = caller.line(), second = caller.line();
    std::string forked = first.rfind("forked ", 0) == 0 ? first : second;
    ASSERT_EQ(forked.rfind("forked ", 0), 0u) << first << " / " << second;
    const pid_t copy = static_cast<pid_t>(std::atoi(forked.c_str() + 7));
    Watch parents, copys;
    copys.add(copy, "copy");  // first: ended by the end of the test whatever fails below
    std::vector<pid_t> parent_jobs = read_pids(pids_file, 3), copy_jobs = read_pids(pids_file + ".fork", 1);
    ASSERT_EQ(parent_jobs.size(), 3u);
    ASSERT_EQ(copy_jobs.size(), 1u);
    const pid_t copy_watcher = watcher_of(copy);
    ASSERT_NE(copy_watcher, 0);
    for (pid_t pid : parent_jobs) parents.add(pid, "parent's job process");
    copys.add(copy_jobs[0], "copy's job");
    copys.add(copy_watcher, "copy's watcher");
    kill(copy, SIGKILL);  // the copy is the caller's child, which reaps nothing: it is ended by pid and seen by pidfd
    EXPECT_EQ(copys.alive_after(500), std::vector<std::string>{});
    EXPECT_EQ(parents.alive_after(0).size(), 3u) << "the parent's jobs were ended with the copy";
    caller.kill_it();
    EXPECT_EQ(parents.alive_after(500), std::vector<std::string>{});
}

// Without pidfds (the shim stands in for a kernel before 5.3) nothing starts, and the message says why.
TEST_F(EndWithCaller, RefusedWithoutPidfds) {
    ScratchDir dir;
    const char* asan = std::getenv("ASAN_OPTIONS");
    ScopedEnv asan_order("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    // By a name in the scratch folder: LD_PRELOAD splits at blanks, and the build folder may hold one.
    const std::string shim = dir.file("no_pidfd_shim.so");
    ASSERT_EQ(symlink(NO_PIDFD_SHIM, shim.c_str()), 0) << shim;
    ScopedEnv preload("LD_PRELOAD", shim);
    Caller caller("refused", dir.file("pids"));
    std::string line = caller.line();
    EXPECT_EQ(line.rfind("refused " + std::to_string(ENOSYS) + " ", 0), 0u) << line;
    EXPECT_NE(line.find("end_with_caller: pidfd_open: "), std::string::npos) << line;
    EXPECT_EQ(read_file(dir.file("pids")), "");
    int status = caller.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The remote shell is a job like any other: it ends with its caller.
TEST_F(EndWithCaller, RemoteShellEndsWithCaller) {
    ScratchDir dir;
    // By a name in the scratch folder: the remote shell's text splits at blanks, and the build folder may hold one.
    const std::string fake = dir.file("fake_rsh");
    ASSERT_EQ(symlink(FAKE_RSH_PATH, fake.c_str()), 0) << fake;
    ScopedEnv rsh("ZELK_REMOTE_SHELL", fake);
    Caller caller("remote", dir.file("pids"));
    ASSERT_EQ(caller.line(), "ready");
    pid_t shell = 0;
    for (int tries = 0; tries < 500 && !shell; ++tries, usleep(10000))
        for (pid_t child : children_named(caller.pid(), "fake_rsh")) shell = child;
    ASSERT_NE(shell, 0) << "no remote shell started";
    Watch watch;
    watch.add(shell, "remote shell");
    caller.kill_it();
    EXPECT_EQ(watch.alive_after(500), std::vector<std::string>{});
}

// The descriptors a process holds, by number.
size_t fd_count(pid_t pid) {
    size_t n = 0;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (dirent* e = d ? readdir(d) : nullptr) n += e->d_name[0] != '.';
    if (d) closedir(d);
    return n;
}

// The watcher holds a descriptor a job: until every one it was told of is forgotten, more than its own four.
bool watcher_forgets_all_within(pid_t watcher, int ms) {
    for (int waited = 0; fd_count(watcher) != 4; waited += 10) {
        if (waited >= ms) return false;
        usleep(10000);
    }
    return true;
}

SYS_spawn_options watched_options() {
    SYS_spawn_options o;
    o.end_with_caller = 1;
    return o;
}

const char* const kExit3[] = {"probe", "exit", "3", nullptr};

// Each way a job is reaped has the watcher forget it first: the four
// descriptors of its own are all it holds once they are done.
TEST_F(EndWithCallerHere, EveryReapPathForgetsTheJob) {
    const struct {
        const char* name;
        void (*run)();
    } paths[] = {
        {"plain wait", [] {
             SYS_spawn_options o = watched_options();
             SYS_spawn_result r;
             ASSERT_EQ(SYS_spawn_argv_opts(kExit3, &o, &r), 0) << r.message;
             EXPECT_EQ(r.exit_status, 3);
         }},
        {"wait with a deadline, in its own group", [] {
             SYS_spawn_options o = watched_options();
             o.timeout_ms = 5000;
             o.new_process_group = 1;
             SYS_spawn_result r;
             ASSERT_EQ(SYS_spawn_argv_opts(kExit3, &o, &r), 0) << r.message;
             EXPECT_EQ(r.exit_status, 3);
         }},
        {"no_wait and SYS_wait_any", [] {
             SYS_spawn_options o = watched_options();
             o.no_wait = 1;
             SYS_spawn_result r;
             ASSERT_EQ(SYS_spawn_argv_opts(kExit3, &o, &r), 0) << r.message;
             EXPECT_EQ(r.watched, 1);
             SYS_spawn_result* list[] = {&r};
             size_t ended = 9;
             ASSERT_EQ(SYS_wait_any(list, 1, -1, &ended), 0);
             EXPECT_EQ(r.exit_status, 3);
             EXPECT_EQ(r.watched, 0);
         }},
        {"no_wait and SYS_wait_process", [] {
             SYS_spawn_options o = watched_options();
             o.no_wait = 1;
             o.new_process_group = 1;
             SYS_spawn_result r;
             ASSERT_EQ(SYS_spawn_argv_opts(kExit3, &o, &r), 0) << r.message;
             ASSERT_EQ(SYS_wait_process(r.pid, 0, 0, &r), 0) << r.message;
             EXPECT_EQ(r.exit_status, 3);
         }},
        {"a batch", [] {
             SYS_spawn_options o = watched_options();
             SYS_job_spec jobs[3];
             for (auto& job : jobs) {
                 job.argv = kExit3;
                 job.options = &o;
             }
             SYS_spawn_result results[3];
             ASSERT_EQ(SYS_run_jobs(jobs, 3, nullptr, results), 0);
             for (const auto& r : results) EXPECT_EQ(r.exit_status, 3) << r.message;
         }},
        {"a child that fails before its execve", [] {
             SYS_spawn_options o = watched_options();
             o.workdir = "/";
             o.quiet = 1;
             const char* const missing[] = {"/nonexistent/program", nullptr};
             SYS_spawn_result r;
             EXPECT_EQ(SYS_spawn_argv_opts(missing, &o, &r), -1);
             EXPECT_EQ(r.error, ENOENT);
         }},
    };
    ScopedEnv path("PATH", std::string(SYSSPAWN_PROBE_DIR) + ":/usr/bin:/bin");
    paths[0].run();
    const pid_t watcher = watcher_of(getpid());
    ASSERT_NE(watcher, 0);
    for (const auto& path : paths) {
        SCOPED_TRACE(path.name);
        for (int i = 0; i < 5; ++i) path.run();
        EXPECT_TRUE(watcher_forgets_all_within(watcher, 2000)) << fd_count(watcher) << " descriptors";
    }
}

// The watcher's start leaves nothing a caller's own wait could see: no
// child to wait for, no SIGCHLD of its own; the child inherits no socket.
TEST_F(EndWithCallerHere, CallerSeesOnlyItsJobs) {
    static volatile sig_atomic_t chld = 0;
    struct sigaction count{}, old{};
    count.sa_handler = [](int) { chld = chld + 1; };
    sigemptyset(&count.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &count, &old), 0);
    ScopedEnv path("PATH", std::string(SYSSPAWN_PROBE_DIR) + ":/usr/bin:/bin");
    SYS_spawn_options o = watched_options();
    o.capture_out = 1;
    const char* const fds[] = {"probe", "fds", nullptr};
    SYS_spawn_result watched, plain;
    ASSERT_EQ(SYS_spawn_argv_opts(fds, &o, &watched), 0) << watched.message;
    EXPECT_EQ(chld, 1) << "one SIGCHLD, the job's";
    o.end_with_caller = 0;
    ASSERT_EQ(SYS_spawn_argv_opts(fds, &o, &plain), 0) << plain.message;
    ASSERT_NE(watched.out, nullptr);
    ASSERT_NE(plain.out, nullptr);
    // The same descriptors, and none of them a socket (the capture pipes differ).
    std::vector<int> numbers[2];
    for (const ChildFd& fd : parse_fds(watched.out)) {
        numbers[0].push_back(fd.fd);
        EXPECT_EQ(fd.target.find("socket:"), std::string::npos) << fd.fd << " " << fd.target;
    }
    for (const ChildFd& fd : parse_fds(plain.out)) numbers[1].push_back(fd.fd);
    EXPECT_EQ(numbers[0], numbers[1]);
    SYS_spawn_result_release(&watched);
    SYS_spawn_result_release(&plain);
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    int status = -1;
    EXPECT_EQ(SYS_spawn_process("probe exit 7", nullptr, &status), 0);
    EXPECT_EQ(status, 7);
    sigaction(SIGCHLD, &old, nullptr);
}

// With SYS_no_zombies the system reaps the jobs: a watched one is a wait that fails with ECHILD, as any.
TEST_F(EndWithCallerHere, NoZombiesStillRefusesNothing) {
    ASSERT_EQ(SYS_no_zombies(), 0);
    ScopedEnv path("PATH", std::string(SYSSPAWN_PROBE_DIR) + ":/usr/bin:/bin");
    SYS_spawn_options o = watched_options();
    o.no_wait = 1;
    SYS_spawn_result r;
    ASSERT_EQ(SYS_spawn_argv_opts(kExit3, &o, &r), 0) << r.message;
    SYS_spawn_result* list[] = {&r};
    size_t ended = 9;
    ASSERT_EQ(SYS_wait_any(list, 1, -1, &ended), 0);
    EXPECT_EQ(r.error, ECHILD);
}

// A watcher found gone is started again for the next job, which it then ends.
TEST_F(EndWithCallerHere, WatcherGoneIsStartedAgain) {
    ScopedEnv path("PATH", std::string(SYSSPAWN_PROBE_DIR) + ":/usr/bin:/bin");
    SYS_spawn_options o = watched_options();
    SYS_spawn_result r;
    ASSERT_EQ(SYS_spawn_argv_opts(kExit3, &o, &r), 0) << r.message;
    const pid_t first = watcher_of(getpid());
    ASSERT_NE(first, 0);
    {
        Watch gone;
        gone.add(first, "first watcher");
        kill(first, SIGKILL);
        ASSERT_EQ(gone.alive_after(2000), std::vector<std::string>{});
    }
    ASSERT_EQ(SYS_spawn_argv_opts(kExit3, &o, &r), 0) << r.message;
    const pid_t second = watcher_of(getpid());
    EXPECT_NE(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(watcher_forgets_all_within(second, 2000));
}

// A no_wait job whose result cannot hold `watched` is refused before it starts.
TEST_F(EndWithCallerHere, NoWaitNeedsThisVersionsResult) {
    SYS_spawn_options o = watched_options();
    o.no_wait = 1;
    o.quiet = 1;
    SYS_spawn_result r;
    r.size = SYS_SPAWN_RESULT_SIZE_1_4;
    EXPECT_EQ(SYS_spawn_argv_opts(kExit3, &o, &r), -1);
    EXPECT_EQ(r.error, EINVAL);
    EXPECT_NE(std::strstr(r.message, "no_wait with cgroup or end_with_caller needs a result of this version's size"), nullptr)
        << r.message;
}

}  // namespace
