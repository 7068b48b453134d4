// SPDX-License-Identifier: MIT
#include "sysrun_jobs.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "sysrun_job_file.h"
#include "sysrun_job_output.h"
#include "sysrun_joblog.h"
#include "sysrun_status.h"
#include "sysrun_stop.h"
#include "sysrun_usage.h"
#include "sysspawn.h"

namespace sysrun {
namespace {


int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

SYS_spawn_options options_for(const RunRequest& each) {
    SYS_spawn_options o;
    static const char* const kEmpty[] = {nullptr};
    o.workdir = each.workdir;
    o.close_other_fds = each.close_fds;
    o.env = each.clear_env ? kEmpty : nullptr;
    o.env_unset = each.env_unset.empty() ? nullptr : each.env_unset.data();
    o.env_set = each.env_set.empty() ? nullptr : each.env_set.data();
    o.new_process_group = 1;  // a stop, or a deadline, ends what the job started too
    o.timeout_ms = each.timeout_ms;
    // What a job leaves in its cgroup ends with it, so the folder can go.
    o.end_group_on_exit = each.end_group || each.cgroup;
    o.kill_after_ms = each.timeout_ms > 0 || each.cgroup ? each.kill_after_ms : 0;  // also a stop's grace; without it 2 s
    o.null_stdin = 1;  // many jobs cannot share one input, and "-" is the job file
    o.quiet = 1;       // the message goes out with the job's name in front
    apply_limits(each, o);
    o.end_with_caller = !each.outlive && can_end_with_sysrun();  // a CI runner's SIGKILL to sysrun ends every job
    return o;
}

// What one batch keeps per job and in all, reached from the on_end callback.
class Batch {
public:
    Batch(const JobsRequest& request, const JobFile& file, const RunRequest& each, JobLog& joblog)
        : request_(request),
          each_(each),
          joblog_(joblog),
          file_(file),
          n_(file.jobs.size()),
          output_(n_, request.keep_order, request.tag),
          specs_(n_),
          options_(n_, options_for(each)),
          buffers_(n_),
          results_(n_),
          seen_(n_),
          progress_(isatty(2) == 1) {
        if (progress_) output_.before_write([](void* self) { static_cast<Batch*>(self)->clear_progress(); }, this);
    }
    ~Batch() {
        for (Buffers& b : buffers_) JobOutput::close_buffers(b);
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Runs the batch; the exit status, or -1 after a message where nothing could run.
    int run(size_t max_running, const int* stop_fd) {
        started_ = now_ns();
        for (size_t i = 0; i < n_; ++i) {
            specs_[i].text = file_.jobs[i].text;
            specs_[i].argv = file_.jobs[i].argv;
            specs_[i].options = &options_[i];
            options_[i].pipe_out = buffers_[i].out;
            options_[i].pipe_err = buffers_[i].err;
        }
        // The first wave gets its buffers now; each later job the buffers of one
        // that ended before it could start.
        for (size_t i = 0; i < n_ && i < max_running; ++i) {
            if (output_.open_buffers(buffers_[i]) != 0) return -1;
            next_buffers_ = i + 1;
        }
        SYS_run_options run;
        run.max_running = max_running;
        run.fail_fast = request_.halt_on_error;
        run.on_end = &Batch::on_end;
        run.arg = this;
        run.stop_fd = stop_fd;
        kill_on_second_stop(results_.data(), n_);
        if (SYS_run_jobs(specs_.data(), n_, &run, results_.data()) != 0) {
            std::fprintf(stderr, "sysrun: cannot run the jobs: %s\n", std::strerror(errno));
            return -1;
        }
        for (size_t i = 0; i < n_; ++i)
            if (!seen_[i]) ended(i, results_[i]);  // a job the batch never reported, as not started
        clear_progress();
        summary();
        return exit_status();
    }

    bool reader_gone() const { return reader_gone_; }

private:
    static int on_end(size_t index, const SYS_spawn_result* result, void* arg) {
        return static_cast<Batch*>(arg)->ended(index, *result);
    }

    // Word lists have no lines to name.
    std::string name(size_t i) const {
        std::string job = "job " + std::to_string(i + 1);
        return file_.jobs[i].text ? job + " (line " + std::to_string(file_.jobs[i].line) + ")" : job;
    }

    // The job as its joblog line names it: its text, or its words with blanks between.
    std::string command(size_t i) const {
        if (file_.jobs[i].text) return file_.jobs[i].text;
        std::string words;
        for (const char* const* w = file_.jobs[i].argv; *w; ++w) words += (words.empty() ? "" : " ") + std::string(*w);
        return words;
    }

    int ended(size_t i, const SYS_spawn_result& r) {
        seen_[i] = true;
        // The library's mark for a job a stop ended (pid) or kept from starting (none).
        const bool cancelled = r.pid <= 0 && r.error == ECANCELED;
        const bool stopped = r.pid > 0 && r.error == ECANCELED;
        const bool ok = r.pid > 0 && !r.timed_out && r.exited && r.exit_status == 0;
        if (buffers_[i].out[0] >= 0) {
            if (output_.ended(i, buffers_[i]) != 0) output_failed(errno);
        } else if (output_.skipped(i) != 0) {
            output_failed(errno);
        }
        if (each_.usage && r.pid > 0) {
            clear_progress();
            print_usage(r, each_.cgroup, i + 1);
        }
        if (!cancelled && joblog_.is_open() && joblog_.ended(i + 1, r, command(i)) != 0) output_failed_ = true;
        if (cancelled) {
            ++not_started_;
        } else if (stopped) {
            ++stopped_;
        } else if (!ok) {
            report_failure(i, r);
        }
        if (!cancelled && r.pid > 0 && r.wall_ns > slowest_ns_) slowest_ns_ = r.wall_ns, slowest_ = i;
        ++done_;
        pass_buffers_on(i, r);
        draw_progress();
        return output_failed_ ? 1 : 0;
    }

    // Said by the output already; a reader that went away (EPIPE) ends sysrun by SIGPIPE.
    void output_failed(int err) {
        if (!output_failed_) reader_gone_ = err == EPIPE;
        output_failed_ = true;
    }

    void report_failure(size_t i, const SYS_spawn_result& r) {
        clear_progress();
        if (failed_++ == 0) first_failed_status_ = own_status(r);
        if (r.pid <= 0) {
            std::fprintf(stderr, "sysrun: %s: %s%s", name(i).c_str(), r.message,
                         r.message[0] && r.message[std::strlen(r.message) - 1] == '\n' ? "" : "\n");
        } else if (r.timed_out) {
            ++timed_out_;
            std::fprintf(stderr, "sysrun: %s timed out\n", name(i).c_str());
        } else if (!r.exited) {
            std::fprintf(stderr, "sysrun: %s ended by signal %d (%s)\n", name(i).c_str(), r.term_signal,
                         strsignal(r.term_signal));
        } else {
            std::fprintf(stderr, "sysrun: %s exited with status %d\n", name(i).c_str(), r.exit_status);
        }
    }

    // An ended job's buffers go to the next job, emptied, unless something it
    // started is still in its group and may write to them yet.
    void pass_buffers_on(size_t i, const SYS_spawn_result& r) {
        Buffers b = buffers_[i];
        buffers_[i] = Buffers{};
        if (b.out[0] >= 0 && r.pid > 0 && !(kill(-r.pid, 0) != 0 && errno == ESRCH && JobOutput::empty_buffers(b) == 0))
            JobOutput::close_buffers(b);
        while (next_buffers_ < n_ && seen_[next_buffers_]) ++next_buffers_;  // it failed to start without them
        if (next_buffers_ >= n_ || (b.out[0] < 0 && output_.open_buffers(b) != 0)) {
            JobOutput::close_buffers(b);
            return;
        }
        buffers_[next_buffers_] = b;
        ++next_buffers_;
    }

    void clear_progress() {
        if (progress_ && drawn_) std::fputs("\r\033[K", stderr);
        drawn_ = false;
    }

    // At most ten times a second, so thousands of short jobs do not wait for the terminal.
    void draw_progress() {
        if (!progress_) return;
        const int64_t now = now_ns();
        if (drawn_ && now - drawn_at_ < 100000000) return;
        drawn_at_ = now;
        size_t running = next_buffers_ > done_ ? next_buffers_ - done_ : 0;
        std::fprintf(stderr, "\rsysrun: %zu done, %zu running, %zu failed, %.1f s\033[K", done_, running, failed_,
                     static_cast<double>(now - started_) / 1e9);
        drawn_ = true;
    }

    void summary() const {
        std::string text = "sysrun: " + std::to_string(n_) + (n_ == 1 ? " job, " : " jobs, ") +
                           std::to_string(failed_) + " failed, " + std::to_string(timed_out_) + " timed out";
        if (stopped_) text += ", " + std::to_string(stopped_) + " stopped";
        if (not_started_) text += ", " + std::to_string(not_started_) + " not started";
        if (slowest_ns_ > 0) {
            char took[32];
            std::snprintf(took, sizeof took, "%.2f s", static_cast<double>(slowest_ns_) / 1e9);
            text += "; slowest: " + name(slowest_) + ", " + took;
        }
        std::fprintf(stderr, "%s\n", text.c_str());
    }

    int exit_status() const {
        if (output_failed_) return kJobsUsageError;
        if (failed_ == 0) return 0;
        if (request_.halt_on_error) return first_failed_status_;
        return counted_status(failed_);
    }

    const JobsRequest& request_;
    const RunRequest& each_;
    JobLog& joblog_;
    const JobFile& file_;
    const size_t n_;
    JobOutput output_;
    std::vector<SYS_job_spec> specs_;
    std::vector<SYS_spawn_options> options_;
    std::vector<Buffers> buffers_;  // never resized: the options point into it
    std::vector<SYS_spawn_result> results_;
    std::vector<bool> seen_;
    const bool progress_;
    bool drawn_ = false;
    int64_t drawn_at_ = 0;
    bool output_failed_ = false;
    bool reader_gone_ = false;
    int64_t started_ = 0;
    size_t next_buffers_ = 0;  // the first job without buffers
    size_t done_ = 0, failed_ = 0, timed_out_ = 0, stopped_ = 0, not_started_ = 0;
    int first_failed_status_ = 0;
    int64_t slowest_ns_ = 0;
    size_t slowest_ = 0;
};

}  // namespace

int run_jobs(const JobsRequest& request, const RunRequest& each) {
    JobFile file;
    if (read_job_file(request.file, request.null_words, file) != 0) return kJobsUsageError;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    size_t max_running = request.max_running ? request.max_running : cpus > 0 ? static_cast<size_t>(cpus) : 1;
    int status, sig;
    {
        StopSignals stop;
        if (!stop.ready()) {
            std::fprintf(stderr, "sysrun: cannot make the pipe that stops the jobs: %s\n", std::strerror(errno));
            return kJobsUsageError;
        }
        JobLog joblog;
        if (request.joblog && joblog.open(request.joblog) != 0) return kJobsUsageError;
        Batch batch(request, file, each, joblog);
        status = batch.run(max_running, stop.fd());
        sig = stop_signal != 0 ? stop_signal : batch.reader_gone() ? SIGPIPE : 0;
    }  // sysrun's own signal actions back before it ends by the signal
    if (sig != 0) {
        die_by(sig);
        return kSignalBase + sig;
    }
    return status < 0 ? kJobsUsageError : status;
}

}  // namespace sysrun
