// SPDX-License-Identifier: MIT
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "remote_launch.h"
#include "remote_words.h"
#include "report.h"
#include "spawn_common.h"

namespace sysspawn_detail {

// The launches this thread prepared and has not yet destroyed: their local options tell them apart.
thread_local RemoteLaunch* g_launches = nullptr;

namespace {

// Runs under the remote /bin/sh as: GRACE_MS DIR INPUT ERR PROGRAM ARG..., its stdin
// the connection's one input channel: the marker line first, then with INPUT 1
// the job's input in frames ("N\n" and N bytes, "0\n" last). sshd makes the
// command a session of its own, so $$ leads a group of this shell, the watcher
// and the program. The watcher decodes the frames into the program's stdin and
// then reads the channel on: its end of file is the connection's end (the
// local side holds it open until the job ends), so it ends the group as a local
// deadline does, however the connection was made. The program runs in the
// foreground of the pipeline's right side, which ends what is left of the group
// once it ended (found through /proc: $$ and that side excepted) and writes the
// status line last, on the wrapper's stderr kept at fd 3, which the program
// does not inherit. The marker is in no command line or environment. ERR 1
// puts the program's stderr on its stdout, the one channel whose order is exact.
// The program's stderr waits at fd 5: the shells' own stderr is /dev/null, so a
// note of theirs (a side of the pipeline ended by the group's SIGTERM reads
// "Terminated") never reaches the caller, as no shell stands there locally.
constexpr char kWrapper[] =
    "IFS= read -r m || exit 1\n"
    "k=$1 d=$2 i=$3 j=$4\n"
    "shift 4\n"
    "[ \"$PPID\" = 1 ] && exit 1\n"
    "case $d in d*) CDPATH= cd -- \"${d#d}\" || { printf \"%s 1\\n\" \"$m\" >&2; exit 1; };; esac\n"
    "g=$$ r=\n"
    "exec 4<&0 3>&2 5>&2 2>/dev/null\n"
    "trap : TERM\n"
    "z() { command -p sleep 0.1 2>/dev/null || command -p sleep 1 2>/dev/null; }\n"
    "o() {\n"
    "p=\n"
    "for f in /proc/[0-9]*/stat; do\n"
    "IFS= read -r l 2>/dev/null <\"$f\" || continue\n"
    "set -- ${l##*) }\n"
    "f=${f#/proc/} f=${f%/stat}\n"
    "[ \"$3\" = $g ] && [ \"$1\" != Z ] && [ $f != $$ ] && [ \"$f\" != \"$r\" ] && p=\"$p $f\"\n"
    "done\n"
    "[ -n \"$p\" ]\n"
    "}\n"
    "e() { kill -TERM -$g; kill -CONT -$g; n=$k; while [ $n -gt 0 ] && o; do z; n=$((n-100)); done; }\n"
    "if command -p head -c 0 </dev/null >/dev/null 2>&1; then b() { command -p head -c \"$1\"; }; else b() { command -p dd bs=1 count=\"$1\"; }; fi\n"
    "{ { if [ $i = 1 ]; then while IFS= read -r n && [ \"$n\" -gt 0 ]; do b \"$n\" || break; done; fi\n"
    "exec >/dev/null\n"
    "while read -r n; do :; done\n"
    "trap \"\" TERM; kill -TERM -$g; kill -CONT -$g; n=$k; while [ $n -gt 0 ]; do z; n=$((n-100)); done; kill -KILL -$g\n"
    "} <&4 4<&- 3>&- 5>&- 2>/dev/null & } | {\n"
    "x() { if [ \"$j\" = 1 ]; then \"$@\" 2>&1; else \"$@\"; fi; }\n"
    "if [ $i = 1 ]; then x \"$@\" 2>&5 3>&- 4<&- 5>&-; else x \"$@\" </dev/null 2>&5 3>&- 4<&- 5>&-; fi\n"
    "s=$?\n"
    "IFS=\" \" read -r r l </proc/self/stat\n"
    "trap : TERM\n"
    "e\n"
    "while o; do kill -KILL $p; z; done\n"
    "printf \"%s %d\\n\" \"$m\" $s >&3\n"
    "exit $s\n"
    "}\n"
    "s=$?\n"
    "o && { e; while o; do kill -KILL $p; z; done; }\n"
    "exit $s\n";

// Unguessable by the remote program, so its own output cannot pose as the status.
std::string make_marker() {
    unsigned char bytes[8] = {};
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                       (static_cast<uint64_t>(getpid()) << 44);
        std::memcpy(bytes, &mix, sizeof bytes);
    }
    std::string marker = "sysspawn-remote-status-";
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        marker += hex;
    }
    return marker;
}

std::string_view name_of(const char* entry) {
    const char* eq = std::strchr(entry, '=');
    return eq ? std::string_view(entry, static_cast<size_t>(eq - entry)) : std::string_view(entry);
}

bool listed(const char* const* names, std::string_view name) {
    for (; names && *names; ++names)
        if (name == *names) return true;
    return false;
}

// Every name the remote shell or env must read: a shell name, and NAME=VALUE where a value is due.
int check_env(Reporter& r, const SYS_spawn_options& o) {
    struct List {
        const char* field;
        const char* const* entries;
        bool assignments;
    };
    const List lists[] = {{"env", o.env, true}, {"env_set", o.env_set, true}, {"env_unset", o.env_unset, false}};
    for (const List& list : lists) {
        for (const char* const* e = list.entries; e && *e; ++e) {
            if (is_shell_name(name_of(*e)) && (std::strchr(*e, '=') != nullptr) == list.assignments) continue;
            r.error() << list.field << " entry '" << *e << "' is not "
                      << (list.assignments ? "NAME=VALUE" : "a name") << " with a shell name"
                      << " (letters, digits, '_', no digit first), as a remote shell needs\n";
            return r.failed(EINVAL);
        }
    }
    return 0;
}

// bash keeps a readonly name as it is, says so and goes on: the names are first unset in a
// subshell, and where that fails the index of the first that cannot be goes out as MARKER rN.
void append_readonly_check(std::string& command, const SYS_spawn_options& o, RemoteLaunch& launch) {
    for (const char* const* e = o.env_unset; e && *e; ++e) launch.env_names.emplace_back(*e);
    for (const char* const* e = o.env_set; e && *e; ++e) launch.env_names.emplace_back(name_of(*e));
    if (launch.env_names.empty()) return;
    std::string names;
    for (const std::string& name : launch.env_names) (names += ' ') += name;
    command += "(unset -v" + names + ") 2>/dev/null || { (i=0; for v in" + names +
               "; do (unset -v $v) 2>/dev/null || { printf '%s r%d\\n' " + launch.marker +
               " $i >&2; exit; }; i=$((i+1)); done); exit 1; }; ";
}

// What the remote login shell runs before the wrapper: the environment, then /bin/sh.
void append_environment(std::string& command, const SYS_spawn_options& o, RemoteLaunch& launch) {
    if (o.env) {
        // env -i applies its entries in order, so the last of a name wins, as locally.
        command += "exec env -i";
        for (const char* const* e = o.env; *e; ++e) {
            if (listed(o.env_unset, name_of(*e))) continue;
            command += ' ';
            append_quoted(command, *e);
        }
        for (const char* const* e = o.env_set; e && *e; ++e) {
            command += ' ';
            append_quoted(command, *e);
        }
        command += " /bin/sh -c ";
        return;
    }
    append_readonly_check(command, o, launch);
    if (o.env_unset && *o.env_unset) {
        command += "unset -v";
        for (const char* const* e = o.env_unset; *e; ++e) (command += ' ') += *e;
        command += "; ";
    }
    if (o.env_set && *o.env_set) {
        command += "export";
        for (const char* const* e = o.env_set; *e; ++e) {
            std::string_view name = name_of(*e);
            (command += ' ') += name;
            command += '=';
            append_quoted(command, *e + name.size() + 1);
        }
        command += "; ";
    }
    command += "exec /bin/sh -c ";
}

// A relative name as ./NAME, so `cd --` never reads it as `-` (the previous folder) or asks CDPATH.
std::string remote_workdir(const char* workdir) {
    if (!workdir) return "-";
    return std::string(workdir[0] == '/' ? "d" : "d./") + workdir;
}

// The words and the local options; a heap that cannot hold the words throws.
int build_remote(Reporter& r, const char* host, const char* const* argv, const SYS_spawn_options& o,
                 RemoteLaunch& launch) {
    if (check_host(r, host) != 0) return -1;
    if (!argv || !argv[0]) {
        r.error() << (argv ? "the word list is empty: argv[0] is null\n" : "argv is null\n");
        return r.failed(EINVAL);
    }
    if (o.no_wait) {
        r.error() << "no_wait is not for a remote launch: the remote status arrives only at its end\n";
        return r.failed(EINVAL);
    }
    if (check_env(r, o) != 0) return -1;
    if (o.workdir && !o.workdir[0]) return report_workdir(r, o.workdir, ENOENT);  // as chdir("") fails locally; a remote cd "" stays home
    if (split_command_words(r, "remote shell", SYS_get_rmt_sh_cmd(), launch.words) != 0) return -1;
    // Without it a user's RequestTTY merges stderr into stdout with \r\n.
    if (base_name(launch.words[0]) == "ssh") {
        if (add_connect_timeout(r, shell_host(host).c_str(), launch.words) != 0) return -1;
        launch.words.emplace_back("-T");
    }
    launch.words.push_back(shell_host(host));

    launch.marker = make_marker();
    std::string command;
    launch.caller = r.name();
    append_environment(command, o, launch);
    append_quoted(command, kWrapper);
    command += " sh ";
    command += std::to_string(o.kill_after_ms);
    command += ' ';
    append_quoted(command, remote_workdir(o.workdir));
    const bool fed = o.input || o.stdin_file || o.pipe_in;
    command += fed ? " 1" : " 0";
    // Locally the log, or the merged capture, takes both streams on one descriptor.
    const bool join_err = (o.capture_out && o.merge_err) || (o.logfile && !o.pipe_err && !o.capture_err);
    command += join_err ? " 1" : " 2";
    for (const char* const* w = argv; *w; ++w) {
        command += ' ';
        append_quoted(command, *w);
    }
    if (command.size() > kMaxRemoteCommand) {
        r.error() << "the remote command is " << static_cast<int>(command.size() > 0x7fffffff ? 0x7fffffff : command.size())
                  << " bytes once quoted, more than a remote sh -c takes (" << static_cast<int>(kMaxRemoteCommand)
                  << ")\n";
        return r.failed(E2BIG);
    }
    launch.words.push_back(std::move(command));
    for (const std::string& w : launch.words) launch.argv.push_back(w.c_str());
    launch.argv.push_back(nullptr);

    launch.local = o;
    SYS_spawn_options& l = launch.local;
    // Those mean the remote side; the local remote shell runs where the caller does.
    l.workdir = nullptr;
    l.env = l.env_set = l.env_unset = nullptr;
    // The channel: the marker, then the input's frames; a relay frames stdin_file or pipe_in as they come.
    launch.channel = launch.marker + '\n';
    if (o.input) append_frames(launch.channel, static_cast<const char*>(o.input), o.input_size, true);
    launch.relay_file = o.stdin_file;
    launch.relay_pipe = o.pipe_in ? o.pipe_in[0] : -1;
    l.input = launch.channel.data();
    l.input_size = launch.channel.size();
    l.stdin_file = nullptr;
    l.pipe_in = nullptr;
    l.null_stdin = 0;
    // The local stderr is always the filter's pipe: it takes the status line out as the bytes pass.
    using Sink = StatusFilter::Sink;
    Sink sink = o.capture_err ? Sink::err : o.merge_err ? Sink::out : o.pipe_err ? Sink::fd : o.logfile ? Sink::log : Sink::fd;
    launch.filter = std::make_unique<StatusFilter>(launch.marker, sink, o.pipe_err ? o.pipe_err[1] : 2);
    launch.keep_err = o.capture_err != 0;
    l.capture_err = 1;
    l.merge_err = 0;
    l.pipe_err = nullptr;
    return 0;
}

}  // namespace

void append_frames(std::string& to, const char* data, size_t size, bool last) {
    for (size_t at = 0; at < size; at += kMaxFrame) {
        size_t n = std::min(kMaxFrame, size - at);
        to += std::to_string(n);
        to += '\n';
        to.append(data + at, n);
    }
    if (last) to += "0\n";
}

size_t input_taken(const RemoteLaunch& launch, size_t written) {
    if (launch.relay_file || launch.relay_pipe >= 0) return 0;
    const std::string& c = launch.channel;
    size_t at = c.find('\n');
    if (at == std::string::npos) return 0;
    size_t taken = 0;
    for (++at; at < written && at < c.size();) {
        size_t header = c.find('\n', at);
        if (header == std::string::npos) break;
        size_t n = std::strtoul(c.c_str() + at, nullptr, 10);
        if (n == 0) break;
        at = header + 1;
        taken += std::min(n, written > at ? written - at : 0);
        at += n;
    }
    return taken;
}

RemoteLaunch::~RemoteLaunch() {
    for (RemoteLaunch** at = &g_launches; *at; at = &(*at)->next_) {
        if (*at != this) continue;
        *at = next_;
        break;
    }
}

const RemoteLaunch* remote_launch_of(const SYS_spawn_options* local) {
    for (const RemoteLaunch* l = g_launches; l; l = l->next_)
        if (&l->local == local) return l;
    return nullptr;
}

int prepare_remote(Reporter& r, const char* host, const char* const* argv, const SYS_spawn_options& o,
                   RemoteLaunch& launch) {
    try {
        if (build_remote(r, host, argv, o, launch) != 0) return -1;
        launch.next_ = g_launches;
        g_launches = &launch;
        return 0;
    } catch (const std::bad_alloc&) {  // nothing has started yet
        r.error() << "out of memory building the remote command\n";
        return r.failed(ENOMEM);
    }
}

}  // namespace sysspawn_detail
