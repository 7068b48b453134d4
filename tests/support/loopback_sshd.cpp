// SPDX-License-Identifier: MIT
#include "support/loopback_sshd.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#ifndef SYSSPAWN_SSHD_SHIM
#error "SYSSPAWN_SSHD_SHIM names the shim preloaded into sshd"
#endif

// Runs a private sshd as a child process and writes the key, server and client files that let ssh
// reach it. The constructor checks the machine, makes the keys and known_hosts in the scratch
// folder, then hands over to start(), which picks a port, writes both configs, spawns sshd and
// polls until it accepts connections. The port and the listener's pid are the state the later
// calls work on: a pid of -1 means there is nothing to query or stop. Connections are found by
// reading /proc for children of that pid, and the destructor ends those before the listener.
extern char** environ;

namespace testing_support {
namespace {

const char* const sshd_path = "/usr/sbin/sshd";  // sshd refuses to re-execute itself from a relative name
const char* const keygen_path = "/usr/bin/ssh-keygen";

std::string address(int i) { return "127.0.0." + std::to_string(i + 1); }

void sleep_ms(int ms) {
    // 1500 ms becomes 1 s and 500000000 ns. An interrupted nanosleep writes the time left back
    // into ts, so the retry sleeps only the rest.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

// Monotonic, so setting the system clock during a wait neither shortens nor stretches a deadline.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Starts argv with stdin from /dev/null and stdout and stderr appended to `log`.
pid_t start_logged(const std::vector<std::string>& argv, const std::string& log, char* const* envp) {
    // The pointers go into argv's own strings, which outlive the spawn call; the null ends the
    // list.
    std::vector<char*> words;
    for (const std::string& w : argv) words.push_back(const_cast<char*>(w.c_str()));
    words.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Append mode puts each write at the file's current end, so several processes can share one
    // log without overwriting each other's lines. The dup2 below has to follow, since it copies
    // this descriptor to stderr.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, hence strerror(err) and not errno.
    int err = posix_spawn(&pid, words[0], &fa, nullptr, words.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) throw std::runtime_error("loopback sshd: cannot start " + argv[0] + ": " + std::strerror(err));
    return pid;
}

// Returns the raw wait status, to be taken apart with WIFEXITED and its kin. Blocks without a time
// limit, so callers use it for a child that ends by itself or has been killed.
int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Waits for ssh-keygen to end, so both `file` and `file`.pub exist on return; the constructor
// reads the .pub files straight afterwards.
void keygen(const std::string& file, const std::string& log) {
    int status = wait_status(start_logged({keygen_path, "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", file}, log, environ));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("loopback sshd: ssh-keygen failed for " + file + ":\n" + read_file(log));
}

// A socket bound to `port` (0: any) on 127.0.0.1 or ::1, or -1 with errno.
int bound_socket(bool v6, int port) {
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sockaddr_in6 sa6{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa6.sin6_family = AF_INET6;
    sa6.sin6_addr = in6addr_loopback;
    sa6.sin6_port = htons(static_cast<uint16_t>(port));
    int rc = v6 ? bind(fd, reinterpret_cast<sockaddr*>(&sa6), sizeof sa6) : bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// A port on 127.0.0.1 (and ::1 with `v6`) that nothing listens on at this moment.
int free_port(bool v6 = false) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        int fd = bound_socket(false, 0);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int port = fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 ? ntohs(sa.sin_port) : -1;
        if (fd >= 0) close(fd);
        if (port < 0) break;
        int fd6 = v6 ? bound_socket(true, port) : -1;
        if (fd6 >= 0) close(fd6);
        if (!v6 || fd6 >= 0) return port;
    }
    throw std::runtime_error(std::string("loopback sshd: no free port: ") + std::strerror(errno));
}

bool accepts(const std::string& addr, int port) {
    const bool v6 = addr.find(':') != std::string::npos;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sockaddr_in6 sa6{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = sa.sin_port;
    bool ok = v6 ? inet_pton(AF_INET6, addr.c_str(), &sa6.sin6_addr) == 1 &&
                       connect(fd, reinterpret_cast<sockaddr*>(&sa6), sizeof sa6) == 0
                 : inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) == 1 &&
                       connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// Empty when the uid has no passwd entry, which missing() turns into a reason not to start.
std::string user_name() {
    passwd* pw = getpwuid(getuid());
    return pw && pw->pw_name ? pw->pw_name : "";
}

// The pids whose parent is `parent`: the sshd processes serving connections.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // The whole name has to be a positive number, which drops entries such as "self" or
        // "meminfo".
        if (pid <= 0 || *end) continue;
        std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        // The command name in parentheses may itself hold a ")", so fields are counted from the
        // last one: in "42 (a) b) S 7" the state is S and the parent 7.
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            out.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return out;
}

}  // namespace

// The state letter stands two characters after the last ")": in "12 (sh) Z 1" that is index 6 + 2,
// a zombie. Text without that letter, as for a pid that is gone, counts as not running.
bool process_runs(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] != 'Z' &&
           stat[close_paren + 2] != 'X';
}

std::string LoopbackSshd::missing() {
    const struct {
        const char* path;
        const char* package;
    } programs[] = {{sshd_path, "openssh-server"}, {"/usr/bin/ssh", "openssh-client"},
                    {"/usr/bin/scp", "openssh-client"}, {keygen_path, "openssh-client"}};
    for (const auto& p : programs)
        if (access(p.path, X_OK) != 0) return std::string("no ") + p.path + " (install " + p.package + ")";
    if (user_name().empty()) return "uid " + std::to_string(getuid()) + " has no account name for sshd to log in";
    if (scratch_root().find_first_of(" \t\n\"") != std::string::npos)
        return "the scratch folder " + scratch_root() + " holds a blank or a quote, which a remote shell text cannot";
    return "";
}

std::string LoopbackSshd::ipv6_missing() {
    int fd = bound_socket(true, 0);
    if (fd < 0) return std::string("cannot bind a socket to ::1 (no IPv6 loopback here): ") + std::strerror(errno);
    close(fd);
    return "";
}

LoopbackSshd::LoopbackSshd(const Settings& settings) : dir_(std::make_unique<ScratchDir>()) {
    if (std::string why = missing(); !why.empty()) throw std::runtime_error("loopback sshd: " + why);
    // write_configs takes host numbers modulo the address count, so zero addresses would divide by
    // zero.
    if (settings.addresses < 1 || settings.addresses > 200 || settings.names < 1)
        throw std::invalid_argument("loopback sshd: 1 to 200 addresses and at least one name");
    // Privilege separation as root chroots into this folder, which the package's init script makes.
    if (geteuid() == 0 && mkdir("/run/sshd", 0755) != 0 && errno != EEXIST)
        throw std::runtime_error(std::string("loopback sshd: cannot make /run/sshd: ") + std::strerror(errno));
    std::string log = dir_->file("setup.log");
    keygen(dir_->file("host_key"), log);
    keygen(dir_->file("user_key"), log);
    keygen(dir_->file("stranger_key"), log);
    // Only user_key is authorised; stranger_key is left out so that bad_key_host is refused.
    write_file(dir_->file("authorized_keys"), read_file(dir_->file("user_key.pub")));
    // The entry is filed under the client config's HostKeyAlias, so one line serves whatever
    // address and port a name leads to.
    write_file(dir_->file("known_hosts"), "loopback-sshd " + read_file(dir_->file("host_key.pub")));
    for (int i = 0; i < settings.names; ++i) hosts_.push_back("host-" + std::to_string(i + 1));
    start(settings);
}

void LoopbackSshd::write_configs(const Settings& settings, const std::string& user, int down_port) {
    std::string server =
        "HostKey " + dir_->file("host_key") + "\n" +
        "AuthorizedKeysFile " + dir_->file("authorized_keys") + "\n"
        "PubkeyAuthentication yes\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
        "UsePAM no\nPermitRootLogin prohibit-password\n"
        "StrictModes no\n"  // the scratch folder's owner and modes are the test's, not a home's
        "PidFile none\nUseDNS no\nPrintMotd no\nPrintLastLog no\nPermitUserRC no\nX11Forwarding no\n"
        "MaxStartups 400\nPerSourceMaxStartups none\nMaxSessions 64\nLoginGraceTime 30\n"
        "LogLevel VERBOSE\nSubsystem sftp internal-sftp\n";
    for (int i = 0; i < settings.addresses; ++i)
        server += "ListenAddress " + address(i) + ":" + std::to_string(port_) + "\n";
    if (settings.ipv6) server += "ListenAddress [::1]:" + std::to_string(port_) + "\n";
    write_file(dir_->file("sshd_config"), server, 0600);

    // First match wins in ssh_config: the named hosts, then what every name shares.
    std::string client;
    for (size_t i = 0; i < hosts_.size(); ++i)
        client += "Host " + hosts_[i] + "\n  HostName " + address(int(i) % settings.addresses) + "\n";
    if (settings.ipv6) client += "Host ::1\n  HostName ::1\n";
    client += std::string("Host ") + down_host + "\n  HostName 127.0.0.1\n  Port " + std::to_string(down_port) + "\n";
    client += std::string("Host ") + bad_key_host + "\n  IdentityFile " + dir_->file("stranger_key") + "\n";
    client += std::string("Host ") + unknown_key_host + "\n  HostKeyAlias unknown-loopback-sshd\n";
    // IdentityFile adds to a list: the bad key's name must not get the good key too.
    client += std::string("Host * !") + bad_key_host + "\n  IdentityFile " + dir_->file("user_key") + "\n";
    client += "Host *\n  HostName 127.0.0.1\n  Port " + std::to_string(port_) + "\n  User " + user + "\n" +
              "  IdentitiesOnly yes\n" +
              "  UserKnownHostsFile " + dir_->file("known_hosts") + "\n  GlobalKnownHostsFile /dev/null\n" +
              "  HostKeyAlias loopback-sshd\n  StrictHostKeyChecking yes\n  UpdateHostKeys no\n"
              "  BatchMode yes\n  ControlMaster no\n  ControlPath none\n"
              "  KexAlgorithms curve25519-sha256\n"  // the post-quantum default costs 0.1 s of CPU per connection
              "  ForwardAgent no\n  ForwardX11 no\n  ConnectTimeout 20\n  LogLevel ERROR\n";
    client_config_ = dir_->file("ssh_config");
    write_file(client_config_, client, 0600);
}

void LoopbackSshd::start(const Settings& settings) {
    std::string user = user_name();
    std::string log = dir_->file("sshd.log");
    std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    // LD_PRELOAD splits at blanks: the shim goes by a name in the scratch folder, which has none.
    const std::string shim = dir_->file("account_shim.so");
    if (!settings.login_shell.empty() && access(shim.c_str(), F_OK) != 0 && symlink(SYSSPAWN_SSHD_SHIM, shim.c_str()) != 0)
        throw std::runtime_error("cannot link the sshd shim into " + dir_->path());
    if (!settings.login_shell.empty())
        env.insert(env.end(), {"LD_PRELOAD=" + shim, "SYSSPAWN_SSHD_SHELL=" + settings.login_shell,
                               "SYSSPAWN_SSHD_HOME=" + dir_->path(), "SYSSPAWN_SSHD_USER=" + user});
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Another program may take the port between the probe and sshd's bind: then a new port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port(settings.ipv6);
        write_configs(settings, user, free_port());
        write_file(log, "");
        pid_ = start_logged({sshd_path, "-D", "-f", dir_->file("sshd_config"), "-E", log}, log, envp.data());
        for (int64_t until = now_ms() + 20000; now_ms() < until;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            bool all = true;
            for (int i = 0; i < settings.addresses && all; ++i) all = accepts(address(i), port_);
            if (all && settings.ipv6) all = accepts("::1", port_);
            if (all) return;
            sleep_ms(5);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_status(pid_);
            pid_ = -1;
            break;
        }
        if (read_file(log).find("in use") == std::string::npos) break;
    }
    throw std::runtime_error("loopback sshd: " + std::string(sshd_path) + " did not start; its log:\n" + read_file(log));
}

std::string LoopbackSshd::log() const { return read_file(dir_->file("sshd.log")); }

std::vector<pid_t> LoopbackSshd::connections() const { return pid_ > 0 ? children_of(pid_) : std::vector<pid_t>(); }

// Looks before checking the clock, so a timeout of 0 still gives one real answer.
bool LoopbackSshd::connections_end(int timeout_ms) const {
    for (int64_t until = now_ms() + timeout_ms;; sleep_ms(5)) {
        if (connections().empty()) return true;
        if (now_ms() >= until) return false;
    }
}

LoopbackSshd::~LoopbackSshd() {
    if (pid_ <= 0) return;
    // A connection the test left open would outlive the listener: end it first.
    for (pid_t child : children_of(pid_)) kill(child, SIGTERM);
    kill(pid_, SIGTERM);
    int status = 0;
    // Any nonzero result ends the wait: the pid once reaped, or -1 when there is no such child to
    // wait for. After 5 seconds SIGKILL, which cannot be caught, makes the final blocking wait
    // finite.
    for (int64_t until = now_ms() + 5000; now_ms() < until; sleep_ms(5))
        if (waitpid(pid_, &status, WNOHANG) != 0) return;
    kill(pid_, SIGKILL);
    wait_status(pid_);
}

}  // namespace testing_support
