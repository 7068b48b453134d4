// SPDX-License-Identifier: MIT
// sysrun --host, --hosts, --hosts-file and the copies, against a loopback sshd.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/loopback_sshd.h"
#include "sysspawn.h"

using testing_support::LoopbackSshd;
using testing_support::process_runs;
using testing_support::read_file;
using testing_support::ScopedRemoteCommands;

namespace {

// The folder comes from a macro and its path may hold a blank, so the tests pass this as one -a
// word, and a TEXT reaches the probe through a symlink instead.
const std::string kProbe = std::string(SYSSPAWN_PROBE_DIR) + "/probe";

// The status stays -1 when the spawn call itself reports an error, so a run that did not start
// cannot pass for one that exited 0.
struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// `input`, if any, is sysrun's standard input; else /dev/null.
Outcome sysrun(std::vector<std::string> args, int timeout_ms = 60000, const std::string* input = nullptr) {
    args.insert(args.begin(), SYSRUN_PATH);
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    SYS_spawn_options opts;
    opts.null_stdin = input == nullptr;
    if (input) {
        opts.input = input->data();
        opts.input_size = input->size();
    }
    opts.capture_out = 1;
    opts.capture_err = 1;
    opts.timeout_ms = timeout_ms;
    SYS_spawn_result res;
    Outcome o;
    if (SYS_spawn_argv_opts(argv.data(), &opts, &res) == 0) o.status = res.exited ? res.exit_status : 128 + res.term_signal;
    if (res.out) o.out.assign(res.out, res.out_size);
    if (res.err) o.err.assign(res.err, res.err_size);
    SYS_spawn_result_release(&res);
    return o;
}

// Two lowercase digits per byte: "a b" becomes 612062. A word holding a newline thus still fills
// one line of output, and an empty word gives an empty line.
std::string hex(const std::string& word) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    // The unsigned type matters: where char is signed, a byte from 0x80 up would be negative and
    // index in front of the table.
    for (unsigned char c : word) h += {digits[c >> 4], digits[c & 15]};
    return h;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Waits until the remote side wrote its pid into `file`; 0 if it never did.
// The pids the remote jobs appended to FILE, once COUNT whole lines are there (each job's line is
// one append, so a line is never seen half written).
std::vector<pid_t> remote_pids(const std::string& file, size_t count) {
    std::vector<pid_t> pids;
    for (int i = 0; i < 4000; ++i) {
        std::string text = read_file(file);
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= count) {
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) pids.push_back(std::atoi(line.c_str()));
            break;
        }
        usleep(5000);
    }
    return pids;
}

// Polls for up to about 10 seconds. A pid written by the remote side can be looked up here because
// the sshd runs on this same machine.
bool ends_soon(pid_t pid) {
    for (int i = 0; i < 2000 && process_runs(pid); ++i) usleep(5000);
    return !process_runs(pid);
}

}  // namespace

// The words of a TEXT are split here and each quoted on the way: what the shell on the far side
// would re-read (quotes, $, backquotes, ;, |, *, ~) arrives as typed, as do -a words of any byte.
TEST(SysrunRemote, OneHostGetsEveryWordExactly) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    LoopbackSshd sshd;
    ScopedRemoteCommands remote(sshd);
    std::string every_byte;
    // Starts at 1 because a NUL ends an argv word and cannot be part of one. The counter is an int
    // since an unsigned char would never reach 256.
    for (int c = 1; c < 256; ++c) every_byte += static_cast<char>(c);
    const std::vector<std::string> words = {"a b", "tab\there", "line\nbreak", "'", "\"", "\\", "$HOME", "$(id)",
                                            "`id`", ";", "|", "&", "*", "~", "", "-n", every_byte};
    std::vector<std::string> args = {"--host", sshd.hosts()[0], "-a", kProbe, "hexargs"};
    args.insert(args.end(), words.begin(), words.end());
    Outcome o = sysrun(args);
    ASSERT_EQ(o.status, 0) << o.err;
    std::string expected;
    for (const std::string& w : words) expected += hex(w) + "\n";
    EXPECT_EQ(o.out, expected);
    EXPECT_EQ(o.err, "");

    // A text is split at blanks, and the build folder may hold one: the probe by a name that has none.
    const std::string probe = sshd.home() + "/text-probe";
    ASSERT_EQ(symlink(kProbe.c_str(), probe.c_str()), 0) << probe;
    // Only the blanks split this TEXT, so the probe gets three words: the quote in it's opens
    // nothing, and $HOME;`id` stays one word.
    Outcome text = sysrun({"--host", sshd.hosts()[0], probe + " hexargs it's $HOME;`id` *"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, hex("it's") + "\n" + hex("$HOME;`id`") + "\n" + hex("*") + "\n");
}

TEST(SysrunRemote, OneHostStatusOptionsAndTheRemoteShellsFailure) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    LoopbackSshd sshd;
    ScopedRemoteCommands remote(sshd);
    const std::string host = sshd.hosts()[0];
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err_has;
    } rows[] = {
        {{"--host", host, "-a", "sh", "-c", "exit 7"}, 7, "", ""},
        // A remote exit 255 is the program's; the remote shell's own 255 says so.
        {{"--host", host, "-a", "sh", "-c", "exit 255"}, 255, "", ""},
        {{"--host", LoopbackSshd::bad_key_host, "true"}, 255, "", "sysrun: bad-key-host: the remote shell failed"},
        {{"--host", LoopbackSshd::down_host, "true"}, 255, "", "Connection refused"},
        {{"-C", "/", "-e", "ZZ=z y", "--host", host, "-a", "sh", "-c", "echo \"$PWD $ZZ\""}, 0, "/ z y\n", ""},
        {{"-i", "-e", "ONLY=1", "--host", host, "-a", "sh", "-c", "echo \"${ONLY}${HOME-no home}\""}, 0, "1no home\n", ""},
        {{"--host", host, "-a", "/nonexistent/program"}, 127, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args[row.args.size() - 1]);
        Outcome o = sysrun(row.args);
        EXPECT_EQ(o.status, row.status) << o.err;
        EXPECT_EQ(o.out, row.out);
        EXPECT_TRUE(has(o.err, row.err_has)) << o.err;
        // Only a row that expects 255 together with a message may blame the remote shell. The
        // program's own exit 255 has no message to look for, so it is checked here too.
        if (row.status != 255 || row.err_has.empty()) { EXPECT_FALSE(has(o.err, "remote shell failed")) << o.err; }
    }
}

TEST(SysrunRemote, ManyHostsTagOrGroupOutputAndNameEachFailedHost) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    LoopbackSshd::Settings settings;
    settings.addresses = 2;
    settings.names = 3;
    LoopbackSshd sshd(settings);
    ScopedRemoteCommands remote(sshd);
    testing_support::ScratchDir scratch;
    std::string list = "host-1,host-2," + std::string(LoopbackSshd::down_host) + ",host-3";
    // The same four hosts as in the list. The summary's "4 hosts" below shows that the # line, the
    // empty line and the blanks around host-2 add none.
    testing_support::write_file(scratch.file("hosts"), "# the test's hosts\nhost-1\n\n  host-2  \ndown-host\nhost-3\n");
    const std::string command = "echo one; echo two; echo bad >&2";
    for (const std::vector<std::string>& how : std::vector<std::vector<std::string>>{
             {"--hosts", list}, {"--hosts-file", scratch.file("hosts")}, {"--hosts", list, "--keep-order", "-j", "1"}}) {
        SCOPED_TRACE(how[0]);
        std::vector<std::string> args = how;
        args.insert(args.end(), {"-a", "sh", "-c", command});
        Outcome o = sysrun(args);
        EXPECT_EQ(o.status, 1) << o.err;  // one failed host, as --jobs counts them
        for (const char* h : {"host-1", "host-2", "host-3"}) {
            // A host's lines stay together and in order, whoever ends first.
            EXPECT_TRUE(has(o.out, std::string(h) + ": one\n" + h + ": two\n")) << o.out;
            EXPECT_TRUE(has(o.err, std::string(h) + ": bad\n")) << o.err;
        }
        EXPECT_TRUE(has(o.err, "sysrun: down-host: the remote shell failed")) << o.err;
        EXPECT_TRUE(has(o.err, "sysrun: 4 hosts, 1 failed")) << o.err;
        // Only the third way has more than two words, and only it asks for an order. "host-1: one"
        // with its newline is 12 characters.
        if (how.size() > 2) { EXPECT_EQ(o.out.substr(0, 12), "host-1: one\n"); }
    }
    // Both hosts exit with 3, yet the status is 2: it counts the failed hosts, and each host's own
    // status is told on stderr.
    Outcome grouped = sysrun({"--hosts", "host-1,host-2", "--group", "--keep-order", "-a", "sh", "-c", "echo x; exit 3"});
    EXPECT_EQ(grouped.status, 2) << grouped.err;
    EXPECT_EQ(grouped.out, "== host-1\nx\n== host-2\nx\n");
    EXPECT_TRUE(has(grouped.err, "sysrun: host-1: exited with status 3\nsysrun: host-2: exited with status 3\n"))
        << grouped.err;
    // With --halt-on-error the status is the failed job's own 9, not a count.
    Outcome halt = sysrun({"--hosts", "host-1,host-2", "--halt-on-error", "-j", "1", "-a", "sh", "-c", "exit 9"});
    EXPECT_EQ(halt.status, 9) << halt.err;
}

// The deadline and a stop signal end the remote job, not only the local remote shell.
TEST(SysrunRemote, DeadlineAndStopSignalEndTheRemoteJob) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    LoopbackSshd sshd;
    ScopedRemoteCommands remote(sshd);
    const std::string job = "echo $$ >>\"$HOME/$0\"; exec sleep 60";

    // Past the connection's set-up on a slow machine, so the remote job has started when it falls.
    Outcome timed = sysrun({"-t", "2", "--host", sshd.hosts()[0], "-a", "sh", "-c", job, "one"});
    EXPECT_EQ(timed.status, 124) << timed.err;
    EXPECT_TRUE(has(timed.err, "timed out")) << timed.err;
    std::vector<pid_t> first = remote_pids(sshd.home() + "/one", 1);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_GT(first[0], 0);
    EXPECT_TRUE(ends_soon(first[0])) << "remote pid " << first[0] << " outlived the deadline";

    // Both hosts are one sshd and one HOME: each job appends its line to the same file.
    std::vector<std::string> per_host = {SYSRUN_PATH, "--hosts", "host-1,host-2", "-a", "sh", "-c", job, "two"};
    std::vector<const char*> argv;
    for (const std::string& a : per_host) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    SYS_spawn_options opts;
    opts.null_stdin = 1;
    opts.no_wait = 1;
    std::string log = sshd.home() + "/sysrun.log";
    opts.logfile = log.c_str();
    SYS_spawn_result started;
    ASSERT_EQ(SYS_spawn_argv_opts(argv.data(), &opts, &started), 0);
    std::vector<pid_t> second = remote_pids(sshd.home() + "/two", 2);
    ASSERT_EQ(second.size(), 2u) << read_file(log);
    kill(started.pid, SIGTERM);
    SYS_spawn_result ended;
    ASSERT_EQ(SYS_wait_process(started.pid, 20000, 0, &ended), 0);
    EXPECT_FALSE(ended.exited);
    EXPECT_EQ(ended.term_signal, SIGTERM) << read_file(log);
    for (pid_t pid : second) {
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(ends_soon(pid)) << "remote pid " << pid << " outlived sysrun's stop";
    }
    EXPECT_TRUE(sshd.connections_end(10000));
}

TEST(SysrunRemote, CopiesRoundTripANameWithABlankAQuoteAndADollar) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    LoopbackSshd sshd;
    ScopedRemoteCommands remote(sshd);
    testing_support::ScratchDir local;
    const std::string name = "it's a $HOME file";
    testing_support::write_file(local.file(name), "payload\n");
    // HOST:PATH is one word with nothing quoted by the test. If the far side split it at a blank
    // or expanded $HOME, the file would not be found under its literal name below.
    Outcome to = sysrun({"--copy-to", sshd.hosts()[0] + ":" + sshd.home() + "/" + name, local.file(name)});
    EXPECT_EQ(to.status, 0) << to.err;
    EXPECT_EQ(read_file(sshd.home() + "/" + name), "payload\n");
    // Copied back under another name, so the payload read there cannot be the file first written
    // here.
    Outcome from = sysrun({"--copy-from", sshd.hosts()[0] + ":" + sshd.home() + "/" + name, local.file("back")});
    EXPECT_EQ(from.status, 0) << from.err;
    EXPECT_EQ(read_file(local.file("back")), "payload\n");
}

// HOST:PATH as the copy command gets it: an address in brackets stays one host.
TEST(SysrunRemote, CopyTargetsSplitWhereTheHostEnds) {
    testing_support::ScratchDir dir;
    std::string log = dir.file("args"), scp = dir.file("scp");
    ASSERT_EQ(symlink(FAKE_RSH_PATH, scp.c_str()), 0);
    testing_support::ScopedEnv record("FAKE_RSH_ARGS", log);
    testing_support::ScopedEnv copy("ZELK_REMOTE_COPY", scp);
    const struct {
        const char* target;
        const char* word;
    } rows[] = {{"[::1]:a:b", "[::1]:a:b"}, {"u@[::1]:p", "u@[::1]:p"}, {"h:co:lon", "h:co:lon"},
                {"[h]:p", "[h]:p"}, {"host-1::p", "host-1::p"}, {"h:", "h:"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        unlink(log.c_str());
        Outcome o = sysrun({"--copy-to", row.target, "/dev/null"});
        EXPECT_EQ(o.status, 0) << o.err;
        std::string words = read_file(log);
        std::string tail = std::string("/dev/null") + '\0' + row.word + '\0';
        ASSERT_GE(words.size(), tail.size());
        EXPECT_EQ(words.substr(words.size() - tail.size()), tail);
    }
}

// Refused before anything starts: no remote shell is run for these.
TEST(SysrunRemote, BadCommandLinesAreRefused) {
    testing_support::ScopedEnv shell("ZELK_REMOTE_SHELL", "/nonexistent/remote-shell");
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } rows[] = {
        {{"--host", "-oProxyCommand=x", "true"}, 2, "is not a host name"},
        {{"--host", "a b", "true"}, 2, "is not a host name"},
        {{"--host", "-a", "true"}, 2, "'-a' is not a host name"},
        {{"--hosts", "a,-b", "true"}, 255, "'-b' is not a host name"},
        {{"--hosts", " , ", "true"}, 255, "names no host"},
        {{"--hosts-file", "/nonexistent/hosts", "true"}, 255, "cannot open the hosts file"},
        {{"--host", "a", "--hosts", "b", "true"}, 255, "cannot be used together"},
        {{"--host", "a", "--group", "true"}, 2, "--group only goes with --hosts"},
        {{"--host", "a", "--no-wait", "true"}, 2, "does not go with --no-wait"},
        {{"--hosts", "a,b", "-l", "/tmp/x", "true"}, 255, "--log does not go with --hosts"},
        {{"--hosts", "a,b", "--stdin", "true"}, 255, "--stdin only goes with --host"},
        {{"--copy-to", "nohost", "f"}, 2, "needs HOST:PATH"},
        {{"--copy-to", ":p", "f"}, 2, "needs HOST:PATH"},
        {{"--copy-to", "::1:p", "f"}, 2, "'::1:p' is ambiguous"},
        {{"--copy-from", "u@fe80::1:p", "f"}, 2, "is ambiguous"},
        {{"--copy-to", "[::1]p", "f"}, 2, "needs ':' after the ']'"},
        {{"--copy-to", "[::1", "f"}, 2, "needs ':' after the ']'"},
        {{"--copy-from", "h:p"}, 2, "needs one local FILE"},
        {{"--copy-to", "h:p", "-e", "A=b", "f"}, 2, "takes only --timeout"},
        {{"--host", "a"}, 2, "missing TEXT"},
    };
    for (const auto& row : rows) {
        std::string line;
        for (const std::string& a : row.args) line += a + " ";
        SCOPED_TRACE(line);
        Outcome o = sysrun(row.args);
        EXPECT_EQ(o.status, row.status) << o.err;
        EXPECT_TRUE(has(o.err, row.says)) << o.err;
    }
}

// What fails before or instead of a remote status: a remote shell or copy
// command that cannot start (127), a command too long for the remote sh -c,
// a copy that fails or outlasts its deadline. Nothing here reaches a network.
TEST(SysrunRemote, LaunchAndCopyFailures) {
    std::string long_word(70000, 'x');
    // By a name in the scratch folder: the copy command's text is split at blanks, and the build folder may hold one.
    testing_support::ScratchDir dir;
    const std::string probe = dir.file("probe");
    ASSERT_EQ(symlink(kProbe.c_str(), probe.c_str()), 0) << probe;
    const struct {
        const char* name;
        const char* shell;
        std::string copy;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> says;
    } rows[] = {
        {"no remote shell, one host", "/nonexistent/remote-shell", "", {"--host", "a", "true"}, 127,
         {"sysrun: a: ", "cannot start '/nonexistent/remote-shell'"}},
        {"no remote shell, two hosts", "/nonexistent/remote-shell", "", {"--hosts", "a,b", "true"}, 2,
         {"sysrun: a: ", "sysrun: b: ", "sysrun: 2 hosts, 2 failed, 0 timed out, 2 not started\n"}},
        {"too long, one host", "/nonexistent/remote-shell", "", {"--host", "a", "-a", "echo", long_word, long_word}, 127,
         {"sysrun: cannot run on the hosts: the quoted command is longer than a remote sh -c takes (128 KiB)\n"}},
        {"too long, two hosts", "/nonexistent/remote-shell", "", {"--hosts", "a,b", "-a", "echo", long_word, long_word},
         255, {"sysrun: cannot run on the hosts: the quoted command is longer than a remote sh -c takes (128 KiB)\n"}},
        {"copy fails", "", probe + " exit 3", {"--copy-to", "h:p", "/dev/null"}, 3, {}},
        {"copy times out", "", probe + " sleep 30000", {"-t", "0.3", "--copy-from", "h:p", "/dev/null"}, 124,
         {"sysrun: h: the copy timed out\n"}},
        {"no copy command", "", "/nonexistent/copy", {"--copy-to", "h:p", "/dev/null"}, 127,
         {"sysrun: h: ", "cannot start '/nonexistent/copy'"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing_support::ScopedEnv shell("ZELK_REMOTE_SHELL", *row.shell ? row.shell : "/nonexistent/remote-shell");
        testing_support::ScopedEnv copy("ZELK_REMOTE_COPY", row.copy.empty() ? "/nonexistent/copy" : row.copy);
        Outcome o = sysrun(row.args);
        EXPECT_EQ(o.status, row.status) << o.err;
        EXPECT_EQ(o.out, "");
        for (const std::string& part : row.says) EXPECT_TRUE(has(o.err, part)) << part << " in\n" << o.err;
        if (row.says.empty()) { EXPECT_EQ(o.err, ""); }
    }
}

// --stdin hands sysrun's input to the one remote program; without it the
// remote side reads /dev/null.
TEST(SysrunRemote, StdinReachesTheOneHost) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    LoopbackSshd sshd;
    ScopedRemoteCommands remote(sshd);
    const std::string input = "line one\nline two\n";
    Outcome given = sysrun({"--stdin", "--host", sshd.hosts()[0], "-a", kProbe, "cat"}, 60000, &input);
    EXPECT_EQ(given.status, 0) << given.err;
    EXPECT_EQ(given.out, input);
    Outcome kept = sysrun({"--host", sshd.hosts()[0], "-a", kProbe, "count"}, 60000, &input);
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(kept.out, "0\n");
}

// Hosts a halt kept from starting still take their turn in --keep-order's
// output: the hosts after them are printed, and the summary counts them.
TEST(SysrunRemote, KeepOrderPassesHostsNeverStarted) {
    SYSSPAWN_SKIP_WITHOUT_SSHD();
    LoopbackSshd sshd;
    ScopedRemoteCommands remote(sshd);
    Outcome o = sysrun({"--hosts", "host-1,host-2,host-3", "--keep-order", "--halt-on-error", "-j", "1", "-a", "sh",
                        "-c", "echo out; exit 9"});
    EXPECT_EQ(o.status, 9) << o.err;
    EXPECT_EQ(o.out, "host-1: out\n");
    for (const char* line : {"sysrun: host-1: exited with status 9\n", "sysrun: host-2: not started (stopped)\n",
                             "sysrun: host-3: not started (stopped)\n", "sysrun: 3 hosts, 3 failed, 0 timed out, 2 not started\n"})
        EXPECT_TRUE(has(o.err, line)) << line << " in\n" << o.err;
}
