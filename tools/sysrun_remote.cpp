// SPDX-License-Identifier: MIT
#include "sysrun_remote.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sysrun_jobs.h"
#include "sysrun_remote_output.h"
#include "sysrun_status.h"
#include "sysrun_stop.h"
#include "sysspawn.h"

namespace sysrun {
namespace {

// Runs one command on remote hosts through SYS_run_on_hosts, or copies a file to or from one host,
// and turns the outcome into sysrun's exit status. run_remote gathers the host names and the words
// of the command and hands them to a Hosts object. A single host goes through one_host with its
// output uncaptured; for several, on_end passes each host's captured streams to HostOutput.
// StopSignals exists before the batch starts and is gone before die_by ends sysrun by a caught
// signal.
constexpr int kRemoteShellFailed = 255;
constexpr size_t kCaptureLimit = 64u << 20;  // per host and stream; past it the middle is cut

// The options only borrow: paths and env lists still point into EACH, which must outlive them.
// kEmpty is static so that its address stays good after the return.
SYS_spawn_options options_for(const RunRequest& each) {
    SYS_spawn_options o;
    static const char* const kEmpty[] = {nullptr};
    o.logfile = each.logfile;
    o.workdir = each.workdir;  // on the remote host, as env and unset
    o.close_other_fds = each.close_fds;
    o.env = each.clear_env ? kEmpty : nullptr;
    o.env_unset = each.env_unset.empty() ? nullptr : each.env_unset.data();
    o.env_set = each.env_set.empty() ? nullptr : each.env_set.data();
    o.new_process_group = 1;  // a stop or a deadline ends the remote shell's helpers too
    o.timeout_ms = each.timeout_ms;
    o.kill_after_ms = each.timeout_ms > 0 ? each.kill_after_ms : 0;
    o.quiet = 1;  // the message goes out with the host in front
    return o;
}

// The status a host's command gets, as sysrun gives one program's.
int host_status(const SYS_spawn_result& r) {
    // The deadline is asked about first, so a host that timed out gets own_status's answer even if
    // its remote shell failed as well.
    if (r.pid > 0 && !r.timed_out && r.remote_shell_failed) return kRemoteShellFailed;
    return own_status(r);
}

std::string one_line(const char* message) {
    std::string m = message;
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return m;
}

// One line on stderr for a host that did not succeed; nothing for one that did.
void report(const std::string& host, const SYS_spawn_result& r) {
    if (r.pid <= 0) {
        std::fprintf(stderr, "sysrun: %s: %s\n", host.c_str(),
                     r.error == ECANCELED ? "not started (stopped)" : one_line(r.message).c_str());
    } else if (r.timed_out) {
        std::fprintf(stderr, "sysrun: %s: timed out\n", host.c_str());
    } else if (r.remote_shell_failed) {
        std::fprintf(stderr, "sysrun: %s: the remote shell failed (%s %d): no status from the remote side\n",
                     host.c_str(), r.exited ? "exit status" : "signal", r.exited ? r.exit_status : r.term_signal);
    } else if (r.exit_status != 0) {
        std::fprintf(stderr, "sysrun: %s: exited with status %d\n", host.c_str(), r.exit_status);
    }
}

// The words of TEXT as the library splits it locally; they are then quoted one by one.
int split_text(const char* text, std::vector<std::string>& words) {
    // Frees the substituted text on each way out; the words are copied into strings, so the caller
    // does not depend on it.
    std::unique_ptr<char, decltype(&std::free)> subs(SYS_cmd_line_subs(text), &std::free);
    if (!subs) {
        std::fprintf(stderr, "sysrun: unclosed SUB[ reference, or the text grows past the limits\n");
        return -1;
    }
    char* args[301];
    if (SYS_build_spawn_args(subs.get(), args) != 0) return -1;
    for (char** a = args; *a; ++a) words.push_back(*a);
    if (words.empty()) {
        std::fprintf(stderr, "sysrun: the TEXT holds no program name\n");
        return -1;
    }
    return 0;
}

class Hosts {
public:
    Hosts(const RemoteRequest& remote, const std::vector<std::string>& hosts)
        : remote_(remote), hosts_(hosts), output_(hosts, remote.grouped, remote.keep_order), seen_(hosts.size()) {}
    ~Hosts() {
        for (SYS_spawn_result& r : results_) SYS_spawn_result_release(&r);
    }
    Hosts(const Hosts&) = delete;
    Hosts& operator=(const Hosts&) = delete;

    // SYS_run_on_hosts' result: 0 after the batch ran, -1 after a message.
    int run(const char* const* argv, const SYS_spawn_options& options, const int* stop_fd) {
        results_.resize(hosts_.size());
        std::vector<const char*> names;
        for (const std::string& h : hosts_) names.push_back(h.c_str());
        SYS_run_options run;
        run.max_running = remote_.max_running;
        run.fail_fast = remote_.halt_on_error;
        run.on_end = &Hosts::on_end;
        run.arg = this;
        run.stop_fd = stop_fd;
        failed_.resize(hosts_.size());
        SYS_hosts_report rep;
        rep.failed = failed_.data();
        kill_on_second_stop(results_.data(), results_.size());
        int rc = SYS_run_on_hosts(names.data(), names.size(), argv, &options, &run, results_.data(), &rep);
        if (rc != 0) {
            std::fprintf(stderr, "sysrun: cannot run on the hosts: %s\n",
                         errno == E2BIG ? "the quoted command is longer than a remote sh -c takes (128 KiB)"
                                        : std::strerror(errno));
            return -1;
        }
        failed_.resize(rep.failed_count);
        for (size_t i = 0; i < hosts_.size(); ++i)
            if (!seen_[i] && output_.skipped(i) != 0 && !output_failed_) {
                output_failed_ = true;
                reader_gone_ = errno == EPIPE;
            }
        return 0;
    }

    const SYS_spawn_result& result(size_t i) const { return results_[i]; }
    bool reader_gone() const { return reader_gone_; }

    // After the output: a line per failed host in the hosts' order, then the count.
    int summary_and_status() {
        size_t timed_out = 0, not_started = 0;
        // A failed host without a pid counts as not started, and timed_out is read only where
        // there is a pid. Both counts are part of the failed total.
        for (size_t i : failed_) {
            report(hosts_[i], results_[i]);
            timed_out += results_[i].pid > 0 && results_[i].timed_out;
            not_started += results_[i].pid <= 0;
        }
        std::fprintf(stderr, "sysrun: %zu host%s, %zu failed, %zu timed out, %zu not started\n", hosts_.size(),
                     hosts_.size() == 1 ? "" : "s", failed_.size(), timed_out, not_started);
        // Lost output outranks the hosts' results: the status is 255 even if every command
        // succeeded.
        if (output_failed_) return kJobsUsageError;
        if (failed_.empty()) return 0;
        if (remote_.halt_on_error) return first_failed_status_;
        return counted_status(failed_.size());
    }

private:
    static int on_end(size_t index, const SYS_spawn_result* r, void* arg) {
        Hosts& self = *static_cast<Hosts*>(arg);
        self.seen_[index] = true;
        int status = host_status(*r);
        if (status != 0 && !self.any_failed_ && !(r->pid <= 0 && r->error == ECANCELED)) {
            self.any_failed_ = true;
            self.first_failed_status_ = status;
        }
        if (self.output_.ended(index, *r) != 0 && !self.output_failed_) {
            self.output_failed_ = true;
            self.reader_gone_ = errno == EPIPE;  // said by the output already; sysrun ends by SIGPIPE
        }
        return self.output_failed_ ? 1 : 0;
    }

    const RemoteRequest& remote_;
    const std::vector<std::string>& hosts_;
    HostOutput output_;
    std::vector<SYS_spawn_result> results_;
    std::vector<size_t> failed_;
    std::vector<bool> seen_;
    bool any_failed_ = false;
    bool output_failed_ = false;
    bool reader_gone_ = false;  // sysrun's stdout had no reader left (EPIPE)
    int first_failed_status_ = 0;
};

// One host: output as it comes, sysrun's status that of the remote program.
int one_host(const RemoteRequest& remote, const char* const* argv, SYS_spawn_options options, const int* stop_fd) {
    std::vector<std::string> host = {remote.host};
    if (remote.pass_stdin) options.stdin_file = "/dev/stdin";
    Hosts run(remote, host);
    if (run.run(argv, options, stop_fd) != 0) return kLaunchFailed;
    const SYS_spawn_result& r = run.result(0);
    // summary_and_status is not called for one host, so a failed launch or a timeout gets its line
    // here. A plain nonzero exit gets none, as sysrun's own status tells it.
    if (r.pid <= 0 && r.error != ECANCELED) {
        std::fprintf(stderr, "sysrun: %s: %s\n", remote.host, one_line(r.message).c_str());
        return kLaunchFailed;
    }
    if (r.pid > 0 && (r.timed_out || r.remote_shell_failed)) report(remote.host, r);
    return host_status(r);
}

}  // namespace

int run_remote(const RemoteRequest& remote, const RunRequest& each) {
    std::vector<std::string> hosts;
    if (!remote.host && read_hosts(remote, hosts) != 0) return kJobsUsageError;
    std::vector<std::string> words;
    std::vector<const char*> argv;
    if (each.text) {
        if (split_text(each.text, words) != 0) return remote.host ? kLaunchFailed : kJobsUsageError;
        for (const std::string& w : words) argv.push_back(w.c_str());
        argv.push_back(nullptr);
    }
    const char* const* command = each.text ? argv.data() : each.words;
    SYS_spawn_options options = options_for(each);
    if (!remote.host) {
        options.capture_out = 1;
        options.capture_err = 1;
        options.capture_limit = kCaptureLimit;
    }
    int status, sig;
    bool pipe_gone = false;
    {
        StopSignals stop;
        if (!stop.ready()) {
            std::fprintf(stderr, "sysrun: cannot make the pipe that stops the hosts: %s\n", std::strerror(errno));
            return kJobsUsageError;
        }
        if (remote.host) {
            status = one_host(remote, command, options, stop.fd());
        } else {
            Hosts run(remote, hosts);
            status = run.run(command, options, stop.fd()) != 0 ? kJobsUsageError : run.summary_and_status();
            if (run.reader_gone()) pipe_gone = true;
        }
        sig = stop_signal != 0 ? stop_signal : pipe_gone ? SIGPIPE : 0;
    }  // sysrun's own signal actions back before it ends by the signal
    if (sig != 0) {
        die_by(sig);
        return kSignalBase + sig;
    }
    return status;
}

int split_host_path(const std::string& target, std::string& host, std::string& path, std::string& why) {
    const size_t colon = target.find(':'), open = target.find('[');
    if (open != target.npos && open < colon) {
        size_t close = target.find(']', open);
        if (close == target.npos || close + 1 >= target.size() || target[close + 1] != ':') {
            why = "needs ':' after the ']' of [HOST]:PATH, not '" + target + "'";
            return -1;
        }
        host = target.substr(0, close + 1);
        path = target.substr(close + 2);
        return 0;
    }
    if (colon != target.npos) {
        host = target.substr(0, colon);
        path = target.substr(colon + 1);
        const size_t at = host.rfind('@');
        const std::string address = at == host.npos ? host : host.substr(at + 1);
        if (address.find_first_not_of("0123456789abcdefABCDEF") == address.npos && path.find(':') != path.npos) {
            why = "'" + target + "' is ambiguous: an IPv6 address (or a host named by hex digits only) goes in brackets, as [::1]:PATH";
            return -1;
        }
    }
    if (colon == target.npos || colon == 0) {
        why = "needs HOST:PATH, not '" + target + "'";
        return -1;
    }
    return 0;
}

int copy_remote(const RemoteRequest& remote, const RunRequest& each, const char* file) {
    const bool to = remote.copy_to != nullptr;
    std::string host, path, why;
    if (split_host_path(to ? remote.copy_to : remote.copy_from, host, path, why) != 0) return kLaunchFailed;
    SYS_spawn_options options;
    options.logfile = each.logfile;
    options.timeout_ms = each.timeout_ms;
    options.kill_after_ms = each.timeout_ms > 0 ? each.kill_after_ms : 0;
    options.new_process_group = each.timeout_ms > 0;
    options.quiet = 1;
    SYS_spawn_result r;
    int rc = to ? SYS_copy_to_host(host.c_str(), file, path.c_str(), &options, &r)
                : SYS_copy_from_host(host.c_str(), path.c_str(), file, &options, &r);
    if (rc != 0) {
        std::fprintf(stderr, "sysrun: %s: %s\n", host.c_str(), one_line(r.message).c_str());
        return kLaunchFailed;
    }
    if (r.timed_out) {
        std::fprintf(stderr, "sysrun: %s: the copy timed out\n", host.c_str());
        return kTimedOut;
    }
    if (!r.exited) {
        die_by(r.term_signal);
        return kSignalBase + r.term_signal;
    }
    return r.exit_status;
}

}  // namespace sysrun
