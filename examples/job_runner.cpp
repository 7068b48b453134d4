// SPDX-License-Identifier: MIT
// Runs jobs on a few threads, each in a folder of its own with its own log
// file and deadline, and prints one line per job.
// usage: job_runner [FOLDER]   (the jobs' folders and logs go in FOLDER, default "jobs")
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sysspawn.h>

struct Job {
    const char* name;
    std::vector<const char*> argv;  // the words as they are, ending in a null
    int timeout_ms;
};

// One line saying how the job ended; `ok` is set when it exited with status 0.
std::string run(const Job& job, const std::string& folder, bool& ok) {
    const std::string dir = folder + "/" + job.name, log = dir + ".log";
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return "failed to start: cannot make " + dir;
    SYS_spawn_options o;
    o.workdir = dir.c_str();  // per launch: no chdir, which would move every thread
    o.logfile = log.c_str();
    o.null_stdin = 1;
    o.close_other_fds = 1;
    o.new_process_group = 1;  // the deadline ends whatever the job started too
    o.timeout_ms = job.timeout_ms;
    o.kill_after_ms = 1000;
    o.quiet = 1;  // the reason goes into this job's line, not to stderr
    SYS_spawn_result r;
    if (SYS_spawn_argv_opts(job.argv.data(), &o, &r) != 0) {
        std::string message = r.message;
        if (!message.empty() && message.back() == '\n') message.pop_back();
        return "failed to start: " + message;
    }
    ok = !r.timed_out && r.exited && r.exit_status == 0;
    if (r.timed_out) return "timed out after " + std::to_string(job.timeout_ms) + " ms; log in " + log;
    if (r.exited) return "ended with exit status " + std::to_string(r.exit_status) + "; log in " + log;
    return "ended by signal " + std::to_string(r.term_signal) + "; log in " + log;
}

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : "jobs";
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(folder.c_str());
        return 1;
    }
    const std::vector<Job> jobs = {
        {"build", {"sh", "-c", "echo building in \"$(pwd)\"", nullptr}, 5000},
        {"tests", {"sh", "-c", "echo 2 of 3 passed; exit 1", nullptr}, 5000},
        {"hangs", {"sh", "-c", "sleep 30 & echo $! > helper.pid; sleep 30", nullptr}, 300},
        {"typo", {"no-such-tool", "--all", nullptr}, 5000},
    };
    std::vector<std::string> lines(jobs.size());
    std::vector<char> ok(jobs.size(), 0);
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (size_t i; (i = next++) < jobs.size();) {
                bool job_ok = false;
                lines[i] = run(jobs[i], folder, job_ok);
                ok[i] = job_ok;
            }
        });
    for (std::thread& t : threads) t.join();

    int failed = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        std::printf("%-6s %s\n", jobs[i].name, lines[i].c_str());
        failed += !ok[i];
    }
    return failed == 0 ? 0 : 1;
}
