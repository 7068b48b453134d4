// SPDX-License-Identifier: MIT
// An sshd of the test's own on loopback addresses, and an ssh client config that
// reaches it under several host names, for tests of launches on other hosts.
#ifndef SYSSPAWN_TEST_LOOPBACK_SSHD_H
#define SYSSPAWN_TEST_LOOPBACK_SSHD_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace testing_support {

// Starts `/usr/sbin/sshd -D` on 127.0.0.1 (127.0.0.2 ... with more addresses), a
// free port, key login only, with host and user keys made in a scratch folder;
// stops it by its pid in the destructor. The account logs in with `login_shell`
// and the scratch folder as HOME (a shim preloaded into sshd says so), so the
// tests neither depend on the account's profile nor need a usable shell in
// /etc/passwd (the unprivileged user's is nologin). Throws std::runtime_error,
// with sshd's log, where it cannot start.
class LoopbackSshd {
public:
    struct Settings {
        int addresses = 1;                    // listens on 127.0.0.1 .. 127.0.0.N (N at most 200)
        int names = 4;                        // host-1 .. host-N, spread over the addresses in turn
        std::string login_shell = "/bin/sh";  // the remote account's shell; "" keeps /etc/passwd's
        bool ipv6 = false;                    // also listens on ::1, which the client config reaches as ::1
    };

    // Names the client config also knows, each failing in the remote shell itself (exit 255).
    static constexpr const char* down_host = "down-host";          // a port nobody listens on: refused
    static constexpr const char* bad_key_host = "bad-key-host";    // offers a key the server does not accept
    static constexpr const char* unknown_key_host = "unknown-key"; // the server's key is not in known_hosts

    // Why no sshd can be started here (the programs missing, no account name), or "".
    static std::string missing();
    // Why nothing can listen on ::1 here, or "".
    static std::string ipv6_missing();

    LoopbackSshd() : LoopbackSshd(Settings()) {}
    explicit LoopbackSshd(const Settings& settings);
    ~LoopbackSshd();
    LoopbackSshd(const LoopbackSshd&) = delete;
    LoopbackSshd& operator=(const LoopbackSshd&) = delete;

    // Remote shell and copy command texts for ZELK_REMOTE_SHELL and ZELK_REMOTE_COPY.
    std::string remote_shell() const { return "/usr/bin/ssh -F " + client_config_; }
    std::string remote_copy() const { return "/usr/bin/scp -F " + client_config_; }
    const std::string& client_config() const { return client_config_; }
    const std::vector<std::string>& hosts() const { return hosts_; }
    const std::string& home() const { return dir_->path(); }  // the remote HOME, and the scratch folder
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string log() const;
    // The sshd processes serving connections now (the listener's children).
    std::vector<pid_t> connections() const;
    // Waits up to timeout_ms until no connection is served: the server's side of a
    // connection ends a moment after the client has its exit status. False if one stays.
    bool connections_end(int timeout_ms) const;

private:
    void write_configs(const Settings& settings, const std::string& user, int down_port);
    void start(const Settings& settings);

    std::unique_ptr<ScratchDir> dir_;
    std::string client_config_;
    std::vector<std::string> hosts_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Whether `pid` still runs: a zombie does not, since a process orphaned on the remote
// side is reaped by init, which here may take a second.
bool process_runs(pid_t pid);

// Points ZELK_REMOTE_SHELL and ZELK_REMOTE_COPY at the fixture while alive.
class ScopedRemoteCommands {
public:
    explicit ScopedRemoteCommands(const LoopbackSshd& sshd)
        : shell_("ZELK_REMOTE_SHELL", sshd.remote_shell()), copy_("ZELK_REMOTE_COPY", sshd.remote_copy()) {}

private:
    ScopedEnv shell_;
    ScopedEnv copy_;
};

}  // namespace testing_support

// Skips the test with the reason where the machine has no sshd to start.
#define SYSSPAWN_SKIP_WITHOUT_SSHD()                                                         \
    do {                                                                                     \
        std::string sysspawn_sshd_missing = testing_support::LoopbackSshd::missing();        \
        if (!sysspawn_sshd_missing.empty()) GTEST_SKIP() << sysspawn_sshd_missing;           \
    } while (0)

#endif
