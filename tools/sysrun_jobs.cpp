// SPDX-License-Identifier: MIT
#include "sysrun_jobs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <memory>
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

// The read end of a pipe above the standard streams, so that a caller's
// closed stdio cannot give it a number the child's placements replace.
int high_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    for (int k = 0; k < 2; ++k)
        if (fds[k] <= 2) {
            int high = fcntl(fds[k], F_DUPFD_CLOEXEC, 3);
            close(fds[k]);
            fds[k] = high;
        }
    if (fds[0] >= 0 && fds[1] >= 0 && fcntl(fds[0], F_SETFL, O_NONBLOCK) == 0) return 0;
    int err = errno;
    for (int k = 0; k < 2; ++k)
        if (fds[k] >= 0) close(fds[k]);
    fds[0] = fds[1] = -1;
    errno = err;
    return -1;
}

constexpr int64_t kMs = 1000000;
constexpr int64_t kLook = 10 * kMs;      // a job whose group is being ended, or without a pidfd, is looked at this often
constexpr int kGroupPassMs = 20;         // the most a wait for a group's end holds up the other jobs
constexpr int kStopGraceMs = 2000;       // a stopped job's grace where its options give none

// One started job, from its start until it is printed.
struct Running {
    Running() = default;
    ~Running() {
        for (int fd : {out, err, result.pidfd})
            if (fd >= 0) close(fd);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    size_t index = 0;
    JobLine job;
    SYS_spawn_result result;
    int out = -1, err = -1;  // the read ends of its pipes, until their end of file
    JobSpools spools;
    bool reaped = false;
    bool ending_group = false;  // the program ended; the library still ends what it left
    bool stopped = false;       // given an early deadline by a stop
};

// What one batch keeps per running job and in all.
class Batch {
public:
    Batch(const JobsRequest& request, JobReader& reader, const RunRequest& each, JobLog& joblog)
        : request_(request),
          each_(each),
          joblog_(joblog),
          reader_(reader),
          options_(options_for(each)),
          output_(request.keep_order, request.tag),
          progress_(isatty(2) == 1) {
        options_.no_wait = 1;
        options_.want_pidfd = 1;
        if (progress_) output_.before_write([](void* self) { static_cast<Batch*>(self)->clear_progress(); }, this);
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    bool reader_gone() const { return reader_gone_; }

    // Runs the batch, starting each job as soon as its line is read; the exit status.
    int run(size_t max_running, int stop_fd) {
        started_ = now_ns();
        max_running_ = max_running;
        stop_fd_ = stop_fd;
        for (;;) {
            start_more();
            draw_progress();
            if (running_.empty() && (stopping_ || input_done_)) break;
            wait_once();
        }
        // After a stop the rest of a file counts as not started; of a pipe, what came so far.
        for (bool more = have_pending_; more || (!input_done_ && reader_.next(pending_) == 1); more = false)
            ++not_started_, ++n_;
        clear_progress();
        summary();
        return exit_status();
    }

private:
    void start_more() {
        while (!stopping_ && !input_done_ && !waiting_for_fds_ && running_.size() < max_running_) {
            if (!have_pending_) {
                int got = reader_.next(pending_);
                if (got == 0) return;
                if (got < 0) {
                    input_done_ = true;
                    read_failed_ = got == -2;
                    return;
                }
                have_pending_ = true;
            }
            if (!start(pending_)) {
                waiting_for_fds_ = true;  // tried again once a job has ended
                return;
            }
            have_pending_ = false;
        }
    }

    // False when no descriptor is free while jobs run: the line waits.
    bool start(JobLine& line) {
        auto r = std::make_unique<Running>();
        int out[2] = {-1, -1}, err[2] = {-1, -1};
        if (high_pipe(out) != 0 || high_pipe(err) != 0) {
            int e = errno;
            for (int fd : {out[0], out[1]})
                if (fd >= 0) close(fd);
            if (e == EMFILE && !running_.empty()) return false;
            r->index = n_++;
            r->job = std::move(line);
            fail_start(*r, e, "cannot make a pipe for the job's output");
            return true;
        }
        r->index = n_++;
        r->job = std::move(line);
        std::vector<std::string> words;
        std::vector<const char*> argv;
        if (!r->job.is_text) {
            for (const std::string& w : r->job.words) argv.push_back(w.c_str());
        } else if (request_.shell) {
            argv = {"/bin/sh", "-c", r->job.text.c_str()};  // the same shell for every user and runner, not $SHELL
        } else if (split_text(r->job.text, words) == 0) {
            for (const std::string& w : words) argv.push_back(w.c_str());
        }
        argv.push_back(nullptr);
        SYS_spawn_options o = options_;
        o.pipe_out = out;
        o.pipe_err = err;
        int rc = argv.size() > 1 ? SYS_spawn_argv_opts(argv.data(), &o, &r->result) : -1;
        int e = errno;
        close(out[1]);
        close(err[1]);
        r->out = out[0];
        r->err = err[0];
        if (argv.size() == 1) {
            fail_start(*r, EINVAL, "cannot substitute the line: an unclosed SUB[ reference, or values that refer to themselves");
            return true;
        }
        if (rc != 0) {
            if (e == EMFILE && !running_.empty()) {
                line = std::move(r->job);
                --n_;
                return false;
            }
            ended(*r);
            return true;
        }
        running_.push_back(std::move(r));
        return true;
    }

    void fail_start(Running& r, int err, const char* what) {
        r.result.pid = 0;
        r.result.error = err;
        std::snprintf(r.result.message, sizeof r.result.message, "%s: %s\n", what, std::strerror(err));
        ended(r);
    }

    // One poll over the job file, the stop pipe and every job's pipes and pidfd,
    // until the nearest of their clocks.
    void wait_once() {
        std::vector<pollfd> fds;
        const bool want_line = !stopping_ && !input_done_ && !waiting_for_fds_ && running_.size() < max_running_;
        fds.push_back({want_line ? reader_.fd() : -1, POLLIN, 0});
        fds.push_back({stop_fd_, POLLIN, 0});
        int64_t now = now_ns(), due = redraw_at_;
        for (const auto& r : running_) {
            fds.push_back({r->out, POLLIN, 0});
            fds.push_back({r->err, POLLIN, 0});
            const bool watch_end = !r->reaped && !r->ending_group && r->result.pidfd >= 0;
            fds.push_back({watch_end ? r->result.pidfd : -1, POLLIN, 0});
            due = std::min(due, next_clock(*r, now));
        }
        int timeout = due == INT64_MAX ? -1 : static_cast<int>(std::min<int64_t>((std::max<int64_t>(due - now, 0) + kMs - 1) / kMs, 1 << 30));
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            timespec nap{0, kLook};
            nanosleep(&nap, nullptr);
        }
        if (fds[1].revents) take_stop_signals();
        now = now_ns();
        for (size_t k = 0; k < running_.size(); ++k) {
            Running& r = *running_[k];
            const pollfd* p = &fds[2 + 3 * k];
            if (p[0].revents) read_pipe(r.out, r.spools.out);
            if (p[1].revents) read_pipe(r.err, r.spools.err);
            if (p[2].revents) r.ending_group = true;
            if (!r.reaped && (p[2].revents || next_clock(r, now) <= now)) reap(r);
        }
        now = now_ns();
        for (size_t k = 0; k < running_.size();) {
            Running& r = *running_[k];
            if (!r.reaped) {
                ++k;
                continue;
            }
            std::unique_ptr<Running> done = std::move(running_[k]);
            running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(k));
            waiting_for_fds_ = false;
            close(done->result.pidfd);
            done->result.pidfd = -1;
            ended(*done);
        }
    }

    int64_t next_clock(const Running& r, int64_t now) const {
        if (r.reaped) return INT64_MAX;
        if (r.ending_group || r.result.pidfd < 0) return now + kLook;
        if (r.result.signals_sent == 0 && r.result.deadline_ns > 0) return r.result.deadline_ns;
        if (r.result.signals_sent == 1 && r.result.kill_at_ns > 0) return r.result.kill_at_ns;
        return INT64_MAX;
    }

    // Everything the pipe holds now; at its end of file it is closed.
    static void read_pipe(int& fd, Spool& spool) {
        char buf[65536];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) {
                close(fd);
                fd = -1;
                return;
            }
            spool.append(buf, static_cast<size_t>(n));  // a failure is told once the job ends
        }
    }

    // The library sends the deadline's signals and ends what the program left
    // where that is owed; the job is reaped once all of that is done.
    void reap(Running& r) {
        SYS_spawn_result* p = &r.result;
        size_t ended_at = 0;
        // A group's end is judged by a pass over /proc, which a call that only looks once never finishes.
        int rc = SYS_wait_any(&p, 1, r.ending_group ? kGroupPassMs : 0, &ended_at);
        if (rc == 1) return;
        if (rc != 0) {
            r.result.error = errno;
            std::snprintf(r.result.message, sizeof r.result.message, "sysrun: cannot wait for pid %ld: %s\n",
                          static_cast<long>(r.result.pid), std::strerror(errno));
        }
        if (r.stopped) r.result.timed_out = 0;  // its deadline was the stop's
        r.reaped = true;
        // What the job wrote is in its pipes by now; what a process it left writes later is not its output.
        if (r.out >= 0) read_pipe(r.out, r.spools.out);
        if (r.err >= 0) read_pipe(r.err, r.spools.err);
        for (int* fd : {&r.out, &r.err})
            if (*fd >= 0) close(*fd), *fd = -1;
    }

    // The first stop signal stops the batch; a second SIGINT or SIGTERM kills what is left at once.
    void take_stop_signals() {
        unsigned char sigs[64];
        ssize_t n = read(stop_fd_, sigs, sizeof sigs);
        for (ssize_t k = 0; k < n; ++k) {
            if (stops_seen_++ == 0) continue;
            if (sigs[k] != SIGINT && sigs[k] != SIGTERM) continue;
            for (const auto& r : running_)
                if (!r->reaped) kill(-r->result.pid, SIGKILL);  // the unreaped leader keeps the group id its own
        }
        if (n != 0) stop_all();
    }

    // A job whose program ended before the stop came is reaped as it ended: a failure then is its own.
    static bool has_ended(const Running& r) {
        pollfd ended{r.result.pidfd, POLLIN, 0};
        return r.result.pidfd >= 0 && poll(&ended, 1, 0) == 1 && (ended.revents & POLLIN);
    }

    // As a deadline that falls now, so the library ends each group (its cgroup with --cgroup) the same way.
    void stop_all() {
        if (stopping_) return;
        stopping_ = true;
        const int64_t now = now_ns();
        for (const auto& r : running_) {
            if (r->reaped || r->result.signals_sent != 0 || has_ended(*r)) continue;
            r->result.deadline_ns = now;
            if (r->result.kill_after_ms == 0) r->result.kill_after_ms = kStopGraceMs;
            r->stopped = true;
            reap(*r);
        }
    }

    // Word lists have no lines to name.
    std::string name(const Running& r) const {
        std::string job = "job " + std::to_string(r.index + 1);
        return r.job.is_text ? job + " (line " + std::to_string(r.job.line) + ")" : job;
    }

    // The job as its joblog line names it: its text, or its words with blanks between.
    static std::string command(const Running& r) {
        if (r.job.is_text) return r.job.text;
        std::string words;
        for (const std::string& w : r.job.words) words += (words.empty() ? "" : " ") + w;
        return words;
    }

    void ended(Running& job) {
        const SYS_spawn_result& r = job.result;
        const size_t i = job.index;
        if (stop_signal != 0) stop_all();
        const int kept_error = job.spools.out.error() ? job.spools.out.error() : job.spools.err.error();
        const bool ok = r.pid > 0 && r.error == 0 && !r.timed_out && r.exited && r.exit_status == 0 && kept_error == 0;
        if (output_.ended(i, std::move(job.spools)) != 0) output_failed(errno);
        if (each_.usage && r.pid > 0) {
            clear_progress();
            print_usage(r, each_.cgroup, i + 1);
        }
        if (joblog_.is_open() && joblog_.ended(i + 1, r, command(job)) != 0) output_failed_ = true;
        if (kept_error != 0) {
            clear_progress();
            if (failed_++ == 0) first_failed_status_ = kJobsUsageError;
            kept_failed_ = true;
            std::fprintf(stderr, "sysrun: %s: its output could not be kept in '%s', the rest of it is lost: %s\n",
                         name(job).c_str(), temp_dir(), std::strerror(kept_error));
        } else if (stopping_ && !ok && (job.stopped || r.pid <= 0)) {
            ++stopped_;  // ended by the stop, not by a fault of its own
        } else if (!ok) {
            report_failure(job);
        }
        if (r.pid > 0 && r.wall_ns > slowest_ns_) {
            slowest_ns_ = r.wall_ns;
            slowest_ = name(job);
        }
        ++done_;
        if ((!ok && request_.halt_on_error) || output_failed_) stop_all();
    }

    // Said by the output already; a reader that went away (EPIPE) ends sysrun by SIGPIPE.
    void output_failed(int err) {
        if (!output_failed_) reader_gone_ = err == EPIPE;
        output_failed_ = true;
    }

    void report_failure(const Running& job) {
        const SYS_spawn_result& r = job.result;
        clear_progress();
        if (failed_++ == 0) first_failed_status_ = r.pid > 0 && r.error ? kJobsUsageError : own_status(r);
        if (r.pid <= 0 || r.error != 0) {
            std::fprintf(stderr, "sysrun: %s: %s%s", name(job).c_str(), r.message,
                         r.message[0] && r.message[std::strlen(r.message) - 1] == '\n' ? "" : "\n");
        } else if (r.timed_out) {
            ++timed_out_;
            std::fprintf(stderr, "sysrun: %s timed out\n", name(job).c_str());
        } else if (!r.exited) {
            std::fprintf(stderr, "sysrun: %s ended by signal %d (%s)\n", name(job).c_str(), r.term_signal,
                         strsignal(r.term_signal));
        } else {
            std::fprintf(stderr, "sysrun: %s exited with status %d\n", name(job).c_str(), r.exit_status);
        }
    }

    void clear_progress() {
        if (progress_ && drawn_) std::fputs("\r\033[K", stderr);
        drawn_ = false;
    }

    // At most ten times a second, so thousands of short jobs do not wait for the terminal.
    void draw_progress() {
        if (!progress_) return;
        const int64_t now = now_ns();
        const std::string shown = std::to_string(done_) + " done, " + std::to_string(running_.size()) + " running, " +
                                  std::to_string(failed_) + " failed";
        redraw_at_ = INT64_MAX;
        if (drawn_ && shown == shown_) return;
        if (drawn_ && now - drawn_at_ < 100000000) {
            redraw_at_ = drawn_at_ + 100000000;  // the loop wakes for it
            return;
        }
        drawn_at_ = now;
        shown_ = shown;
        std::fprintf(stderr, "\rsysrun: %s, %.1f s\033[K", shown.c_str(), static_cast<double>(now - started_) / 1e9);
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
            text += "; slowest: " + slowest_ + ", " + took;
        }
        std::fprintf(stderr, "%s\n", text.c_str());
    }

    int exit_status() const {
        if (output_failed_ || read_failed_ || kept_failed_) return kJobsUsageError;
        if (failed_ == 0) return 0;
        if (request_.halt_on_error) return first_failed_status_;
        return counted_status(failed_);
    }

    const JobsRequest& request_;
    const RunRequest& each_;
    JobLog& joblog_;
    JobReader& reader_;
    SYS_spawn_options options_;
    JobOutput output_;
    std::vector<std::unique_ptr<Running>> running_;
    JobLine pending_;
    bool have_pending_ = false;
    bool input_done_ = false;
    bool read_failed_ = false;
    bool waiting_for_fds_ = false;  // a start found no descriptor: tried again once a job ends
    size_t max_running_ = 1;
    int stop_fd_ = -1;
    const bool progress_;
    bool drawn_ = false;
    int64_t drawn_at_ = 0;
    int64_t redraw_at_ = INT64_MAX;
    std::string shown_;
    bool stopping_ = false;
    bool output_failed_ = false;
    bool kept_failed_ = false;
    bool reader_gone_ = false;
    size_t stops_seen_ = 0;
    int64_t started_ = 0;
    size_t n_ = 0;  // jobs read so far
    size_t done_ = 0, failed_ = 0, timed_out_ = 0, stopped_ = 0, not_started_ = 0;
    int first_failed_status_ = 0;
    int64_t slowest_ns_ = 0;
    std::string slowest_;
};

}  // namespace

int run_jobs(const JobsRequest& request, const RunRequest& each) {
    JobReader reader;
    if (reader.open(request.file, request.null_words) != 0) return kJobsUsageError;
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
        Batch batch(request, reader, each, joblog);
        status = batch.run(max_running, *stop.fd());
        sig = stop_signal != 0 ? stop_signal : batch.reader_gone() ? SIGPIPE : 0;
    }  // sysrun's own signal actions back before it ends by the signal
    if (sig != 0) {
        die_by(sig);
        return kSignalBase + sig;
    }
    return status < 0 ? kJobsUsageError : status;
}

}  // namespace sysrun
