// SPDX-License-Identifier: MIT
// Runs jobs on a few threads, each in a folder of its own with its own JOB_ID
// and deadline, its output kept in memory and what it left in its group
// ended, and prints one line per job: how it ended and its last output line.
// usage: job_runner [FOLDER]   (the jobs' folders go in FOLDER, default "jobs")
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

// The last line of the captured output, without its newline.
std::string last_line(const char* out, size_t size) {
    std::string text(out ? out : "", size);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    size_t cut = text.rfind('\n');
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

// How the job ended; `ok` is set when it exited with status 0.
std::string how_it_ended(const SYS_spawn_result& r, int timeout_ms, bool& ok) {
    ok = !r.timed_out && r.exited && r.exit_status == 0;
    if (r.timed_out) return "timed out after " + std::to_string(timeout_ms) + " ms";
    if (r.exited) return "exit status " + std::to_string(r.exit_status);
    return "ended by signal " + std::to_string(r.term_signal);
}

// One line saying how the job ended and what it wrote last.
std::string run(const Job& job, const std::string& folder, bool& ok) {
    const std::string dir = folder + "/" + job.name, job_id = std::string("JOB_ID=") + job.name;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return "failed to start: cannot make " + dir;
    const char* env_set[] = {job_id.c_str(), "LC_ALL=C", nullptr};
    SYS_spawn_options o;
    o.workdir = dir.c_str();  // per launch: no chdir, which would move every thread
    o.env_set = env_set;      // per launch: no setenv, which would race the other threads
    o.null_stdin = 1;
    o.close_other_fds = 1;
    o.new_process_group = 1;  // the deadline ends whatever the job started too,
    o.end_group_on_exit = 1;  // and so does the job's own end
    o.timeout_ms = job.timeout_ms;
    o.kill_after_ms = 1000;
    o.capture_out = 1;
    o.merge_err = 1;          // stdout and stderr in one text, in the order written
    o.capture_limit = 64 * 1024;
    o.quiet = 1;              // the reason goes into this job's line, not to stderr
    SYS_spawn_result r;
    if (SYS_spawn_argv_opts(job.argv.data(), &o, &r) != 0) {
        std::string message = r.message;
        if (!message.empty() && message.back() == '\n') message.pop_back();
        return "failed to start: " + message;
    }
    std::string line = how_it_ended(r, job.timeout_ms, ok) + "; last line: " + last_line(r.out, r.out_size);
    SYS_spawn_result_release(&r);
    return line;
}

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : "jobs";
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(folder.c_str());
        return 1;
    }
    const std::vector<Job> jobs = {
        {"build", {"sh", "-c", "echo \"$JOB_ID: building in $(pwd)\"", nullptr}, 5000},
        {"tests", {"sh", "-c", "echo 3 tests; echo '2 of 3 passed' >&2; exit 1", nullptr}, 5000},
        {"hangs", {"sh", "-c", "echo waiting; sleep 30 & echo $! > helper.pid; sleep 30", nullptr}, 300},
        {"leaves", {"sh", "-c", "sleep 30 & echo $! > helper.pid; echo left a helper", nullptr}, 5000},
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
