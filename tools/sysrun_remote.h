// SPDX-License-Identifier: MIT
// sysrun on other hosts: one host (--host), many (--hosts, --hosts-file)
// through SYS_run_on_hosts, and copies (--copy-to, --copy-from).
#ifndef SYSRUN_REMOTE_H
#define SYSRUN_REMOTE_H

#include <stddef.h>

#include <string>
#include <vector>

#include "sysrun_run.h"

namespace sysrun {

struct RemoteRequest {
    const char* host = nullptr;        // --host H
    const char* host_list = nullptr;   // --hosts H1,H2,...
    const char* hosts_file = nullptr;  // --hosts-file FILE ("-": standard input)
    const char* copy_to = nullptr;     // --copy-to HOST:PATH
    const char* copy_from = nullptr;   // --copy-from HOST:PATH
    bool grouped = false;              // --group: a heading per host instead of a tag per line
    bool keep_order = false;
    bool halt_on_error = false;
    bool pass_stdin = false;  // --stdin: one host reads sysrun's standard input
    size_t max_running = 32;  // hosts at once
};

// The command of `each` (its text, split here, or its words) on the named
// host or hosts. One host: its output as it comes and sysrun's exit status
// as for one program (255: the remote shell failed). Many: each host's output
// once it ended, a line per failed host, and the exit status of --jobs.
int run_remote(const RemoteRequest& remote, const RunRequest& each);

// HOST:PATH of --copy-to and --copy-from into `host` and `path`: [ADDR]:PATH
// (or USER@[ADDR]:PATH) keeps the brackets, else the first ':' splits. 0, or
// -1 with `why` set: no ':' or no host, or an unbracketed host that may be the
// start of an IPv6 address (empty or hex digits only) before a path holding ':'.
int split_host_path(const std::string& target, std::string& host, std::string& path, std::string& why);

// --copy-to or --copy-from with the local `file`: the copy command's status.
int copy_remote(const RemoteRequest& remote, const RunRequest& each, const char* file);

// The host names of --hosts or --hosts-file: one per comma or line, blanks
// around them and lines starting with '#' skipped. 0, or -1 after a message.
int read_hosts(const RemoteRequest& remote, std::vector<std::string>& hosts);

}  // namespace sysrun

#endif
