// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "remote_launch.h"
#include "report.h"
#include "spawn_options.h"

namespace sysspawn_detail {
namespace {

// Finds the last "MARKER N\n" in buf[0..size), removes it and returns N; -1: none.
int take_status(const std::string& marker, char* buf, size_t& size, size_t& total) {
    if (!buf) return -1;
    const char* found = nullptr;
    for (const char* from = buf; size_t(buf + size - from) >= marker.size();) {
        const char* at = static_cast<const char*>(memmem(from, size_t(buf + size - from), marker.data(), marker.size()));
        if (!at) break;
        found = at;
        from = at + 1;
    }
    if (!found) return -1;
    const char* p = found + marker.size();
    const char* end = buf + size;
    if (p == end || *p++ != ' ') return -1;
    int status = 0;
    const char* digits = p;
    while (p < end && *p >= '0' && *p <= '9' && p - digits < 3) status = status * 10 + (*p++ - '0');
    // The wrapper's sh gives 0 to 255: anything else is a damaged line, not a status.
    if (p == digits || p == end || *p != '\n' || status > 255) return -1;
    size_t cut = size_t(p + 1 - found);
    std::memmove(const_cast<char*>(found), p + 1, size_t(end - (p + 1)));
    size -= cut;
    total = total >= cut ? total - cut : 0;
    buf[size] = '\0';
    return status;
}

void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a reader that left: the bytes were the caller's to lose
        data += n;
        size -= size_t(n);
    }
}

// Where stderr would have gone in a local launch with the same options.
void pass_on(const SYS_spawn_options& o, const char* data, size_t size) {
    if (size == 0) return;
    if (o.pipe_err) {
        write_all(o.pipe_err[1], data, size);
    } else if (o.logfile) {
        int fd = open(o.logfile, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return;
        write_all(fd, data, size);
        close(fd);
    } else {
        write_all(2, data, size);
    }
}

// The program never ran: the result reads as a launch refused before its start.
int refuse_readonly(const RemoteLaunch& launch, const SYS_spawn_options& o, SYS_spawn_result& result,
                    const std::string& name) {
    result.pid = 0;
    result.exited = result.exit_status = result.term_signal = result.core_dumped = 0;
    result.remote_shell_failed = 0;
    if (launch.forward_err) {
        pass_on(o, result.err, result.err_size);
        std::free(result.err);
        result.err = nullptr;
        result.err_size = result.err_total = 0;
        result.err_truncated = 0;
    }
    Reporter r(launch.caller, &result, o.quiet != 0);
    r.error() << "the remote login shell holds '" << name.c_str()
              << "' readonly: env_set or env_unset cannot change it there\n";
    return r.failed(EINVAL);
}

}  // namespace

int finish_remote(const RemoteLaunch& launch, const SYS_spawn_options& o, SYS_spawn_result& result) {
    int saved = errno;
    const std::string readonly =
        launch.marker_in_out ? take_readonly_name(launch.marker, result.out, result.out_size, result.out_total)
                             : take_readonly_name(launch.marker, result.err, result.err_size, result.err_total);
    if (!readonly.empty()) return refuse_readonly(launch, o, result, readonly);
    int status = launch.marker_in_out ? take_status(launch.marker, result.out, result.out_size, result.out_total)
                                      : take_status(launch.marker, result.err, result.err_size, result.err_total);
    if (status >= 0 && !result.timed_out) {
        result.exited = 1;
        result.exit_status = status;
        result.term_signal = 0;
        result.core_dumped = 0;
    }
    result.remote_shell_failed = status < 0 && !result.timed_out;
    if (launch.forward_err) {
        pass_on(o, result.err, result.err_size);
        std::free(result.err);
        result.err = nullptr;
        result.err_size = result.err_total = 0;
        result.err_truncated = 0;
    }
    errno = saved;
    return 0;
}

int run_remote(const char* name, const RemoteLaunch& launch, const SYS_spawn_options& o, SYS_spawn_result* result) {
    SYS_spawn_result own;
    OptionsCall call(name, &launch.local, &own);
    int rc = call.begin();
    if (rc == 0) rc = call.run_argv(launch.argv.data(), nullptr);
    if (rc == 0) rc = finish_remote(launch, o, own);
    int saved = errno;
    if (result) {
        size_t size = result->size;
        std::memcpy(result, &own, sizeof own);
        result->size = size;
    } else {
        SYS_spawn_result_release(&own);
    }
    errno = saved;
    return rc;
}

}  // namespace sysspawn_detail
