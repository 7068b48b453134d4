// SPDX-License-Identifier: MIT
// Remote launches through a remote shell without a network (fake_rsh runs the
// command with /bin/sh -c, as a remote side does): every word arrives as it was
// given, the options mean the remote side, the status line stays ours, and the
// remote job ends when the local side does.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/remote_support.h"
#include "sysspawn.h"

using testing_support::ScopedEnv;
using testing_support::ScratchDir;
using testing_support::hex;
using testing_support::wait_for_pid;

namespace {

// Runs spawn, many-host and copy calls with ZELK_REMOTE_SHELL or ZELK_REMOTE_COPY naming a link to
// one fake program, then checks the result structs, the captured bytes and the words the fake was
// started with. The RemoteLaunch fixture sets up the link before a test body runs. The probe
// program plays the remote job, whose output, pid or lifetime is looked at afterwards. Tests that
// check the words sent set FAKE_RSH_ARGS to a log file before the call and read it after. A result
// used for a second call is released first.
const std::string kProbe = SYSSPAWN_PROBE_DIR "/probe";

// The pointers borrow the strings in `words`, so that vector must outlive the array and stay
// unchanged while it is used. The closing nullptr ends the argv; empty `words` give just that.
std::vector<const char*> pointers(const std::vector<std::string>& words) {
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    return argv;
}

// What `probe hexargs WORDS` prints for them.
std::string expected_hex(const std::vector<std::string>& words) {
    // One line per word, so an empty word is an empty line and a lost word a missing one: "a b"
    // and "" give 612062, then a blank line.
    std::string out;
    for (const std::string& w : words) out += hex(w) + "\n";
    return out;
}

// The words that break a remote command that is not quoted, and every byte 1 to 255 in one word.
std::vector<std::string> word_table() {
    std::vector<std::string> words = {"a b", "\t", "a\nb", "\n", "'", "\"", "'\\''", "\\", "$HOME", "${HOME}",
                                      "$(id)", "`id`", ";", "a;b", "|", "&", "&&", "*", "?", "[a]", "~", "~root",
                                      "", "-n", "--", "!", "#", "a#b", "{a,b}", "<x", ">x", "%s|", "' '"};
    std::string every;
    // Zero is left out because it ends a C string. The counter is an int, as an 8-bit char can
    // never reach 256 and the loop would not end.
    for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
    words.push_back(every);
    return words;
}

// Seeded, so a failure names a word that comes back on the next run.
std::vector<std::string> random_words(unsigned seed, size_t count) {
    // The raw output is used with %, since the standard fixes the sequence of mt19937 but not what
    // the library's distributions make of it.
    std::mt19937 gen(seed);
    const std::string special = "'\"\\$`;|&*?[]~!#(){}<> \t\n%=-";
    std::vector<std::string> words;
    for (size_t i = 0; i < count; ++i) {
        std::string w;
        // 0 to 23 bytes, so some words are empty and must still arrive.
        size_t length = gen() % 24;
        // About half the bytes come from the shell's special characters, so these often stand side
        // by side; the others are 1 to 255, so no zero cuts a word short.
        for (size_t j = 0; j < length; ++j)
            w += gen() % 2 ? special[gen() % special.size()] : static_cast<char>(1 + gen() % 255);
        words.push_back(w);
    }
    return words;
}

// Releases the captures also when an ASSERT leaves the test early. Arrays of this type are passed
// as arrays of SYS_spawn_result, which works only while no field is added here: the callee steps
// by the size of the base.
struct RemoteResult : SYS_spawn_result {
    ~RemoteResult() { SYS_spawn_result_release(this); }
};

// The fake remote shell by a name in `dir`: the remote shell's text is split
// at blanks, and the build folder may hold one.
std::string fake_rsh_in_name(const ScratchDir& dir) { return dir.file("rsh"); }

std::string fake_rsh_in(const ScratchDir& dir) {
    std::string link = fake_rsh_in_name(dir);
    if (symlink(FAKE_RSH_PATH, link.c_str()) != 0) ADD_FAILURE() << "cannot link the fake remote shell: " << link;
    return link;
}

class RemoteLaunch : public testing::Test {
protected:
    // Must stay above shell_: members are built in the order of declaration, and the initializer
    // of shell_ makes its link inside this folder.
    ScratchDir dir_;
    ScopedEnv shell_{"ZELK_REMOTE_SHELL", fake_rsh_in(dir_)};
};

// The probe's hexargs output for `words` sent with every function that builds a remote command.
void expect_words_arrive(const std::vector<std::string>& words) {
    // args points into these strings, so argv must live until both calls below are done.
    std::vector<std::string> argv = {kProbe, "hexargs"};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<const char*> args = pointers(argv);
    SYS_spawn_options o;
    o.capture_out = 1;
    {
        RemoteResult r;
        // A failed ASSERT leaves this helper, not the test that called it; the loop over the seeds
        // goes on to the next one.
        ASSERT_EQ(SYS_spawn_remote_opts("somehost", args.data(), &o, &r), 0) << r.message;
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(std::string(r.out, r.out_size), expected_hex(words));
    }
    const char* hosts[] = {"h1", "h2"};
    RemoteResult rs[2];
    SYS_hosts_report report;
    ASSERT_EQ(SYS_run_on_hosts(hosts, 2, args.data(), &o, nullptr, rs, &report), 0);
    EXPECT_EQ(report.failed_count, 0u);
    // Each host must hold the full output on its own; bytes that went to the other host's capture
    // would show here.
    for (RemoteResult& r : rs) EXPECT_EQ(std::string(r.out, r.out_size), expected_hex(words));
}

TEST_F(RemoteLaunch, TableWordsArriveExactly) { expect_words_arrive(word_table()); }

TEST_F(RemoteLaunch, RandomWordsArriveExactly) {
    // Many words to a call: below the remote command's limit even when every byte is a quote.
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // 500 words of up to 23 bytes are at most 11,500 bytes, or 46,000 if each byte became the
        // four characters '\''.
        expect_words_arrive(random_words(seed, 500));
    }
}

TEST_F(RemoteLaunch, BadHostsAreRefusedBeforeAnythingRuns) {
    std::string log = dir_.file("args");
    ScopedEnv record("FAKE_RSH_ARGS", log);
    const char* argv[] = {"true", nullptr};
    const char* hosts[] = {"-oProxyCommand=touch x", "a b", "a\tb", "a\nb", "", "[::1", "::1]", "[]", "[a]b",
                           "u[@[::1]", nullptr};
    for (const char* host : hosts) {
        SCOPED_TRACE(host ? host : "(null)");
        SYS_spawn_options o;
        o.quiet = 1;
        RemoteResult r;
        errno = 0;
        EXPECT_EQ(SYS_spawn_remote_opts(host, argv, &o, &r), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(r.error, EINVAL);
        EXPECT_NE(std::string(r.message).find("host"), std::string::npos) << r.message;
        EXPECT_EQ(SYS_copy_to_host(host, "a", "b", &o, &r), -1);
        EXPECT_EQ(r.error, EINVAL);
        EXPECT_EQ(SYS_copy_from_host(host, "a", "b", &o, &r), -1);
        EXPECT_EQ(r.error, EINVAL);
        const char* many[] = {"good", host};
        RemoteResult rs[2];
        EXPECT_EQ(SYS_run_on_hosts(many, 2, argv, &o, nullptr, rs, nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    // A newer caller's run options that ask for something this version cannot do.
    struct NewerRun {
        SYS_run_options run;
        int asked = 1;
    } newer;
    newer.run.size = sizeof newer;
    const char* one[] = {"good"};
    RemoteResult r;
    errno = 0;
    EXPECT_EQ(SYS_run_on_hosts(one, 1, argv, nullptr, &newer.run, &r, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(access(log.c_str(), F_OK), 0) << "the remote shell ran";
}

TEST_F(RemoteLaunch, CommandPastTheRemoteLimitIsRefused) {
    SYS_spawn_options o;
    o.quiet = 1;
    o.capture_out = 1;
    // The quoted command holds the wrapper too: a word of 120,000 bytes fits, 131,072 does not.
    std::string fits(120000, 'a'), too_long(131072, 'a');
    const char* ok[] = {kProbe.c_str(), "hexargs", fits.c_str(), nullptr};
    RemoteResult r;
    ASSERT_EQ(SYS_spawn_remote_opts("h", ok, &o, &r), 0) << r.message;
    // Two hex digits for each byte and a newline: 2 * 120,000 + 1 = 240,001.
    EXPECT_EQ(r.out_size, 2 * fits.size() + 1);
    const char* big[] = {"true", too_long.c_str(), nullptr};
    SYS_spawn_result_release(&r);  // reused: its capture goes first
    errno = 0;
    // A remote side hands the command to sh -c as one argument, and Linux caps a single argument
    // at 131,072 bytes with 4 KiB pages. This word reaches that alone, before any quoting, so the
    // launch is refused here instead of failing over there.
    EXPECT_EQ(SYS_spawn_remote_opts("h", big, &o, &r), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(r.error, E2BIG);
}

TEST_F(RemoteLaunch, RemoteStatusAndTheRemoteShellsFailureTellApart) {
    struct Row {
        const char* host;
        std::vector<std::string> argv;
        int exit_status;
        int shell_failed;
    };
    // The same status can have two sources: "exit 255" on h and the host that refuses both give
    // 255, and only shell_failed tells them apart. A remote death by signal comes as 128 plus its
    // number, so kill -9 gives 137. 127 is the shell's status for a program it cannot find.
    const Row rows[] = {
        {"h", {"true"}, 0, 0},
        {"h", {"sh", "-c", "exit 7"}, 7, 0},
        {"h", {"sh", "-c", "exit 255"}, 255, 0},  // a remote 255 is not the remote shell's
        {"h", {"sh", "-c", "kill -9 $$"}, 137, 0},
        {"h", {"no-such-program-here"}, 127, 0},
        {"refused", {"true"}, 255, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host + std::string(" ") + row.argv.back());
        std::vector<const char*> argv = pointers(row.argv);
        SYS_spawn_options o;
        o.capture_err = 1;
        RemoteResult r;
        ASSERT_EQ(SYS_spawn_remote_opts(row.host, argv.data(), &o, &r), 0) << r.message;
        // Holds for the kill -9 row too: the signal ended the remote program, while the local
        // process exited normally with 137.
        EXPECT_EQ(r.exited, 1);
        EXPECT_EQ(r.exit_status, row.exit_status);
        EXPECT_EQ(r.remote_shell_failed, row.shell_failed);
        // The wrapper's status line must be gone from the capture whatever the outcome, also where
        // the remote program failed.
        EXPECT_EQ(std::string(r.err, r.err_size).find("sysspawn-remote-status"), std::string::npos) << r.err;
    }
}

TEST_F(RemoteLaunch, StatusLineLeavesTheRemoteStderrAsWritten) {
    // Wherever stderr goes, it holds the remote program's bytes and nothing else.
    std::string log = dir_.file("log");
    // The stderr text ends without a newline, so a filter that adds one, or drops the last line
    // along with the status, fails the comparisons below.
    const char* argv[] = {kProbe.c_str(), "write", "1", "out", "2", "no newline at the end", nullptr};
    {
        SYS_spawn_options o;
        o.capture_out = 1;
        o.capture_err = 1;
        RemoteResult r;
        ASSERT_EQ(SYS_spawn_remote_opts("h", argv, &o, &r), 0) << r.message;
        EXPECT_EQ(std::string(r.err, r.err_size), "no newline at the end");
        // If the status line were counted in err_total, the two would differ although nothing of
        // the program's text was lost.
        EXPECT_EQ(r.err_total, r.err_size);
    }
    {
        SYS_spawn_options o;
        o.capture_out = 1;
        // Both streams share one capture here, so the status line has to be taken out of the
        // program's stdout text as well.
        o.merge_err = 1;
        RemoteResult r;
        ASSERT_EQ(SYS_spawn_remote_opts("h", argv, &o, &r), 0) << r.message;
        EXPECT_EQ(std::string(r.out, r.out_size), "outno newline at the end");
    }
    {
        SYS_spawn_options o;
        o.logfile = log.c_str();
        RemoteResult r;
        ASSERT_EQ(SYS_spawn_remote_opts("h", argv, &o, &r), 0) << r.message;
        // No capture was asked for, so err stays null and the text is found in the log alone.
        EXPECT_EQ(r.err, nullptr);
        EXPECT_EQ(testing_support::read_file(log), "outno newline at the end");
    }
    {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        SYS_spawn_options o;
        o.capture_out = 1;
        o.pipe_err = fds;
        RemoteResult r;
        ASSERT_EQ(SYS_spawn_remote_opts("h", argv, &o, &r), 0) << r.message;
        // The test's own write end has to go first, or read_all would never meet the end of the
        // pipe. Reading only after the launch works because the short text fits into the pipe's
        // buffer.
        close(fds[1]);
        EXPECT_EQ(testing_support::read_all(fds[0]), "no newline at the end");
        close(fds[0]);
    }
}

TEST_F(RemoteLaunch, ProgramPrintingAStatusLineCannotPoseAsOurs) {
    // The printed line claims status 0 while the script ends with 3. A parser that took any line
    // of this shape would report 0 and drop the line from the capture.
    const char* argv[] = {"sh", "-c", "echo sysspawn-remote-status-0000000000000000 0 >&2; exit 3", nullptr};
    SYS_spawn_options o;
    o.capture_err = 1;
    RemoteResult r;
    ASSERT_EQ(SYS_spawn_remote_opts("h", argv, &o, &r), 0) << r.message;
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(std::string(r.err, r.err_size), "sysspawn-remote-status-0000000000000000 0\n");
}

TEST_F(RemoteLaunch, WorkdirAndEnvironmentApplyRemotely) {
    std::string odd = "-dir 'with' $quotes";
    ASSERT_EQ(mkdir(dir_.file(odd).c_str(), 0700), 0);
    std::string cd = dir_.path();
    const char* script = "pwd; printf '%s|%s|%s|%s\\n' \"${KEEP-unset}\" \"${DROP-unset}\" \"$NEW\" \"${CDPATH-unset}\"";
    const char* argv[] = {"sh", "-c", script, nullptr};
    const char* set[] = {"NEW=a 'b' $c\nd", "KEEP=replaced", nullptr};
    const char* unset[] = {"DROP", nullptr};
    ScopedEnv keep("KEEP", "kept"), drop("DROP", "dropped"), cdpath("CDPATH", cd);
    struct Row {
        const char* workdir;
        const char* const* env;
        std::string out;
    };
    const char* whole[] = {"PATH=/usr/bin:/bin", "KEEP=from env", "DROP=x", nullptr};
    const std::string in_odd = dir_.file(odd) + "\n";
    ASSERT_EQ(mkdir(dir_.file("-").c_str(), 0700), 0);
    const Row rows[] = {
        {nullptr, nullptr, dir_.path() + "\n"},
        {odd.c_str(), nullptr, in_odd},  // relative to the remote side's start folder; the caller's CDPATH is not asked
        {"-", nullptr, dir_.file("-") + "\n"},  // a folder named -, not the previous one
    };
    // The remote side here starts in the caller's folder: go to the scratch folder first.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.workdir ? row.workdir : "(no workdir)");
        SYS_spawn_options o;
        o.capture_out = 1;
        o.workdir = row.workdir;
        o.env_set = set;
        o.env_unset = unset;
        RemoteResult r;
        ASSERT_EQ(SYS_spawn_remote_opts("h", argv, &o, &r), 0) << r.message;
        std::string out(r.out, r.out_size);
        EXPECT_EQ(out, row.out + "replaced|unset|a 'b' $c\nd|" + cd + "\n");
    }
    SYS_spawn_options o;
    o.capture_out = 1;
    o.env = whole;
    o.env_set = set;
    o.env_unset = unset;
    RemoteResult r;
    ASSERT_EQ(SYS_spawn_remote_opts("h", argv, &o, &r), 0) << r.message;
    EXPECT_EQ(std::string(r.out, r.out_size), dir_.path() + "\nreplaced|unset|a 'b' $c\nd|unset\n");
    const char* missing[] = {"true", nullptr};
    o.workdir = "no such folder";
    o.capture_err = 1;
    SYS_spawn_result_release(&r);
    ASSERT_EQ(SYS_spawn_remote_opts("h", missing, &o, &r), 0) << r.message;
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.remote_shell_failed, 0);
    ASSERT_EQ(chdir(here), 0);
    SYS_spawn_result_release(&r);  // a refused call clears the result: its capture goes first

    const char* bad_names[] = {"A-B=1", nullptr};
    o = SYS_spawn_options{};
    o.quiet = 1;
    o.env_set = bad_names;
    EXPECT_EQ(SYS_spawn_remote_opts("h", missing, &o, &r), -1);
    EXPECT_EQ(r.error, EINVAL);

    // A remote `cd ""` would stay in the home folder, where a local launch refuses the name.
    ScopedEnv args("FAKE_RSH_ARGS", dir_.file("args"));
    o = SYS_spawn_options{};
    o.quiet = 1;
    o.workdir = "";
    EXPECT_EQ(SYS_spawn_remote_opts("h", missing, &o, &r), -1);
    EXPECT_EQ(r.error, ENOENT);
    EXPECT_STREQ(r.message, "SYS_spawn_remote_opts: ERROR: cannot use working directory '': No such file or directory\n");
    EXPECT_NE(access(dir_.file("args").c_str(), F_OK), 0) << "the remote shell ran";
}

TEST_F(RemoteLaunch, StdinIsNullUnlessGiven) {
    const char* argv[] = {kProbe.c_str(), "cat", nullptr};
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The caller's stdin is a pipe that never ends: a remote shell reading it would hang.
    int saved = dup(0);
    // The write end stays open in this process, so a reader of this stdin gets neither data nor an
    // end.
    ASSERT_EQ(dup2(fds[0], 0), 0);
    SYS_spawn_options o;
    o.capture_out = 1;
    // A child that did read the pipe would end here with timed_out set instead of blocking the
    // test for good.
    o.timeout_ms = 20000;
    RemoteResult r;
    int rc = SYS_spawn_remote_opts("h", argv, &o, &r);
    // Put back before the first ASSERT after the call, which could otherwise leave the test with
    // fd 0 still on the pipe.
    dup2(saved, 0);
    close(saved);
    close(fds[0]);
    close(fds[1]);
    ASSERT_EQ(rc, 0) << r.message;
    EXPECT_EQ(r.timed_out, 0);
    EXPECT_EQ(r.out_size, 0u);
    o.input = "three\nlines\nhere\n";
    // 6 + 6 + 5 bytes, without the closing zero of the literal.
    o.input_size = 17;
    SYS_spawn_result_release(&r);
    ASSERT_EQ(SYS_spawn_remote_opts("h", argv, &o, &r), 0) << r.message;
    EXPECT_EQ(std::string(r.out, r.out_size), "three\nlines\nhere\n");
}

// ssh gets a connect limit only where its configuration for the host (`ssh -G`) has none.
TEST_F(RemoteLaunch, SshGetsNoTerminalAConnectLimitAndTheHostLast) {
    std::string log = dir_.file("args");
    std::string ssh = dir_.file("ssh");
    ASSERT_EQ(symlink(FAKE_RSH_PATH, ssh.c_str()), 0);
    struct Row {
        const char* program;
        std::optional<std::string> configured;  // what `ssh -G` shows; null: none
        std::optional<std::string> limit;       // ZELK_REMOTE_CONNECT_TIMEOUT
        std::string added;                      // the words between the caller's and the host
    };
    const std::string limit_30 = std::string("-o") + '\0' + "ConnectTimeout=30" + '\0' + "-T" + '\0';
    const Row rows[] = {
        {"ssh", std::nullopt, std::nullopt, limit_30},
        {"ssh", std::nullopt, "", limit_30},
        {"ssh", std::nullopt, "7", std::string("-o") + '\0' + "ConnectTimeout=7" + '\0' + "-T" + '\0'},
        {"ssh", std::nullopt, "0", std::string("-T") + '\0'},
        {"ssh", "5", std::nullopt, std::string("-T") + '\0'},  // the user's own setting stays
        {"rsh", std::nullopt, std::nullopt, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.program) + " " + row.configured.value_or("none") + " " + row.limit.value_or("unset"));
        unlink(log.c_str());
        ScopedEnv record("FAKE_RSH_ARGS", log), configured("FAKE_RSH_CONNECT_TIMEOUT", row.configured),
            limit("ZELK_REMOTE_CONNECT_TIMEOUT", row.limit);
        const std::string program = dir_.file(row.program);
        ScopedEnv shell("ZELK_REMOTE_SHELL", program + " -x -o BatchMode=yes");
        const char* argv[] = {"true", nullptr};
        RemoteResult r;
        ASSERT_EQ(SYS_spawn_remote_opts("h", argv, nullptr, &r), 0) << r.message;
        std::string words = testing_support::read_file(log);
        std::string head = program + '\0' + "-x" + '\0' + "-o" + '\0' + "BatchMode=yes" + '\0' + row.added + "h" + '\0';
        EXPECT_EQ(words.substr(0, head.size()), head);
    }
    ScopedEnv shell("ZELK_REMOTE_SHELL", ssh);
    for (const char* bad : {"x", "-1", " 5", "5s", "86401", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        ScopedEnv limit("ZELK_REMOTE_CONNECT_TIMEOUT", bad);
        SYS_spawn_options o;
        o.quiet = 1;
        const char* argv[] = {"true", nullptr};
        RemoteResult r;
        EXPECT_EQ(SYS_spawn_remote_opts("h", argv, &o, &r), -1);
        EXPECT_EQ(r.error, EINVAL);
        EXPECT_EQ(r.message, "SYS_spawn_remote_opts: ERROR: ZELK_REMOTE_CONNECT_TIMEOUT '" + std::string(bad) +
                                 "' is not a number of seconds from 0 to 86400\n");
    }
}

// ssh takes an IPv6 address bare: [::1] would be a name to resolve.
TEST_F(RemoteLaunch, BracketedAddressGoesBareToTheRemoteShell) {
    std::string log = dir_.file("args");
    ScopedEnv record("FAKE_RSH_ARGS", log);
    const char* argv[] = {"true", nullptr};
    const struct {
        const char* host;
        const char* word;
    } rows[] = {{"[::1]", "::1"}, {"::1", "::1"}, {"u@[fe80::1%lo]", "u@fe80::1%lo"}, {"[h]", "h"}, {"u@h", "u@h"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        unlink(log.c_str());
        RemoteResult r;
        ASSERT_EQ(SYS_spawn_remote_opts(row.host, argv, nullptr, &r), 0) << r.message;
        std::string words = testing_support::read_file(log);
        std::string head = fake_rsh_in_name(dir_) + '\0' + row.word + '\0';
        EXPECT_EQ(words.substr(0, head.size()), head);
        const char* many[] = {row.host};
        RemoteResult rs[1];
        unlink(log.c_str());
        ASSERT_EQ(SYS_run_on_hosts(many, 1, argv, nullptr, nullptr, rs, nullptr), 0);
        words = testing_support::read_file(log);
        EXPECT_EQ(words.substr(0, head.size()), head);
    }
}

// The remote side's job ends within the wrapper's look interval and the grace.
bool gone_within(pid_t pid, int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        // Signal 0 only asks whether the pid exists. Another error, such as EPERM, means a process
        // is there. A zombie still answers too, so the job must also be reaped within the time.
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself hold blanks and ), so the fields are read from the last
    // one. In "42 (a) b) S 7" close + 2 lands on S, and the number after it is the parent.
    size_t close = stat.rfind(')');
    // A process that is gone gives no text and so -1. Asking for the parent of -1 gives -1 again,
    // which lets calls be nested without a check between them.
    if (close == stat.npos) return -1;
    char state;
    long ppid = -1;
    std::sscanf(stat.c_str() + close + 2, "%c %ld", &state, &ppid);
    return static_cast<pid_t>(ppid);
}

TEST_F(RemoteLaunch, DeadlineEndsTheRemoteJob) {
    struct Row {
        const char* what;
        std::vector<std::string> tail;  // after "probe pidfile FILE"
    };
    const Row rows[] = {
        {"plain", {"sleep", "60000"}},
        {"ignoring SIGTERM", {"ignore", "15", "sleep", "60000"}},
        {"stopped", {"stop", "sleep", "60000"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string pidfile = dir_.file(std::string("pid-") + row.what[0]);
        std::vector<std::string> words = {kProbe, "pidfile", pidfile};
        words.insert(words.end(), row.tail.begin(), row.tail.end());
        std::vector<const char*> argv = pointers(words);
        SYS_spawn_options o;
        // Past the remote side's start even under a sanitizer on two cores: a deadline that falls
        // before it starts nothing remotely, and there would be no job to see ended.
        o.timeout_ms = 2000;
        o.kill_after_ms = 300;
        RemoteResult r;
        ASSERT_EQ(SYS_spawn_remote_opts("h", argv.data(), &o, &r), 0) << r.message;
        EXPECT_EQ(r.timed_out, 1);
        EXPECT_EQ(r.remote_shell_failed, 0);
        pid_t remote = wait_for_pid(pidfile);
        ASSERT_GT(remote, 0);
        EXPECT_TRUE(gone_within(remote, 3000)) << "remote job " << remote << " still runs";
    }
}

TEST_F(RemoteLaunch, KilledLocalSideEndsTheRemoteJob) {
    std::string pidfile = dir_.file("pid");
    const char* argv[] = {kProbe.c_str(), "pidfile", pidfile.c_str(), "sleep", "60000", nullptr};
    pid_t remote = -1;
    std::thread killer([&] {
        remote = wait_for_pid(pidfile);
        // probe <- the wrapper's right side <- wrapper <- session <- reaper <- the remote shell process,
        // whose death loses the connection.
        pid_t rsh = remote > 0 ? parent_of(parent_of(parent_of(parent_of(parent_of(remote))))) : -1;
        if (rsh > 1) kill(rsh, SIGKILL);
    });
    SYS_spawn_options o;
    o.timeout_ms = 30000;
    RemoteResult r;
    int rc = SYS_spawn_remote_opts("h", argv, &o, &r);
    killer.join();
    ASSERT_EQ(rc, 0) << r.message;
    EXPECT_EQ(r.timed_out, 0);
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_EQ(r.remote_shell_failed, 1);
    ASSERT_GT(remote, 0);
    EXPECT_TRUE(gone_within(remote, 3000)) << "remote job " << remote << " still runs";
}

TEST_F(RemoteLaunch, ManyHostsReportTheFailedOnes) {
    const char* hosts[] = {"a", "refused", "b", "c"};
    // sh -c takes the word after the script as $0, so the comparison is y != x and a reachable
    // host exits 0.
    const char* argv[] = {"sh", "-c", "test \"$0\" != x", "y", nullptr};
    RemoteResult rs[4];
    // The report stores indexes into `hosts` here, in memory the caller provides; four slots are
    // enough even if every host fails.
    size_t failed[4] = {};
    SYS_hosts_report report;
    report.failed = failed;
    SYS_run_options run;
    run.max_running = 2;
    SYS_spawn_options o;
    o.capture_err = 1;
    // One host is refused, yet the call returns 0: the result says that the run was carried out,
    // and the report says how it went.
    ASSERT_EQ(SYS_run_on_hosts(hosts, 4, argv, &o, &run, rs, &report), 0);
    EXPECT_EQ(report.failed_count, 1u);
    EXPECT_EQ(failed[0], 1u);
    EXPECT_EQ(report.worst_status, 255);
    EXPECT_EQ(rs[1].remote_shell_failed, 1);
    EXPECT_NE(std::string(rs[1].err, rs[1].err_size).find("Connection refused"), std::string::npos);
    for (size_t i : {0, 2, 3}) {
        EXPECT_EQ(rs[i].exit_status, 0);
        EXPECT_EQ(rs[i].remote_shell_failed, 0);
        EXPECT_EQ(rs[i].err_size, 0u) << rs[i].err;
    }
    const char* seven[] = {"sh", "-c", "exit 7", nullptr};
    for (RemoteResult& r : rs) SYS_spawn_result_release(&r);
    // Only b and c run, both ending with 7. A remote program's own nonzero status counts as
    // failed, although the remote shell worked.
    ASSERT_EQ(SYS_run_on_hosts(hosts + 2, 2, seven, &o, &run, rs, &report), 0);
    EXPECT_EQ(report.failed_count, 2u);
    EXPECT_EQ(report.worst_status, 7);
}

TEST_F(RemoteLaunch, CopyWordsPerMode) {
    std::string log = dir_.file("args");
    ScopedEnv record("FAKE_RSH_ARGS", log);
    std::string rcp = dir_.file("rcp"), scp = dir_.file("scp"), sshpass = dir_.file("sshpass");
    ASSERT_EQ(symlink(FAKE_RSH_PATH, rcp.c_str()), 0);
    ASSERT_EQ(symlink(FAKE_RSH_PATH, scp.c_str()), 0);
    testing_support::write_file(sshpass, "#!/bin/sh\nshift 2\nexec \"$@\"\n", 0700);
    struct Row {
        std::string copy;
        const char* remote;
        const char* local;
        bool to_host;
        std::vector<std::string> tail;  // the words after the copy command's own
        const char* host = "h";
    };
    const Row rows[] = {
        {rcp, "a b'c$d", "x", true, {"x", "h:'a b'\\''c$d'"}},
        {rcp, "r", "-x:y", false, {"h:'r'", "./-x:y"}},
        {scp + " -O", "*[~", "/abs:y", false, {"h:\\*\\[\\~", "/abs:y"}},
        {scp + " -O", "-r", "l", true, {"l", "h:\\./\\-\\r"}},
        {scp + " -qO", "f", "x", true, {"x", "h:\\f"}},
        {scp + " -O", "a/b c", "x", false, {"h:\\a/\\b\\ \\c", "x"}},
        {scp, "~/a *?[b]\\ $c 'd'", "l", true, {"l", "h:./~/a *?[b]\\ $c 'd'"}},  // written to, not globbed
        {scp, "~/a *?[b]\\ $c 'd'", "l", false, {"h:./~/a \\*\\?\\[b]\\\\ $c 'd'", "l"}},
        {scp + " -O -s", "*", "l", false, {"h:\\*", "l"}},
        {scp + " -o Option -P 22", "~x", "l", false, {"h:./~x", "l"}},
        {scp + " -o Option -P 22", "a~x", "l", false, {"h:a~x", "l"}},
        // scp behind a prefix is still scp, its options read from its own word on.
        {"nice -n 5 " + scp, "a*", "l", false, {"h:a\\*", "l"}},
        {"nice -n 5 " + scp + " -O", "a b", "l", false, {"h:\\a\\ \\b", "l"}},
        {sshpass + " -p scp " + scp + " -O", "a", "l", false, {"h:\\a", "l"}},
        // The empty remote name is the home folder in every mode.
        {rcp, "", "l", true, {"l", "h:"}},
        {scp + " -O", "", "l", true, {"l", "h:"}},
        {scp, "", "l", true, {"l", "h:"}},
        // An address holding ':' is bracketed for HOST:PATH, once.
        {scp, "p", "l", true, {"l", "[::1]:p"}, "::1"},
        {scp + " -O", "p", "l", false, {"[::1]:\\p", "l"}, "[::1]"},
        {rcp, "p", "l", true, {"l", "u@[fe80::1%lo]:'p'"}, "u@fe80::1%lo"},
        {scp, "p", "l", true, {"l", "[h]:p"}, "[h]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.copy + " " + row.host + " " + row.remote);
        unlink(log.c_str());
        ScopedEnv copy("ZELK_REMOTE_COPY", row.copy);
        RemoteResult r;
        int rc = row.to_host ? SYS_copy_to_host(row.host, row.local, row.remote, nullptr, &r)
                             : SYS_copy_from_host(row.host, row.remote, row.local, nullptr, &r);
        ASSERT_EQ(rc, 0) << r.message;
        EXPECT_EQ(r.exit_status, 0);
        std::string words = testing_support::read_file(log);
        std::string tail;
        for (const std::string& w : row.tail) tail += w + '\0';
        ASSERT_GE(words.size(), tail.size());
        EXPECT_EQ(words.substr(words.size() - tail.size()), tail);
        EXPECT_EQ(words.find(std::string(1, '\0') + "-T" + '\0'), std::string::npos);
    }
}

// What a copy cannot pass on is refused before the copy command runs.
TEST_F(RemoteLaunch, CopiesThatCannotGoAsAskedAreRefused) {
    std::string log = dir_.file("args");
    ScopedEnv record("FAKE_RSH_ARGS", log);
    std::string scp = dir_.file("scp");
    ASSERT_EQ(symlink(FAKE_RSH_PATH, scp.c_str()), 0);
    const struct {
        std::string copy;
        const char* host;
        const char* remote;
        const char* says;
    } rows[] = {
        {scp + " -O", "h", "a\nb", "newline"},
        {"nice " + scp + " -O", "h", "\n", "newline"},
        {scp, "a/b", "p", "holds '/'"},
        {scp, "[::1", "p", "bracket"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.copy + " " + row.host + " " + row.remote);
        ScopedEnv copy("ZELK_REMOTE_COPY", row.copy);
        for (bool to_host : {true, false}) {
            unlink(log.c_str());
            SYS_spawn_options o;
            o.quiet = 1;
            RemoteResult r;
            errno = 0;
            int rc = to_host ? SYS_copy_to_host(row.host, "l", row.remote, &o, &r)
                             : SYS_copy_from_host(row.host, row.remote, "l", &o, &r);
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(r.error, EINVAL);
            EXPECT_NE(std::string(r.message).find(row.says), std::string::npos) << r.message;
            EXPECT_NE(access(log.c_str(), F_OK), 0) << "the copy command ran";
        }
    }
    // Through an ordinary remote shell a newline is a name's byte like any other.
    ScopedEnv copy("ZELK_REMOTE_COPY", dir_.file("rcp"));
    ASSERT_EQ(symlink(FAKE_RSH_PATH, dir_.file("rcp").c_str()), 0);
    RemoteResult r;
    EXPECT_EQ(SYS_copy_to_host("h", "l", "a\nb", nullptr, &r), 0) << r.message;
}

// scp fetching from a host that sends what it likes, through a -S program: the
// file is written only when it is the one asked for, in both modes.
TEST_F(RemoteLaunch, HostileHostCannotSendAnotherFile) {
    if (access("/usr/bin/scp", X_OK) != 0 || access("/usr/lib/openssh/sftp-server", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/scp or /usr/lib/openssh/sftp-server (install openssh-client and openssh-sftp-server)";
    const std::string asked = "wanted $x 'q' {a,b} *?[1]\t\xe9\"\\.txt";
    std::string served = dir_.file("served");
    ASSERT_EQ(mkdir(served.c_str(), 0700), 0);
    // What a glob of the asked name would find, though the name itself is not there.
    testing_support::write_file(served + "/wanted $x 'q' {a,b} XY1\t\xe9\".txt", "payload");
    testing_support::write_file(served + "/wanted1.txt", "payload");
    ScopedEnv where("HOSTILE_DIR", served);
    // By a name in the scratch folder: the copy command's text is split at blanks, and the build folder may hold one.
    const std::string hostile = dir_.file("hostile_scp_host");
    ASSERT_EQ(symlink(HOSTILE_SCP_HOST_PATH, hostile.c_str()), 0) << hostile;
    const struct {
        const char* name;
        const char* mode;
        const char* sent;      // the legacy host's name for the file, or null: the one asked for
        const char* remote;    // the name asked for
        bool written;
    } rows[] = {
        {"legacy, the asked name", " -O", nullptr, asked.c_str(), true},
        {"legacy, another name", " -O", "evil.txt", "wanted.txt", false},
        {"legacy, a path", " -O", "../evil.txt", "wanted.txt", false},
        {"legacy, a glob's match", " -O", "wanted1.txt", "wanted[1].txt", false},
        {"sftp, a glob's match", "", nullptr, "wanted[1].txt", false},
        {"sftp, the glob of the asked name", "", nullptr, asked.c_str(), false},
        {"sftp, the asked name", "", nullptr, "wanted1.txt", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<std::string> sent;
        if (row.sent) sent = row.sent;
        ScopedEnv name("HOSTILE_NAME", sent);
        ScopedEnv copy("ZELK_REMOTE_COPY", "/usr/bin/scp -q -S " + hostile + row.mode);
        ScratchDir into;
        SYS_spawn_options o;
        o.capture_err = 1;
        o.timeout_ms = 20000;
        RemoteResult r;
        ASSERT_EQ(SYS_copy_from_host("h", row.remote, into.path().c_str(), &o, &r), 0) << r.message;
        std::string err(r.err ? r.err : "", r.err_size);
        std::vector<std::string> files;
        if (DIR* d = opendir(into.path().c_str())) {
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) files.push_back(e->d_name);
            closedir(d);
        }
        if (row.written) {
            EXPECT_EQ(r.exit_status, 0) << err;
            std::string base = row.remote;
            EXPECT_EQ(files, std::vector<std::string>{base}) << err;
            EXPECT_EQ(testing_support::read_file(into.file(base)), "payload");
        } else {
            EXPECT_NE(r.exit_status, 0) << err;
            EXPECT_EQ(files, std::vector<std::string>{}) << err;
        }
    }
}

}  // namespace

// Hosts wait on the network, so the default runs more at once than this machine has processors.
TEST_F(RemoteLaunch, ManyHostsRunThirtyTwoAtOnceByDefault) {
    constexpr size_t n = 40;
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) names.push_back("h" + std::to_string(i));
    std::vector<const char*> hosts = pointers(names);
    const char* argv[] = {"sleep", "0.5", nullptr};
    std::vector<RemoteResult> rs(n);
    ASSERT_EQ(SYS_run_on_hosts(hosts.data(), n, argv, nullptr, nullptr, rs.data(), nullptr), 0);
    size_t most = 0;
    for (const RemoteResult& a : rs) {
        ASSERT_GT(a.pid, 0) << a.message;
        size_t running = 0;
        for (const RemoteResult& b : rs)
            if (b.start_monotonic_ns <= a.start_monotonic_ns && a.start_monotonic_ns < b.start_monotonic_ns + b.wall_ns)
                ++running;
        most = std::max(most, running);
    }
    EXPECT_EQ(most, 32u);
}

// A login shell keeps a readonly name as it is (bash: a message and status 0): refused, never lost.
TEST_F(RemoteLaunch, ReadonlyNameInTheLoginShellIsARefusedStart) {
    struct Row {
        const char* shell;
        const char* prelude;
        std::vector<const char*> set;
        std::vector<const char*> unset;
        const char* refused;  // the name the message gives; null: delivered
    };
    const Row rows[] = {
        {"/bin/sh", "readonly RO=1; ", {"A=1", "RO=2", nullptr}, {nullptr}, "RO"},
        {"/bin/sh", "readonly RO=1; ", {nullptr}, {"DROP", "RO", nullptr}, "RO"},
        {"/bin/bash", "", {"A=1", "EUID=5", nullptr}, {nullptr}, "EUID"},
        {"/bin/bash", "", {"A=1", nullptr}, {"UID", nullptr}, "UID"},
        {"/bin/bash", "readonly RO=1; ", {"A=1", nullptr}, {"DROP", nullptr}, nullptr},
    };
    const char* argv[] = {"sh", "-c", "printf '%s' \"$A\"", nullptr};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.shell) + " " + (row.refused ? row.refused : "(none)"));
        ScopedEnv shell("FAKE_RSH_SHELL", row.shell), prelude("FAKE_RSH_PRELUDE", row.prelude);
        SYS_spawn_options o;
        o.quiet = 1;
        o.capture_out = 1;
        o.env_set = row.set.data();
        o.env_unset = row.unset.data();
        RemoteResult r;
        const char* hosts[] = {"h"};
        RemoteResult on_hosts;
        SYS_hosts_report report;
        ASSERT_EQ(SYS_run_on_hosts(hosts, 1, argv, &o, nullptr, &on_hosts, &report), 0);
        if (!row.refused) {
            ASSERT_EQ(SYS_spawn_remote_opts("h", argv, &o, &r), 0) << r.message;
            EXPECT_EQ(std::string(r.out, r.out_size), "1");
            EXPECT_EQ(report.failed_count, 0u) << on_hosts.message;
            continue;
        }
        const std::string message = std::string("the remote login shell holds '") + row.refused +
                                    "' readonly: env_set or env_unset cannot change it there\n";
        errno = 0;
        EXPECT_EQ(SYS_spawn_remote_opts("h", argv, &o, &r), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(r.error, EINVAL);
        EXPECT_EQ(r.pid, 0);
        EXPECT_EQ(r.remote_shell_failed, 0);
        EXPECT_EQ(r.message, "SYS_spawn_remote_opts: ERROR: " + message);
        EXPECT_EQ(r.out_size, 0u);
        EXPECT_EQ(on_hosts.pid, 0);
        EXPECT_EQ(on_hosts.error, EINVAL);
        EXPECT_EQ(on_hosts.message, "SYS_run_on_hosts: ERROR: " + message);
        EXPECT_EQ(report.failed_count, 1u);
        EXPECT_EQ(report.worst_status, 127);
    }
}
