// SPDX-License-Identifier: MIT
#include "remote_copy.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "remote_words.h"
#include "spawn_options.h"

namespace sysspawn_detail {
namespace {

// scp's options that take a value, in the word or the next one.
constexpr char kScpValueOptions[] = "cDFiJloPSX";

int check_paths(Reporter& r, const char* local_path, const char* remote_path) {
    if (!local_path || !local_path[0]) {
        r.error() << "the local path is " << (local_path ? "empty" : "null") << "\n";
        return r.failed(EINVAL);
    }
    if (!remote_path) {
        r.error() << "the remote path is null\n";
        return r.failed(EINVAL);
    }
    return 0;
}

}  // namespace

CopyMode copy_mode(const std::vector<std::string>& words) {
    size_t i = 0;
    while (i < words.size() && base_name(words[i]) != "scp") ++i;  // past a prefix such as nice -n 5 or sshpass
    if (i == words.size()) return CopyMode::shell;
    CopyMode mode = CopyMode::sftp;
    for (++i; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--") break;
        if (w.size() < 2 || w[0] != '-') continue;
        for (size_t j = 1; j < w.size(); ++j) {
            if (w[j] == 'O') mode = CopyMode::scp_legacy;
            if (w[j] == 's') mode = CopyMode::sftp;  // the last of -O and -s wins, as in scp
            if (std::strchr(kScpValueOptions, w[j])) {
                if (j + 1 == w.size()) ++i;  // the value is the next word
                break;
            }
        }
    }
    return mode;
}

namespace {

// The remote part of HOST:PATH as the copy command's remote side must read it.
std::string remote_name(CopyMode mode, const char* remote_path, bool to_host) {
    if (!remote_path[0]) return "";  // HOST: alone is the home folder in every mode
    // A leading ~ would be a home folder and a leading - an option of the remote scp: ./ makes both names.
    std::string there = remote_path[0] == '~' || remote_path[0] == '-' ? std::string("./") + remote_path : remote_path;
    if (mode == CopyMode::shell) return shell_quote(there);
    if (mode == CopyMode::scp_legacy) return backslash_escape(there);
    // scp's SFTP mode globs the names it fetches, not the one it writes to.
    return to_host ? there : sftp_escape(there);
}

// The copy command's words, source and target into `words` and `argv`; a heap
// that cannot hold them throws.
int build_copy(Reporter& r, const char* host, const char* local_path, const char* remote_path, bool to_host,
               std::vector<std::string>& words, std::vector<const char*>& argv) {
    if (split_command_words(r, "remote copy", SYS_get_rmt_cp_cmd(), words) != 0) return -1;
    CopyMode mode = copy_mode(words);
    if (mode == CopyMode::scp_legacy && std::strchr(remote_path, '\n')) {
        r.error() << "the remote path holds a newline, which scp -O cannot pass: the remote shell would end the"
                     " name there and scp would refuse the name it receives\n";
        return r.failed(EINVAL);
    }
    std::string remote = copy_host(host) + ":" + remote_name(mode, remote_path, to_host);
    std::string local = local_copy_name(local_path);
    words.push_back(to_host ? local : remote);
    words.push_back(to_host ? remote : local);
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    return 0;
}

}  // namespace

int run_copy(const char* name, const char* host, const char* local_path, const char* remote_path, bool to_host,
             const SYS_spawn_options* options, SYS_spawn_result* result) {
    OptionsCall call(name, options, result);
    if (call.begin() != 0) return -1;
    Reporter& r = call.reporter();
    if (check_host(r, host) != 0 || check_paths(r, local_path, remote_path) != 0) return -1;
    if (std::strchr(host, '/')) {
        r.error() << "host '" << host << "' holds '/': the copy command would read HOST:PATH as a local name\n";
        return r.failed(EINVAL);
    }
    std::vector<std::string> words;
    std::vector<const char*> argv;
    try {
        if (build_copy(r, host, local_path, remote_path, to_host, words, argv) != 0) return -1;
    } catch (const std::bad_alloc&) {  // nothing has started yet
        r.error() << "out of memory building the remote copy command\n";
        return r.failed(ENOMEM);
    }

    SYS_spawn_options o = call.options();
    // A copy command that asks for a password would otherwise read the caller's stdin.
    if (!o.input && !o.stdin_file && !o.pipe_in) o.null_stdin = 1;
    OptionsCall copy(name, &o, result);
    if (copy.begin() != 0) return -1;
    return copy.run_argv(argv.data(), nullptr);
}

}  // namespace sysspawn_detail
