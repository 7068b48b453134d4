// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "batch.h"
#include "remote_launch.h"
#include "spawn_options.h"
#include "struct_size.h"
#include "sysspawn.h"

namespace {

using sysspawn_detail::RemoteLaunch;

// Runs one argv on many hosts by turning each host into a local remote-shell job for SYS_run_jobs.
// Every host is prepared before the batch begins, so one bad host means none is started. As each
// job ends, host_ended rewrites its local result into the remote one and then calls the caller's
// callback; the report is worked out last, from the finished results. The callback reaches the
// prepared launches through a Hosts on the calling function's stack, which outlives the batch.
struct Hosts {
    std::vector<RemoteLaunch> launches;
    SYS_spawn_options options;
    const SYS_run_options* run = nullptr;
};

// The status sysrun gives a failed host; 0 for one that succeeded.
int host_status(const SYS_spawn_result& r) {
    // The order decides: a host without a pid has zero exit fields that must not read as success,
    // and a timed-out host ended by SIGTERM gives 124, not 128 + 15 = 143.
    if (r.pid <= 0) return 127;
    if (r.timed_out) return 124;
    if (r.remote_shell_failed) return 255;
    if (!r.exited) return 128 + r.term_signal;
    return r.exit_status;
}

// Each host's status line is taken out before the caller's callback sees its result.
int host_ended(size_t index, const SYS_spawn_result* result, void* arg) {
    Hosts& hosts = *static_cast<Hosts*>(arg);
    SYS_spawn_result* r = const_cast<SYS_spawn_result*>(result);
    if (r->pid > 0) sysspawn_detail::finish_remote(hosts.launches[index], *r);
    const SYS_run_options* run = hosts.run;
    return run && run->on_end ? run->on_end(index, result, run->arg) : 0;
}

// Room for every host's launch and job; 0, or -1 after the message.
int make_room(sysspawn_detail::Reporter& r, Hosts& state, std::vector<SYS_job_spec>& jobs,
              std::vector<sysspawn_detail::StreamFilter*>& filters, size_t n_hosts) {
    try {
        state.launches.resize(n_hosts);
        jobs.resize(n_hosts);
        filters.resize(n_hosts);
        return 0;
    } catch (const std::bad_alloc&) {  // nothing has started yet
        r.error() << "out of memory for the hosts' launches\n";
        return r.failed(ENOMEM);
    }
}

bool report_ok(const SYS_hosts_report* report) {
    if (!report) return true;
    if (report->size < sizeof(SYS_hosts_report) || report->reserved_12 != 0) return false;
    return sysspawn_detail::newer_bytes_zero(report, sizeof(SYS_hosts_report), report->size);
}

}  // namespace

int SYS_run_on_hosts(const char* const* hosts, size_t n_hosts, const char* const* argv,
                     const SYS_spawn_options* options, const SYS_run_options* run, SYS_spawn_result* results,
                     SYS_hosts_report* report) {
    SYS_spawn_result checked;  // the options' checks need a result to capture into
    sysspawn_detail::OptionsCall check("SYS_run_on_hosts", options, &checked);
    if (check.begin() != 0) return -1;
    sysspawn_detail::Reporter& r = check.reporter();
    if ((n_hosts > 0 && (!hosts || !results)) || !report_ok(report) ||
        (run && !sysspawn_detail::run_options_ok(run))) {
        r.error() << "a null host list or results, or a bad report or run size\n";
        return r.failed(EINVAL);
    }
    for (size_t i = 0; i < n_hosts; ++i) {
        if (sysspawn_detail::nth_result(results, i)->size < SYS_SPAWN_RESULT_SIZE_1_4) {
            r.error() << "results[" << static_cast<int>(i) << "].size is smaller than this version's struct\n";
            return r.failed(EINVAL);
        }
    }
    Hosts state;
    state.options = check.options();
    state.run = run;
    std::vector<SYS_job_spec> jobs;
    std::vector<sysspawn_detail::StreamFilter*> filters;
    if (make_room(r, state, jobs, filters, n_hosts) != 0) return -1;
    for (size_t i = 0; i < n_hosts; ++i)
        if (sysspawn_detail::prepare_remote(r, hosts[i], argv, state.options, state.launches[i]) != 0) return -1;

    for (size_t i = 0; i < n_hosts; ++i) {
        jobs[i].argv = state.launches[i].argv.data();
        jobs[i].options = &state.launches[i].local;
        filters[i] = state.launches[i].filter.get();
    }
    SYS_run_options settings;
    if (run) std::memcpy(&settings, run, sizeof settings);
    settings.size = sizeof settings;
    settings.on_end = host_ended;
    settings.arg = &state;
    if (n_hosts > 0) {  // SYS_run_jobs's loop, with each host's stderr filter
        sysspawn_detail::Batch batch(jobs.data(), n_hosts, settings, results);
        batch.filter_err(filters.data());
        if (batch.init(r) != 0) return -1;
        batch.run();
    }

    if (report) {
        report->worst_status = 0;
        report->failed_count = 0;
        for (size_t i = 0; i < n_hosts; ++i) {
            int status = host_status(*sysspawn_detail::nth_result(results, i));
            if (status == 0) continue;
            if (status > report->worst_status) report->worst_status = status;
            if (report->failed) report->failed[report->failed_count] = i;
            ++report->failed_count;
        }
    }
    return 0;
}
