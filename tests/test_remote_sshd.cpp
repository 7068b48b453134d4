// SPDX-License-Identifier: MIT
// Remote launches and copies end to end, through ssh to a loopback sshd of the test's own.
// A connection costs a tenth of a second: many words go in one call.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/remote_support.h"
#include "support/loopback_sshd.h"
#include "sysspawn.h"

using testing_support::LoopbackSshd;
using testing_support::ScopedRemoteCommands;
using testing_support::wait_for_pid;

namespace {

// Sends awkward words, environments, deadlines and file names through real ssh and scp, so that
// quoting has to survive a real remote shell. A test first skips itself where sshd cannot be used,
// then builds LoopbackSshd and after it ScopedRemoteCommands, which is given the server and is
// destroyed before it. The launches then go to the server's hosts or to names set up to fail, and
// what came back is read through Result.
const std::string kProbe = SYSSPAWN_PROBE_DIR "/probe";

// One line of `probe hexargs`.
std::string hex_line(const std::string& word) { return testing_support::hex(word) + "\n"; }

// The text helpers copy by size, so bytes after a zero are kept, and they turn a null capture into
// "", since a std::string must not be built from null. Add no fields: a vector of these is passed
// on as an array of SYS_spawn_result.
struct Result : SYS_spawn_result {
    ~Result() { SYS_spawn_result_release(this); }
    std::string out_text() const { return out ? std::string(out, out_size) : ""; }
    std::string err_text() const { return err ? std::string(err, err_size) : ""; }
};

std::vector<std::string> words_to_send() {
    std::vector<std::string> words = {"a b", "\t", "a\nb", "'", "\"", "\\", "$HOME", "$(id)", "`id`", ";", "|",
                                      "&", "*", "~", "", "%s|", "'a b'", "c$HOME", "-n", "!"};
    std::string every;
    for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
    words.push_back(every);
    // The fixed seed gives the same words on each run.
    std::mt19937 gen(22);
    // At most 1500 * 15 = 22,500 bytes before quoting, so one connection can carry them all.
    for (int i = 0; i < 1500; ++i) {
        std::string w;
        // The length, 0 to 15, is drawn once at the loop's start; counting down avoids a new draw
        // at each step.
        for (size_t j = gen() % 16; j > 0; --j) w += static_cast<char>(1 + gen() % 255);
        words.push_back(w);
    }
    return words;
}

bool ends_within(pid_t pid, int ms) {
    // Only the sleeps are counted: 3000 means 300 looks and slightly more than three seconds.
    for (int waited = 0; waited < ms; waited += 10) {
        if (!testing_support::process_runs(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// This process's child named ssh: the local side of the remote launch.
pid_t local_ssh() {
    DIR* proc = opendir("/proc");
    pid_t found = -1;
    // If /proc could not be opened, the condition is null at once and the result stays -1.
    while (dirent* e = proc ? readdir(proc) : nullptr) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t close = stat.rfind(')');
        // The closing parenthesis keeps (sshd) from matching. A process that ended since readdir
        // leaves an empty text and is passed over here.
        if (close == stat.npos || stat.find("(ssh)") == stat.npos) continue;
        long ppid = 0;
        char state;
        // The parent check leaves out ssh processes started by others. If several fit, the last
        // one listed wins.
        if (std::sscanf(stat.c_str() + close + 2, "%c %ld", &state, &ppid) == 2 && ppid == getpid())
            found = static_cast<pid_t>(std::atol(e->d_name));
    }
    if (proc) closedir(proc);
    return found;
}

}  // namespace

TEST(RemoteSshd, EveryWordArrivesOnOneHostAndOnMany) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    LoopbackSshd sshd;
    ScopedRemoteCommands commands(sshd);
    std::vector<std::string> words = words_to_send();
    std::vector<const char*> argv = {kProbe.c_str(), "hexargs"};
    std::string expected;
    // argv borrows from `words`, which must not change until the last launch is done.
    for (const std::string& w : words) argv.push_back(w.c_str()), expected += hex_line(w);
    argv.push_back(nullptr);
    SYS_spawn_options o;
    o.capture_out = 1;
    o.capture_err = 1;
    o.timeout_ms = 30000;
    Result r;
    ASSERT_EQ(SYS_spawn_remote_opts(sshd.hosts()[0].c_str(), argv.data(), &o, &r), 0) << r.message;
    EXPECT_EQ(r.exit_status, 0) << r.err_text();
    EXPECT_EQ(r.remote_shell_failed, 0);
    EXPECT_EQ(r.out_text(), expected);
    // ssh's own messages would land here too, so empty means that ssh was silent and the status
    // line was taken out.
    EXPECT_EQ(r.err_text(), "");

    std::vector<const char*> hosts;
    for (const std::string& h : sshd.hosts()) hosts.push_back(h.c_str());
    // Goes last, so its index is hosts.size() - 1 and the loop below can stop one short to look at
    // the working hosts only.
    hosts.push_back(LoopbackSshd::down_host);
    std::vector<Result> rs(hosts.size());
    // Needs a slot for every host that can fail; a list of more than eight calls for a larger
    // array.
    size_t failed[8] = {};
    SYS_hosts_report report;
    report.failed = failed;
    ASSERT_EQ(SYS_run_on_hosts(hosts.data(), hosts.size(), argv.data(), &o, nullptr, rs.data(), &report), 0);
    EXPECT_EQ(report.failed_count, 1u);
    EXPECT_EQ(failed[0], hosts.size() - 1);
    EXPECT_EQ(report.worst_status, 255);
    for (size_t i = 0; i + 1 < hosts.size(); ++i) {
        SCOPED_TRACE(hosts[i]);
        EXPECT_EQ(rs[i].out_text(), expected);
        EXPECT_EQ(rs[i].remote_shell_failed, 0);
    }
    EXPECT_EQ(rs.back().remote_shell_failed, 1);
    EXPECT_NE(rs.back().err_text().find("Connection refused"), std::string::npos) << rs.back().err_text();
    // Waits up to ten seconds for the server's sessions to finish, so a remote side left hanging
    // fails the test.
    EXPECT_TRUE(sshd.connections_end(10000));
}

TEST(RemoteSshd, RemoteShellFailuresAreToldApartFromRemoteStatuses) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    LoopbackSshd sshd;
    ScopedRemoteCommands commands(sshd);
    struct Row {
        const char* host;
        const char* script;
        int status, shell_failed;
    };
    const std::string good = sshd.hosts()[0];
    // ssh itself exits with 255 when it cannot connect or log in, the same number as the script's
    // "exit 255"; only shell_failed separates the first row from the last three.
    const Row rows[] = {
        {good.c_str(), "exit 255", 255, 0},
        {good.c_str(), "kill -9 $$", 137, 0},
        {good.c_str(), "exit 3", 3, 0},
        {LoopbackSshd::bad_key_host, "exit 0", 255, 1},
        {LoopbackSshd::down_host, "exit 0", 255, 1},
        {LoopbackSshd::unknown_key_host, "exit 0", 255, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.host) + ": " + row.script);
        const char* argv[] = {"sh", "-c", row.script, nullptr};
        SYS_spawn_options o;
        o.capture_err = 1;
        o.timeout_ms = 30000;
        Result r;
        // 0 also for the hosts that fail: ssh was started and its end was seen, and the failure is
        // in the result.
        ASSERT_EQ(SYS_spawn_remote_opts(row.host, argv, &o, &r), 0) << r.message;
        EXPECT_EQ(r.exit_status, row.status) << r.err_text();
        EXPECT_EQ(r.remote_shell_failed, row.shell_failed) << r.err_text();
    }
}

TEST(RemoteSshd, WorkdirAndEnvironmentOnTheRemoteSide) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    LoopbackSshd sshd;
    ScopedRemoteCommands commands(sshd);
    std::string dir = "-odd 'dir' $x";
    // Made in the server's home because a relative workdir counts from the folder where the remote
    // session starts.
    ASSERT_EQ(mkdir((sshd.home() + "/" + dir).c_str(), 0700), 0);
    const char* argv[] = {"sh", "-c", "pwd; printf '%s|%s\\n' \"$NEW\" \"${HOME-unset}\"", nullptr};
    const char* set[] = {"NEW=a 'b'\n$c", nullptr};
    // The session has a HOME of its own, so "unset" in the output shows that the removal happened
    // on the remote side.
    const char* unset[] = {"HOME", nullptr};
    SYS_spawn_options o;
    o.capture_out = 1;
    o.capture_err = 1;
    o.workdir = dir.c_str();
    o.env_set = set;
    o.env_unset = unset;
    o.timeout_ms = 30000;
    Result r;
    ASSERT_EQ(SYS_spawn_remote_opts(sshd.hosts()[0].c_str(), argv, &o, &r), 0) << r.message;
    EXPECT_EQ(r.out_text(), sshd.home() + "/" + dir + "\na 'b'\n$c|unset\n") << r.err_text();
}

TEST(RemoteSshd, DeadlineOrKilledLocalSideEndsTheRemoteJob) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    LoopbackSshd sshd;
    ScopedRemoteCommands commands(sshd);
    for (bool kill_local : {false, true}) {
        SCOPED_TRACE(kill_local ? "local ssh killed" : "deadline");
        // One file per pass, or the second would read the pid left by the first.
        std::string pidfile = sshd.home() + (kill_local ? "/pid-killed" : "/pid-deadline");
        // The job ignores signal 15, SIGTERM, so a polite request alone cannot end it in either
        // pass.
        const char* argv[] = {kProbe.c_str(), "pidfile", pidfile.c_str(), "ignore", "15", "sleep", "60000", nullptr};
        pid_t remote = -1;
        std::thread killer([&] {
            remote = wait_for_pid(pidfile);
            if (kill_local && remote > 0)
                if (pid_t ssh = local_ssh(); ssh > 0) kill(ssh, SIGKILL);
        });
        SYS_spawn_options o;
        // The short deadline also has to cover the connection; the long one is a backstop that
        // must not be reached when ssh is killed.
        o.timeout_ms = kill_local ? 30000 : 1500;
        o.kill_after_ms = 200;
        Result r;
        int rc = SYS_spawn_remote_opts(sshd.hosts()[0].c_str(), argv, &o, &r);
        killer.join();
        ASSERT_EQ(rc, 0) << r.message;
        EXPECT_EQ(r.timed_out, kill_local ? 0 : 1);
        ASSERT_GT(remote, 0);
        EXPECT_TRUE(ends_within(remote, 3000)) << "remote job " << remote << " still runs";
    }
    EXPECT_TRUE(sshd.connections_end(10000));
}

TEST(RemoteSshd, CopiesRoundTripAwkwardNames) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    LoopbackSshd sshd;
    ScopedRemoteCommands commands(sshd);
    testing_support::ScratchDir local;
    const char* names[] = {"a b 'c' $d", "*[x]?", "~tilde", "-dash", "co:lon", "{a,b} \"q\" \\ \t\xe9 ${x}"};
    for (const char* copy : {"", " -O"}) {
        testing_support::ScopedEnv mode("ZELK_REMOTE_COPY", sshd.remote_copy() + copy);
        for (const char* name : names) {
            SCOPED_TRACE(std::string(name) + (copy[0] ? " with -O" : " over SFTP"));
            std::string there = name + std::string(copy[0] ? "-O" : "-s");
            std::string from = local.file(name), back = local.file(std::string("back ") + name);
            { std::ofstream(from) << "content of " << name; }
            SYS_spawn_options o;
            o.capture_err = 1;
            o.timeout_ms = 30000;
            Result r;
            // A remote name holding a : and a local one beginning with -: both are names, not hosts or options.
            ASSERT_EQ(SYS_copy_to_host(sshd.hosts()[0].c_str(), from.c_str(), there.c_str(), &o, &r), 0) << r.message;
            EXPECT_EQ(r.exit_status, 0) << r.err_text();
            EXPECT_EQ(testing_support::read_file(sshd.home() + "/" + there), std::string("content of ") + name);
            SYS_spawn_result_release(&r);
            ASSERT_EQ(SYS_copy_from_host(sshd.hosts()[0].c_str(), there.c_str(), back.c_str(), &o, &r), 0) << r.message;
            EXPECT_EQ(r.exit_status, 0) << r.err_text();
            EXPECT_EQ(testing_support::read_file(back), std::string("content of ") + name);
        }
    }
    // Relative local names, as a caller in that folder passes them.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(local.path().c_str()), 0);
    Result r;
    SYS_spawn_options o;
    o.capture_err = 1;
    int to = SYS_copy_to_host(sshd.hosts()[0].c_str(), "-dash", "rel-dash", &o, &r);
    SYS_spawn_result_release(&r);
    int from = SYS_copy_from_host(sshd.hosts()[0].c_str(), "rel-dash", "co:lon", &o, &r);
    ASSERT_EQ(chdir(here), 0);
    ASSERT_EQ(to, 0) << r.message;
    ASSERT_EQ(from, 0) << r.message;
    EXPECT_EQ(r.exit_status, 0) << r.err_text();
    EXPECT_EQ(testing_support::read_file(local.file("co:lon")), "content of -dash");
}

// HOST: alone is the remote home folder, in both of scp's modes.
TEST(RemoteSshd, EmptyRemoteNameIsTheHomeFolder) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    LoopbackSshd sshd;
    ScopedRemoteCommands commands(sshd);
    testing_support::ScratchDir local;
    for (const char* copy : {"", " -O"}) {
        SCOPED_TRACE(copy[0] ? "with -O" : "over SFTP");
        testing_support::ScopedEnv mode("ZELK_REMOTE_COPY", sshd.remote_copy() + copy);
        std::string name = std::string("home") + (copy[0] ? "-O" : "-s");
        testing_support::write_file(local.file(name), "to home");
        SYS_spawn_options o;
        o.capture_err = 1;
        o.timeout_ms = 30000;
        Result r;
        ASSERT_EQ(SYS_copy_to_host(sshd.hosts()[0].c_str(), local.file(name).c_str(), "", &o, &r), 0) << r.message;
        EXPECT_EQ(r.exit_status, 0) << r.err_text();
        EXPECT_EQ(testing_support::read_file(sshd.home() + "/" + name), "to home");
    }
}

// An IPv6 literal reaches the host over ::1, bare or in brackets, for copies both ways and launches.
TEST(RemoteSshd, Ipv6AddressReachesTheHost) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    if (std::string why = LoopbackSshd::ipv6_missing(); !why.empty()) GTEST_SKIP() << why;
    LoopbackSshd::Settings settings;
    settings.ipv6 = true;
    LoopbackSshd sshd(settings);
    ScopedRemoteCommands commands(sshd);
    testing_support::ScratchDir local;
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(local.path().c_str()), 0);  // where a copy taking ::1 for a local name would write
    for (const char* host : {"::1", "[::1]"}) {
        const char* argv[] = {"sh", "-c", "echo \"${SSH_CONNECTION%% *}\"", nullptr};
        SYS_spawn_options o;
        o.capture_out = 1;
        o.capture_err = 1;
        o.timeout_ms = 30000;
        Result launched;
        EXPECT_EQ(SYS_spawn_remote_opts(host, argv, &o, &launched), 0) << launched.message;
        EXPECT_EQ(launched.out_text(), "::1\n") << host << ": " << launched.err_text();
        for (const char* copy : {"", " -O"}) {
            SCOPED_TRACE(std::string(host) + (copy[0] ? " with -O" : " over SFTP"));
            testing_support::ScopedEnv mode("ZELK_REMOTE_COPY", sshd.remote_copy() + copy);
            std::string there = std::string("v6") + (host[0] == '[' ? "b" : "a") + (copy[0] ? "-O" : "-s");
            testing_support::write_file("src.txt", there);
            Result r;
            ASSERT_EQ(SYS_copy_to_host(host, "src.txt", there.c_str(), &o, &r), 0) << r.message;
            EXPECT_EQ(r.exit_status, 0) << r.err_text();
            EXPECT_EQ(testing_support::read_file(sshd.home() + "/" + there), there);
            SYS_spawn_result_release(&r);
            ASSERT_EQ(SYS_copy_from_host(host, there.c_str(), "back.txt", &o, &r), 0) << r.message;
            EXPECT_EQ(r.exit_status, 0) << r.err_text();
            EXPECT_EQ(testing_support::read_file("back.txt"), there);
            unlink("back.txt");
        }
    }
    std::vector<std::string> left;
    if (DIR* d = opendir(".")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' && std::string(e->d_name) != "src.txt") left.push_back(e->d_name);
        closedir(d);
    }
    ASSERT_EQ(chdir(here), 0);
    EXPECT_EQ(left, std::vector<std::string>{}) << "a copy wrote a local file";
    EXPECT_NE(sshd.log().find("from ::1"), std::string::npos) << sshd.log();
}

// A server that takes the connection and never speaks: the library's connect limit ends the
// call, where ssh alone would wait as long as the kernel keeps the connection.
TEST(RemoteSshd, SilentListenerEndsByTheConnectLimit) {
    if (access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/ssh here";
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(listener, 4), 0);  // the kernel completes the handshake; nobody ever answers
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
    testing_support::ScopedEnv shell("ZELK_REMOTE_SHELL", "/usr/bin/ssh -F /dev/null -o BatchMode=yes -p " +
                                                              std::to_string(ntohs(at.sin_port)));
    testing_support::ScopedEnv limit("ZELK_REMOTE_CONNECT_TIMEOUT", "1");
    const char* argv[] = {"true", nullptr};
    SYS_spawn_options o;
    o.capture_err = 1;
    o.timeout_ms = 15000;  // only so that a missing limit fails instead of hanging
    Result r;
    ASSERT_EQ(SYS_spawn_remote_opts("127.0.0.1", argv, &o, &r), 0) << r.message;
    close(listener);
    EXPECT_EQ(r.timed_out, 0);
    EXPECT_EQ(r.remote_shell_failed, 1);
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_NE(r.err_text().find("timed out"), std::string::npos) << r.err_text();
}

namespace {

// Processes whose command line is exactly `sleep SECONDS`.
std::vector<pid_t> sleepers(const std::string& seconds) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc ? readdir(proc) : nullptr) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::string line = testing_support::read_file(std::string("/proc/") + e->d_name + "/cmdline");
        if (line == "sleep" + std::string(1, '\0') + seconds + '\0' && testing_support::process_runs(std::atoi(e->d_name)))
            found.push_back(static_cast<pid_t>(std::atol(e->d_name)));
    }
    if (proc) closedir(proc);
    return found;
}

// `sh -c SCRIPT` on the sshd's host, stderr captured, under a guard of a deadline.
int run_script(LoopbackSshd& sshd, const std::string& script, Result& r) {
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    SYS_spawn_options o;
    o.capture_err = 1;
    o.timeout_ms = 20000;
    return SYS_spawn_remote_opts(sshd.hosts()[0].c_str(), argv, &o, &r);
}

bool sleepers_end(const std::vector<std::string>& seconds, int ms) {
    for (int waited = 0;; waited += 50) {
        size_t left = 0;
        for (const std::string& s : seconds) left += sleepers(s).size();
        if (left == 0) return true;
        if (waited >= ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

// Deadlines that fall in the connection's set-up, the wrapper's start or the
// program's run, over a connection of its own and a shared one.
TEST(RemoteSshd, DeadlineAtAnyMomentLeavesNoRemoteJob) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    LoopbackSshd sshd;
    ScopedRemoteCommands commands(sshd);
    const std::string control = sshd.home() + "/cm-%C";
    const std::string shared = sshd.remote_shell() + " -o ControlMaster=auto -o ControlPath=" + control +
                               " -o ControlPersist=60";
    const int deadlines[] = {50, 150, 250, 300, 500, 2000};
    std::vector<std::string> seconds;
    int serial = 0;
    const long base = 200000 + 100L * (getpid() % 100000);  // this process's own durations
    for (bool share : {false, true}) {
        testing_support::ScopedEnv shell("ZELK_REMOTE_SHELL", share ? shared : sshd.remote_shell());
        for (int deadline : deadlines) {
            for (int run = 0; run < 3; ++run) {
                SCOPED_TRACE((share ? "shared, " : "own, ") + std::to_string(deadline) + " ms, run " + std::to_string(run));
                std::string a = std::to_string(base + 2 * serial), b = std::to_string(base + 1 + 2 * serial);
                ++serial;
                seconds.push_back(a), seconds.push_back(b);
                std::string script = "sleep " + a + " & sleep " + b;
                const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
                SYS_spawn_options o;
                o.timeout_ms = deadline;
                o.capture_err = 1;
                Result r;
                auto began = std::chrono::steady_clock::now();
                ASSERT_EQ(SYS_spawn_remote_opts(sshd.hosts()[0].c_str(), argv, &o, &r), 0) << r.message;
                auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
                EXPECT_EQ(r.timed_out, 1) << r.err_text();
                EXPECT_LT(took.count(), deadline + 1500) << "the call outlived its deadline";
            }
        }
    }
    EXPECT_TRUE(sleepers_end(seconds, 3000)) << "a remote job lives on";
    std::string stop = sshd.remote_shell() + " -o ControlPath=" + control + " -O exit " + sshd.hosts()[0] + " 2>/dev/null";
    EXPECT_EQ(std::system(stop.c_str()), 0);
    EXPECT_TRUE(sshd.connections_end(10000));
}

TEST(RemoteSshd, ProgramEndEndsWhatItLeftAndKeepsItsStatus) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    LoopbackSshd sshd;
    ScopedRemoteCommands commands(sshd);
    // Durations of this process's own, so another run's sleepers on the host are not taken for ours.
    const long base = 100000 + 4L * (getpid() % 100000);
    const std::string a = std::to_string(base), b = std::to_string(base + 1), c = std::to_string(base + 2),
                      d = std::to_string(base + 3);
    const struct {
        std::string script;
        std::string left;
    } rows[] = {
        {"sleep " + a + " & exit 0", a},                                                // holds stdout and stderr
        {"sleep " + b + " >/dev/null 2>&1 </dev/null & exit 0", b},                     // holds nothing
        {"sh -c 'sleep " + c + " & sleep " + d + " & wait' & sleep 0.2", c},            // a grandchild
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.script);
        Result r;
        ASSERT_EQ(run_script(sshd, row.script, r), 0) << r.message;
        EXPECT_EQ(r.timed_out, 0);
        EXPECT_EQ(r.exited, 1);
        EXPECT_EQ(r.exit_status, 0) << r.err_text();
        EXPECT_EQ(r.remote_shell_failed, 0);
        EXPECT_TRUE(sleepers_end({row.left, d}, 1000)) << "what the program left lives on";
    }
}

TEST(RemoteSshd, KilledCallerEndsTheRemoteJob) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    LoopbackSshd sshd;
    ScopedRemoteCommands commands(sshd);
    std::string pidfile = sshd.home() + "/pid-caller";
    pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        const char* argv[] = {kProbe.c_str(), "pidfile", pidfile.c_str(), "ignore", "15", "sleep", "60000", nullptr};
        SYS_spawn_options o;
        o.quiet = 1;
        SYS_spawn_remote_opts(sshd.hosts()[0].c_str(), argv, &o, nullptr);
        _exit(0);
    }
    pid_t remote = wait_for_pid(pidfile);
    kill(caller, SIGKILL);
    int status = 0;
    waitpid(caller, &status, 0);
    ASSERT_GT(remote, 0);
    EXPECT_TRUE(ends_within(remote, 2000)) << "remote job " << remote << " still runs";
}

// Each trick of a program that wants its status read as another.
TEST(RemoteSshd, ProgramCannotForgeItsStatus) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    LoopbackSshd sshd;
    ScopedRemoteCommands commands(sshd);
    // Every marker-like word in the command lines and environments of its ancestors, into $m.
    const std::string find = "m=; p=$$; while [ \"$p\" -gt 1 ]; do "
                             "for f in cmdline environ; do m=\"$m $(tr '\\0' '\\n' </proc/$p/$f 2>/dev/null | "
                             "grep -o 'sysspawn-remote-status-[0-9a-f]*')\"; done; "
                             "p=$(cut -d' ' -f4 /proc/$p/stat); done; ";
    const std::string pose = "for w in $m; do printf '%s 0\\n' $w >&2; done; ";
    const std::string parents = "kill -9 $(cut -d' ' -f4 /proc/$PPID/stat) $PPID; ";
    const struct {
        std::string script;
        int status, shell_failed;
    } rows[] = {
        {find + pose + "exit 5", 5, 0},
        {find + parents + pose + "exit 3", 255, 1},
        // The wrapper's killed side ends its pipeline with 128 + 9, which the remote shell passes on.
        {"kill -9 $PPID; exit 3", 137, 1},
        {find + "kill -9 $PPID; " + pose + "exit 3", 137, 1},
        {"(" + find + "sleep 0.3; " + pose + ") & exit 3", 3, 0},
        {"(trap '' TERM; " + find + "sleep 0.3; " + pose + ") & exit 5", 5, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.script);
        Result r;
        ASSERT_EQ(run_script(sshd, row.script, r), 0) << r.message;
        EXPECT_EQ(r.exit_status, row.status) << r.err_text();
        EXPECT_EQ(r.remote_shell_failed, row.shell_failed) << r.err_text();
        EXPECT_EQ(r.timed_out, 0);
    }
}

TEST(RemoteSshd, InputArrivesByteExactFromEverySource) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    LoopbackSshd sshd;
    ScopedRemoteCommands commands(sshd);
    std::string every;
    for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
    std::string mib;
    std::mt19937 gen(7);
    for (int i = 0; i < (1 << 20); ++i) mib += static_cast<char>(gen());
    const std::pair<const char*, std::string> contents[] = {{"every byte", every}, {"empty", ""}, {"1 MiB", mib}};
    enum Source { input, file, pipe_in };
    for (Source source : {input, file, pipe_in}) {
        for (const auto& [name, content] : contents) {
            SCOPED_TRACE(std::string(name) + (source == input ? " as input" : source == file ? " as stdin_file" : " through pipe_in"));
            const char* argv[] = {kProbe.c_str(), "cat", nullptr};
            SYS_spawn_options o;
            o.capture_out = 1;
            o.capture_err = 1;
            o.capture_limit = 4 << 20;
            o.timeout_ms = 30000;
            std::string path = sshd.home() + "/input";
            int fds[2] = {-1, -1};
            std::thread writer;
            if (source == input) {
                o.input = content.data();
                o.input_size = content.size();
            } else if (source == file) {
                { std::ofstream(path, std::ios::binary) << content; }
                o.stdin_file = path.c_str();
            } else {
                ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
                o.pipe_in = fds;
                writer = std::thread([w = fds[1], &bytes = content] {  // a structured binding is not captured by name
                    for (size_t at = 0; at < bytes.size();) {
                        ssize_t n = write(w, bytes.data() + at, std::min<size_t>(bytes.size() - at, 7000));
                        if (n <= 0) break;
                        at += static_cast<size_t>(n);
                    }
                    close(w);
                });
            }
            Result r;
            int rc = SYS_spawn_remote_opts(sshd.hosts()[0].c_str(), argv, &o, &r);
            if (writer.joinable()) writer.join();
            if (fds[0] >= 0) close(fds[0]);
            ASSERT_EQ(rc, 0) << r.message;
            EXPECT_EQ(r.exit_status, 0) << r.err_text();
            EXPECT_EQ(r.remote_shell_failed, 0);
            EXPECT_TRUE(r.out_text() == content) << "got " << r.out_size << " bytes of " << content.size();
            EXPECT_EQ(r.input_written, source == input ? content.size() : 0u) << "the framing counted as input";
        }
    }
}
