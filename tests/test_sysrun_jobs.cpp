// SPDX-License-Identifier: MIT
// sysrun --jobs, run as a user would run it: the output of each job whole,
// the order, the summary, the exit status, a stop from the terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/cgroup_support.h"
#include "support/fixtures.h"
#include "support/launch_support.h"
#include "support/pseudo_terminal.h"

using namespace testing_support;

namespace {

// sysrun with a job file holding `jobs`, written in a scratch folder.
class JobFile {
public:
    explicit JobFile(const std::string& jobs) : path_(dir_.file("jobs")) {
        FILE* f = std::fopen(path_.c_str(), "w");
        if (f) {
            std::fwrite(jobs.data(), 1, jobs.size(), f);
            std::fclose(f);
        }
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return dir_.file(name); }

    Ran run(std::vector<std::string> args) const {
        args.insert(args.begin(), {SYSRUN_PATH, "--jobs", path_});
        return run_program(args);
    }

private:
    ScratchDir dir_;
    std::string path_;
};

// The first line of `path` once it is there whole, waiting at most `ms`; "" if it never came.
std::string read_line_within(const std::string& path, int ms) {
    std::string text = read_file(path);
    for (int waited = 0; waited < ms && (text.empty() || text.back() != '\n'); waited += 10) {
        usleep(10000);
        text = read_file(path);
    }
    return text;
}

std::string repeat(const std::string& line, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += line;
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// 50 jobs at once, each writing 1,000 lines one write at a time: each job's
// lines come out as one block, in its order, and none is lost.
TEST(SysrunJobs, EachJobsOutputIsPrintedWhole) {
    std::string jobs;
    for (int j = 1; j <= 50; ++j) jobs += "probe lines 1000 job" + std::to_string(j) + "\n";
    JobFile file(jobs);
    Ran ran = file.run({"-j", "50"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    std::vector<std::string> lines = lines_of(ran.out);
    ASSERT_EQ(lines.size(), 50000u);
    std::map<std::string, int> seen;
    for (size_t block = 0; block < 50; ++block) {
        const std::string first = lines[block * 1000];
        const std::string job = first.substr(0, first.find(' '));
        SCOPED_TRACE("block " + std::to_string(block) + ", " + job);
        EXPECT_EQ(seen[job]++, 0) << "printed twice";
        for (int i = 0; i < 1000; ++i)
            ASSERT_EQ(lines[block * 1000 + i], job + " " + std::to_string(i + 1)) << "mixed or out of order";
    }
    EXPECT_EQ(seen.size(), 50u);
}

// Jobs that end in the opposite order of the file: --keep-order prints them
// in the file's, stdout and stderr each; --tag puts the job's number before
// every line, a last line without its newline included.
TEST(SysrunJobs, KeepOrderAndTag) {
    JobFile file(
        "probe sleep 600 write 1 one 2 e1\n"
        "probe sleep 400 lines 2 two\n"
        "\n"
        "probe sleep 200 write 1 three 2 e3\n"
        "probe write 1 four\n");
    struct Row {
        std::vector<std::string> args;
        std::string out, err_start;
    };
    const Row rows[] = {
        {{"--keep-order"}, "onetwo 1\ntwo 2\nthreefour", "e1e3sysrun: 4 jobs"},
        {{"--keep-order", "--tag"}, "1\tone2\ttwo 1\n2\ttwo 2\n3\tthree4\tfour", "1\te13\te3sysrun: 4 jobs"},
        {{"--tag", "-j", "1"}, "1\tone2\ttwo 1\n2\ttwo 2\n3\tthree4\tfour", "1\te13\te3sysrun: 4 jobs"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        Ran ran = file.run(row.args);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.out, row.out);
        EXPECT_EQ(ran.err.substr(0, row.err_start.size()), row.err_start) << ran.err;
    }
}

// Word lists separated by NULs: the words as they are, blanks and quotes kept.
TEST(SysrunJobs, ReadsWordListsWithNull) {
    JobFile file(std::string("probe\0args\0a  b\0\"q\"\0\0probe\0write\0001\0x\0\0", 37));
    Ran ran = file.run({"-j", "1", "--argv", "--null"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "probe\nargs\na  b\n\"q\"\nx");
}

// A job's files serve the next job only once nothing of its group is left:
// a leftover that writes later writes into no other job's output.
TEST(SysrunJobs, ALeftoverWritesIntoNoOtherJob) {
    const char jobs[] = "sh\0-c\0(sleep 0.2; echo late) & echo a\0\0probe\0sleep\0" "600\0write\0" "1\0b\0\0";
    JobFile file(std::string(jobs, sizeof jobs - 1));
    Ran ran = file.run({"-j", "1", "--argv", "--null"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "a\nb");
}

// The exit status counts the failed jobs up to 100 (101 for more); 255 is
// sysrun's own trouble; --halt-on-error gives the first failed job's status.
TEST(SysrunJobs, ExitStatusAndSummary) {
    struct Row {
        const char* name;
        std::string jobs;
        std::vector<std::string> args;
        int status;
        std::string summary;  // the last line of stderr, from its start
    };
    const std::string ok = "probe exit 0\n";
    const Row rows[] = {
        {"all succeed", repeat(ok, 3), {}, 0, "sysrun: 3 jobs, 0 failed, 0 timed out; slowest: job "},
        {"two fail", ok + "probe exit 3\nprobe kill 9\n" + ok, {}, 2, "sysrun: 4 jobs, 2 failed, 0 timed out"},
        {"100 fail", repeat("probe exit 1\n", 100) + ok, {}, 100, "sysrun: 101 jobs, 100 failed,"},
        {"101 fail", repeat("probe exit 1\n", 101), {}, 101, "sysrun: 101 jobs, 101 failed,"},
        {"256 fail", repeat("probe exit 1\n", 256), {}, 101, "sysrun: 256 jobs, 256 failed,"},
        {"a deadline", ok + "probe sleep 20000\n", {"-t", "0.3", "-k", "0.1"}, 1, "sysrun: 2 jobs, 1 failed, 1 timed out"},
        {"an empty file", "", {}, 0, "sysrun: 0 jobs, 0 failed, 0 timed out"},
        {"halt: a signal", ok + "probe kill 15\nprobe sleep 100 exit 4\n", {"--halt-on-error", "-j", "1"}, 128 + 15,
         "sysrun: 3 jobs, 1 failed, 0 timed out, 1 not started"},
        {"halt: an exit", "probe exit 7\n", {"--halt-on-error"}, 7, "sysrun: 1 job, 1 failed"},
        {"halt: a deadline", "probe sleep 20000\n", {"--halt-on-error", "-t", "0.2", "-k", "0"}, 124,
         "sysrun: 1 job, 1 failed, 1 timed out"},
        {"halt: no start", "no-such-program-here\n", {"--halt-on-error"}, 127, "sysrun: 1 job, 1 failed"},
        {"usage: a TEXT too", ok, {"probe exit 0"}, 255, "usage: sysrun"},
        {"usage: -j 0", ok, {"-j", "0"}, 255, "usage: sysrun"},
        {"usage: a bad option first", ok, {"--bogus"}, 255, "usage: sysrun"},
        {"usage: --log", ok, {"--log", "x"}, 255, "usage: sysrun"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        JobFile file(row.jobs);
        Ran ran = file.run(row.args);
        EXPECT_EQ(ran.status, row.status) << ran.err;
        std::vector<std::string> err = lines_of(ran.err);
        ASSERT_FALSE(err.empty());
        std::string last = err.back();
        if (row.summary.rfind("usage", 0) == 0)  // the usage's first line, however many follow
            for (const std::string& line : err)
                if (line.rfind("usage", 0) == 0) last = line;
        EXPECT_EQ(last.substr(0, row.summary.size()), row.summary) << ran.err;
        EXPECT_EQ(ran.err.find('\r'), std::string::npos) << "a progress line where stderr is no terminal";
    }
    Ran unreadable = run_program({SYSRUN_PATH, "--jobs", "/nonexistent/jobs"});
    EXPECT_EQ(unreadable.status, 255);
    EXPECT_EQ(unreadable.err, "sysrun: cannot read job file '/nonexistent/jobs': No such file or directory\n");
    Ran plain = run_program({SYSRUN_PATH, "--tag", "probe exit 0"});
    EXPECT_EQ(plain.status, 2) << "without --jobs a usage error stays 2";
}

// A line that cannot become a program has its own message, naming the line;
// the other jobs run, and it counts as failed.
TEST(SysrunJobs, ABadLineFailsAlone) {
    JobFile file("probe write 1 a\nprobe write 1 SUB[UNCLOSED\n\nno-such-program-here\nprobe write 1 b\n");
    Ran ran = file.run({"-j", "1"});
    EXPECT_EQ(ran.status, 2) << ran.err;
    EXPECT_EQ(ran.out, "ab");
    for (const char* name : {"sysrun: job 2 (line 2): ", "sysrun: job 3 (line 4): "})
        EXPECT_NE(ran.err.find(name), std::string::npos) << name << " in\n" << ran.err;
    EXPECT_NE(ran.err.find("no-such-program-here"), std::string::npos) << ran.err;
}

// A line has no cap on its length or words, and keeps the text rules
// (SUB[NAME], quotes kept); with --shell each line is a /bin/sh command.
TEST(SysrunJobs, LongLinesAndShellLines) {
    std::string words, listed;
    for (int i = 0; i < 400; ++i) {
        words += " word" + std::to_string(i) + "-padded-to-be-long";
        listed += "word" + std::to_string(i) + "-padded-to-be-long\n";
    }
    ScopedEnv env("SYSRUN_JOBS_VALUE", "v");
    struct Row {
        const char* name;
        std::string jobs;
        std::vector<std::string> args;
        std::string out;
    };
    const Row rows[] = {
        {"400 words, 12,000 characters", "probe args" + words + "\n", {}, "probe\nargs\n" + listed},
        {"text rules", "probe args \"a  b\" SUB[SYSRUN_JOBS_VALUE]\n", {}, "probe\nargs\n\"a  b\"\nv\n"},
        {"a pipe", "echo a | tr a b\n", {"--shell"}, "b\n"},
        {"cd and &&", "cd / && pwd\n", {"--shell"}, "/\n"},
        {"quotes and a redirection", "printf '%s' \"x  y\" 2>/dev/null\n", {"--shell"}, "x  y"},
        {"a long shell line", "echo" + words + " | wc -w\n", {"--shell"}, "400\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        JobFile file(row.jobs);
        Ran ran = file.run(row.args);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.out, row.out);
    }
    JobFile words_file(std::string("probe\0exit\0" "0\0\0", 14));
    EXPECT_EQ(words_file.run({"--argv", "--null", "--shell"}).status, 255) << "--shell with word lists";
}

// A line piped in starts while the writer still holds the pipe open: the
// writer closes it only once the job has written its pid (or after 10 s).
TEST(SysrunJobs, ALinePipedInStartsBeforeTheEndOfInput) {
    ScratchDir dir;
    const std::string pid = dir.file("pid"), seen = dir.file("seen");
    const std::string script = "{ echo \"probe pidfile " + pid + "\"; i=0; while [ ! -s " + pid +
                               " ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; "
                               "if [ -s " + pid + " ]; then echo before > " + seen + "; else echo after > " + seen +
                               "; fi; } | exec \"$0\" --jobs -";
    Ran ran = run_program({"sh", "-c", script, SYSRUN_PATH});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(read_file(seen), "before\n") << "the job started only at the end of its input";
}

// A job's output that cannot be kept (here sysrun's file size limit, which
// its pipes do not feel) fails the job and the run, and says so.
TEST(SysrunJobs, OutputThatCannotBeKeptFailsTheJob) {
    JobFile file("probe lines 100000 a-line-of-output\nprobe exit 0\n");
    Ran ran = run_program({"sh", "-c", "trap '' XFSZ; ulimit -f 400; exec \"$0\" \"$@\"", SYSRUN_PATH, "-j", "1",
                           "--jobs", file.path()});
    EXPECT_EQ(ran.status, 255) << ran.err;
    EXPECT_NE(ran.err.find("sysrun: job 1 (line 1): its output could not be kept in '"), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("sysrun: 2 jobs, 1 failed"), std::string::npos) << ran.err;
}

// Jobs that end out of order, some with more output than fits in memory:
// --keep-order prints each whole in the file's order.
TEST(SysrunJobs, KeepOrderWithLargeOutputs) {
    JobFile file("probe sleep 300 lines 20000 one\nprobe lines 30000 two\nprobe sleep 100 write 1 three\n"
                 "probe lines 5 four\n");
    Ran ran = file.run({"-j", "4", "--keep-order"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    std::string want;
    for (int i = 1; i <= 20000; ++i) want += "one " + std::to_string(i) + "\n";
    for (int i = 1; i <= 30000; ++i) want += "two " + std::to_string(i) + "\n";
    want += "three";
    for (int i = 1; i <= 5; ++i) want += "four " + std::to_string(i) + "\n";
    EXPECT_TRUE(ran.out == want) << "output of " << ran.out.size() << " bytes, not " << want.size();
}

// Output that cannot be written stops the batch: no more jobs start, and
// sysrun says so and exits 255.
TEST(SysrunJobs, OutputThatCannotBeWrittenStopsTheBatch) {
    ScratchDir dir;
    const std::string never = dir.file("never");
    JobFile file("probe write 1 a\nprobe pidfile " + never + "\n");
    Ran ran = run_program({"sh", "-c", "exec \"$0\" \"$@\" >/dev/full", SYSRUN_PATH, "-j", "1", "--jobs", file.path()});
    EXPECT_EQ(ran.status, 255);
    EXPECT_NE(ran.err.find("sysrun: cannot write job 1's output to standard output: No space left on device\n"),
              std::string::npos)
        << ran.err;
    EXPECT_NE(access(never.c_str(), F_OK), 0) << "a job started after the failed write";
}

// A Ctrl-C on the terminal: the running jobs' groups end, a job that ignores
// SIGTERM after the grace, no job waiting starts, and sysrun dies by SIGINT.
// On the terminal a progress line is drawn.
TEST(SysrunJobs, CtrlCEndsEveryGroupAndSysrun) {
    ScratchDir dir;
    std::string jobs = "probe exit 0\n";
    for (int j = 0; j < 3; ++j)
        jobs += "probe ignore 15 pidfile " + dir.file("pid" + std::to_string(j)) + " grandchild 30000 sleep 30000\n";
    jobs += "probe pidfile " + dir.file("never") + "\n";
    {
        FILE* f = std::fopen(dir.file("jobs").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(jobs.c_str(), f);
        std::fclose(f);
    }
    OnTerminal term({SYSRUN_PATH, "-j", "3", "-t", "60", "-k", "0.3", "--jobs", dir.file("jobs")});
    ASSERT_TRUE(term.started());
    std::vector<pid_t> groups;
    for (int j = 0; j < 3; ++j) {
        pid_t pid = static_cast<pid_t>(std::atol(read_line_within(dir.file("pid" + std::to_string(j)), 5000).c_str()));
        ASSERT_GT(pid, 0) << "job " << j + 2 << " did not start";
        groups.push_back(pid);  // each job leads its own group
    }
    term.type("\x03");
    int status = term.finish(10000);
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << term.output();
    for (pid_t g : groups) EXPECT_TRUE(group_gone_within(g, 3000)) << "group " << g << " is left";
    EXPECT_NE(term.output().find("1 done, 3 running, 0 failed"), std::string::npos) << term.output();
    EXPECT_NE(access(dir.file("never").c_str(), F_OK), 0) << "a job started after the stop";
}

double realtime_s() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) fields.push_back(line.substr(at, tab - at));
    fields.push_back(line.substr(at));
    return fields;
}

// --joblog: the header, then a line per job as it ends, each column in its
// form: an exit, a death by signal, a timeout that SIGTERM ended and one that
// needed SIGKILL, a start that failed.
TEST(SysrunJobs, JoblogLines) {
    struct Row {
        std::string command;
        std::string exitval, signal;
        double least_runtime;
    };
    const Row rows[] = {
        {"probe sleep 200 exit 3", "3", "0", 0.2},
        {"probe kill 9", "0", "9", 0},
        {"probe sleep 20000", "-1", "15", 0.5},
        {"probe ignore 15 sleep 20000", "-1", "9", 0.8},
        {"no-such-program-here", "127", "0", 0},
        {"probe exit 0", "0", "0", 0},
        {"probe onterm 100 /dev/null sleep 20000", "-1", "15", 0.5},
    };
    std::string jobs;
    for (const Row& row : rows) jobs += row.command + "\n";
    JobFile file(jobs);
    const std::string log = file.file("joblog");
    const double before = realtime_s();
    Ran ran = file.run({"-j", "7", "-t", "0.5", "-k", "0.3", "--joblog", log});
    const double after = realtime_s();
    EXPECT_EQ(ran.status, 6) << ran.err;
    std::vector<std::string> lines = lines_of(read_file(log));
    ASSERT_EQ(lines.size(), 1 + std::size(rows)) << read_file(log);
    EXPECT_EQ(lines[0], "Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand");
    std::vector<bool> seen(std::size(rows));
    const std::regex start_form("[0-9]+\\.[0-9]{3}"), runtime_form(" *[0-9]+\\.[0-9]{3}");
    for (size_t i = 1; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        std::vector<std::string> f = fields_of(lines[i]);
        ASSERT_EQ(f.size(), 9u);
        const size_t seq = std::strtoul(f[0].c_str(), nullptr, 10);
        ASSERT_TRUE(seq >= 1 && seq <= std::size(rows)) << f[0];
        EXPECT_FALSE(seen[seq - 1]) << "twice";
        seen[seq - 1] = true;
        const Row& row = rows[seq - 1];
        EXPECT_EQ(f[1], ":");
        EXPECT_TRUE(std::regex_match(f[2], start_form)) << f[2];
        EXPECT_GE(std::stod(f[2]), before - 0.001);
        EXPECT_LE(std::stod(f[2]), after);
        EXPECT_EQ(f[3].size(), 10u) << "right-aligned in 10 columns";
        EXPECT_TRUE(std::regex_match(f[3], runtime_form)) << f[3];
        EXPECT_GE(std::stod(f[3]), row.least_runtime);
        EXPECT_LE(std::stod(f[2]) + std::stod(f[3]), after + 0.001) << "ended before sysrun did";
        EXPECT_EQ(f[4], "0");
        EXPECT_EQ(f[5], "0");
        EXPECT_EQ(f[6], row.exitval);
        EXPECT_EQ(f[7], row.signal);
        EXPECT_EQ(f[8], row.command);
    }
    // Lines go in as jobs end: the quick ones before those the deadline ended.
    EXPECT_EQ(fields_of(lines.back())[7], "9") << "the SIGKILL came last";
}

// Word lists are named by their words; a job never started (after a halt)
// has no line; a job log that cannot be opened stops sysrun before any job.
TEST(SysrunJobs, JoblogOfWordListsHaltsAndBadPaths) {
    JobFile words(std::string("probe\0write\0" "1\0a b\0\0probe\0exit\0" "4\0\0probe\0exit\0" "0\0\0", 42));
    const std::string log = words.file("joblog");
    Ran ran = words.run({"-j", "1", "--argv", "--null", "--halt-on-error", "--joblog", log});
    EXPECT_EQ(ran.status, 4) << ran.err;
    std::vector<std::string> lines = lines_of(read_file(log));
    ASSERT_EQ(lines.size(), 3u) << read_file(log);
    EXPECT_EQ(fields_of(lines[1])[8], "probe write 1 a b");
    EXPECT_EQ(fields_of(lines[2])[0], "2");
    EXPECT_EQ(fields_of(lines[2])[6], "4");

    ScratchDir dir;
    const std::string never = dir.file("never");
    JobFile file("probe pidfile " + never + "\n");
    Ran refused = file.run({"--joblog", dir.file("no-such-folder/joblog")});
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.err, "sysrun: cannot open job log '" + dir.file("no-such-folder/joblog") +
                               "': No such file or directory\n");
    EXPECT_NE(access(never.c_str(), F_OK), 0) << "a job started without its log";
    Ran full = file.run({"--joblog", "/dev/full"});
    EXPECT_EQ(full.status, 255);
    EXPECT_EQ(full.err, "sysrun: cannot write to job log '/dev/full': No space left on device\n");
}

// The limits and --usage reach every job.
TEST(SysrunJobs, LimitsAndUsageForEachJob) {
    const std::string nofile = std::to_string(RLIMIT_NOFILE);
    JobFile file("probe limit " + nofile + "\nprobe spin 100 limit " + nofile + "\n");
    Ran ran = file.run({"-j", "2", "--keep-order", "--limit", "nofile=16:48", "--usage"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "16 48\n16 48\n");
    const std::regex form("sysrun: usage: job=([12]) wall=[0-9.]+ user=[0-9.]+ system=[0-9.]+ peak_rss=[1-9][0-9]*");
    std::map<std::string, int> jobs;
    for (const std::string& line : lines_of(ran.err)) {
        std::smatch m;
        if (std::regex_match(line, m, form)) ++jobs[m[1]];
    }
    EXPECT_EQ(jobs["1"], 1) << ran.err;
    EXPECT_EQ(jobs["2"], 1) << ran.err;
    Ran refused = file.run({"--limit", "nofile=9:8"});
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.err.rfind("sysrun: option --limit sets a soft limit above the hard limit for nofile: '9:8'\n", 0),
              0u)
        << refused.err;
}

// Each job in a cgroup of its own, none left behind.
TEST(SysrunJobs, EachJobInACgroupOfItsOwn) {
    // valgrind traces this process only, not sysrun, so nothing of the cgroup path is checked
    // there; one 2-core run under it timed out here.
    if (running_under_valgrind()) GTEST_SKIP() << "sysrun is not traced under valgrind";
    std::string why;
    if (writable_own_cgroup(why).empty()) GTEST_SKIP() << why;
    JobFile file("probe cgroup\nprobe cgroup\nprobe detached 30000\n");
    Ran ran = file.run({"-j", "3", "--keep-order", "--cgroup"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::vector<std::string> lines = lines_of(ran.out);
    ASSERT_EQ(lines.size(), 3u) << ran.out;
    EXPECT_NE(lines[0], lines[1]);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(lines[i].find("/sysspawn-"), std::string::npos) << lines[i];
        EXPECT_NE(access((cgroup_mount() + lines[i]).c_str(), F_OK), 0) << lines[i] << " left behind";
    }
    pid_t detached = static_cast<pid_t>(std::atol(lines[2].c_str()));
    ASSERT_GT(detached, 0);
    EXPECT_TRUE(group_gone_within(detached, 1000)) << "the setsid child outlived its job's cgroup";
    if (!live_in_group(detached).empty()) kill(detached, SIGKILL);
}

// sysrun asks for its jobs to end with it only where the kernel has pidfds.
bool have_pidfds() {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    if (fd >= 0) close(fd);
    return fd >= 0;
}

// A CI runner ends its step with SIGKILL to sysrun: 500 ms later nothing of
// any running job is left, a grandchild in its group included.
TEST(SysrunJobs, SigkillToSysrunEndsEveryJob) {
    if (!have_pidfds()) GTEST_SKIP() << "no pidfds (before Linux 5.3, or valgrind): sysrun's jobs outlive it there";
    ScratchDir dir;
    std::string jobs;
    for (int j = 0; j < 3; ++j)
        jobs += "probe pidfile " + dir.file("pid" + std::to_string(j)) + " grandchild 30000 sleep 30000\n";
    jobs += "probe ignore 15 pidfile " + dir.file("pid3") + " grandchild 30000 sleep 30000\n";
    write_file(dir.file("jobs"), jobs);
    std::vector<std::string> argv = {SYSRUN_PATH, "-j", "4", "--jobs", dir.file("jobs")};
    std::vector<char*> ptrs = argv_pointers(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t sysrun = -1;
    ASSERT_EQ(posix_spawn(&sysrun, ptrs[0], &actions, nullptr, ptrs.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    std::vector<pid_t> groups;
    for (int j = 0; j < 4; ++j) {
        pid_t pid = static_cast<pid_t>(std::atol(read_line_within(dir.file("pid" + std::to_string(j)), 5000).c_str()));
        if (pid > 0) groups.push_back(pid);  // each job leads its own group
    }
    kill(sysrun, SIGKILL);
    int status = 0;
    waitpid(sysrun, &status, 0);
    ASSERT_EQ(groups.size(), 4u) << "a job did not start";
    usleep(500000);
    for (pid_t g : groups) {
        EXPECT_EQ(live_in_group(g).size(), 0u) << "left of job group " << g << " 500 ms after sysrun's death";
        for (pid_t pid : live_in_group(g)) kill(pid, SIGKILL);
    }
}

}  // namespace
