// SPDX-License-Identifier: MIT
// The caller the end_with_caller tests kill: it starts its jobs as MODE says,
// each with end_with_caller, appends every pid the test must see end to
// PIDS ("PID\n" a line, the jobs' children included), writes "ready" to
// stdout and then waits to be killed (or, for exit, returns from main).
//
//   caller MODE PIDS
//   wait     a waiting launch of `sh -c 'sleep 300 & ...; exec sleep 301'` in its own group, in another thread
//   nowait   two no_wait jobs: `sleep 300` alone and the sh above in its own group
//   batch    SYS_run_jobs with two of the sh above in their own groups, in another thread
//   exit     as nowait, then returns from main
//   fork     as nowait, then forks a copy (no exec) that starts one more, writes
//            "forked PID" and waits; the copy's job pid goes to PIDS.fork
//   cgroup   a waiting launch in a cgroup of its own (no group of its own), in another thread,
//            of `sh -c 'setsid sleep 300 & ...; exec sleep 301'`: its child left the session
//   cgroup-nowait  the same as a no_wait job
//   refused  a no_wait `sleep 300`, which must be refused: writes "refused ERRNO" and the message, and exits
//   remote   SYS_spawn_remote_opts to host "h" with the remote shell the
//            environment names (SYSSPAWN_RSH), running sleep 300, in another thread
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "sysspawn.h"

namespace {

std::string g_pids;

// The sh writes its own pid and its background child's to PIDS.
std::string family_script(const std::string& pids) {
    return "sleep 300 & echo $! >> '" + pids + "'; echo $$ >> '" + pids + "'; exec sleep 301";
}

void note_pid(const std::string& file, pid_t pid) {
    FILE* f = std::fopen(file.c_str(), "a");
    if (!f) std::abort();
    std::fprintf(f, "%d\n", static_cast<int>(pid));
    std::fclose(f);
}

SYS_spawn_options watched(bool group, bool no_wait) {
    SYS_spawn_options o;
    o.end_with_caller = 1;
    o.new_process_group = group ? 1 : 0;
    o.no_wait = no_wait ? 1 : 0;
    return o;
}

void start_no_wait(const std::string& pids, const std::string& script, SYS_spawn_result* alone,
                   SYS_spawn_result* family) {
    const char* sleeper[] = {"sleep", "300", nullptr};
    SYS_spawn_options o = watched(false, true);
    if (SYS_spawn_argv_opts(sleeper, &o, alone) != 0) std::exit(3);
    note_pid(pids, alone->pid);
    const char* sh[] = {"sh", "-c", script.c_str(), nullptr};
    o = watched(true, true);
    if (SYS_spawn_argv_opts(sh, &o, family) != 0) std::exit(3);
}

// The sh writes its lines a moment after its start: an exit before then would end it first.
void await_lines(const std::string& file, int lines) {
    for (int tries = 0; tries < 500; ++tries) {
        int seen = 0;
        if (FILE* f = std::fopen(file.c_str(), "r")) {
            for (int c; (c = std::fgetc(f)) != EOF;) seen += c == '\n';
            std::fclose(f);
        }
        if (seen >= lines) return;
        usleep(10000);
    }
}

void ready() {
    std::printf("ready\n");
    std::fflush(stdout);
}

[[noreturn]] void wait_for_end() {
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const std::string pids = argv[2];
    const std::string script = family_script(pids);
    static SYS_spawn_result alone, family, fork_job;
    if (mode == "wait") {
        std::thread([&] {
            const char* sh[] = {"sh", "-c", script.c_str(), nullptr};
            SYS_spawn_options o = watched(true, false);
            SYS_spawn_argv_opts(sh, &o, nullptr);
        }).detach();
    } else if (mode == "batch") {
        std::thread([&] {
            static SYS_spawn_options o = watched(true, false);
            static const char* sh[] = {"sh", "-c", script.c_str(), nullptr};
            SYS_job_spec jobs[2];
            for (auto& job : jobs) {
                job.argv = sh;
                job.options = &o;
            }
            SYS_spawn_result results[2];
            SYS_run_jobs(jobs, 2, nullptr, results);
        }).detach();
    } else if (mode == "nowait" || mode == "exit" || mode == "fork") {
        start_no_wait(pids, script, &alone, &family);
    } else if (mode == "cgroup" || mode == "cgroup-nowait") {
        static const std::string escapee = "setsid " + script;
        static SYS_spawn_options o = watched(false, mode == "cgroup-nowait");
        o.cgroup = 1;
        static const char* sh[] = {"sh", "-c", escapee.c_str(), nullptr};
        if (o.no_wait) {
            if (SYS_spawn_argv_opts(sh, &o, &family) != 0) return 3;
        } else {
            std::thread([] { SYS_spawn_argv_opts(sh, &o, nullptr); }).detach();
        }
    } else if (mode == "refused") {
        const char* sleeper[] = {"sleep", "300", nullptr};
        SYS_spawn_options o = watched(false, true);
        o.quiet = 1;
        if (SYS_spawn_argv_opts(sleeper, &o, &alone) == 0) {
            note_pid(pids, alone.pid);
            std::printf("started\n");
            return 1;
        }
        std::printf("refused %d %s", alone.error, alone.message);
        return 0;
    } else if (mode == "remote") {
        std::thread([] {
            const char* words[] = {"sleep", "300", nullptr};
            SYS_spawn_options o = watched(false, false);
            SYS_spawn_result r;
            SYS_spawn_remote_opts("h", words, &o, &r);
        }).detach();
    } else {
        return 2;
    }
    if (mode == "exit") {
        await_lines(pids, 3);
        ready();
        return 0;
    }
    if (mode == "fork") {
        pid_t copy = fork();
        if (copy < 0) return 4;
        if (copy == 0) {
            const char* sleeper[] = {"sleep", "300", nullptr};
            SYS_spawn_options o = watched(false, true);
            if (SYS_spawn_argv_opts(sleeper, &o, &fork_job) != 0) _exit(3);
            note_pid(pids + ".fork", fork_job.pid);
            std::printf("forked %d\n", static_cast<int>(getpid()));
            std::fflush(stdout);
            wait_for_end();
        }
        ready();
    } else {
        ready();
    }
    wait_for_end();
}
