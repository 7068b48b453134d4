// SPDX-License-Identifier: MIT
// sysrun: runs one command text through the library, or shows how the
// library reads it.
#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sysrun_jobs.h"
#include "sysrun_limits.h"
#include "sysrun_remote.h"
#include "sysrun_run.h"
#include "sysspawn.h"

namespace {

// Turns sysrun's command line into one request and hands it to the code that runs it or prints how
// the library reads it. parse_options walks the options with getopt_long and fills an Options;
// parse and parse_remote then refuse combinations that exclude each other and take the operands
// from optind on. main dispatches on the result: jobs, a copy, a remote command, one of the
// printing modes, or a plain run. The parsing functions share one convention: -1 means go on, and
// 0 or more is the exit status to return at once. Usage errors return usage_status, which main
// sets before it parses.
constexpr int kUsageError = 2;
// Holds the status that usage_error returns. It is a variable because a batch command line needs
// another number: 2 could also mean that two jobs failed.
int usage_status = kUsageError;  // sysrun::kJobsUsageError with --jobs

// Printed to stderr after the message of a usage error, and to stdout in front of kHelp by --help.
const char kUsage[] =
    "usage: sysrun [OPTIONS] [--] TEXT\n"
    "       sysrun [OPTIONS] --argv [--] PROGRAM [ARG...]\n"
    "       sysrun [OPTIONS] [-j N] --jobs FILE|-\n"
    "       sysrun [OPTIONS] --host H | --hosts H1,H2,... | --hosts-file FILE [--] TEXT\n"
    "       sysrun [OPTIONS] --host H ... --argv [--] PROGRAM [ARG...]\n"
    "       sysrun [-t SECS] [-l FILE] --copy-to HOST:PATH | --copy-from HOST:PATH [--] FILE\n"
    "       sysrun --subs|--split [--] TEXT | --remote | --help | --version\n";

const char kHelp[] =
    "Runs TEXT, a program name and its arguments, the way the library does:\n"
    "every SUB[NAME] is replaced by the value of environment variable NAME\n"
    "(UNDEFINED when unset), the text is cut into words at white space outside\n"
    "double quotes (the quotes are kept), and the first word is looked up on PATH.\n"
    "\n"
    "  TEXT                run it, wait, and exit with its exit status\n"
    "  -a, --argv          the arguments after the options are the words themselves:\n"
    "                      no substitution, no splitting, blanks and quotes kept\n"
    "  -C, --chdir DIR     run the program in folder DIR, where a program name\n"
    "                      such as ./x is found; DIR and FILE themselves are\n"
    "                      taken from sysrun's own folder\n"
    "  -l, --log FILE      send the program's stdout and stderr to FILE (truncated);\n"
    "                      also --log=FILE and -lFILE\n"
    "  -t, --timeout SECS  after SECS (decimal, suffix s, m, h or d; 0: none) send\n"
    "                      SIGTERM and SIGCONT to the program's process group, and\n"
    "                      exit 124\n"
    "  -k, --kill-after SECS\n"
    "                      with --timeout: SIGKILL to what is left of the group this\n"
    "                      long after the SIGTERM, or after a signal passed on\n"
    "                      (default 2; 0: at once); sysrun returns once none is left\n"
    "      --end-group     with --timeout: when the program ends, what it left in its\n"
    "                      process group gets SIGTERM, and SIGKILL --kill-after later\n"
    "      --close-fds     the program gets only descriptors 0, 1 and 2\n"
    "      --limit NAME=SOFT[:HARD]\n"
    "                      set resource limit NAME for the program (repeatable):\n"
    "                      as, core, cpu, data, fsize, locks, memlock, msgqueue,\n"
    "                      nice, nofile, nproc, rss, rtprio, rttime, sigpending,\n"
    "                      stack; each value a number or unlimited, SOFT alone\n"
    "                      sets both\n"
    "      --cgroup        run the program (each job) in a cgroup v2 of its own,\n"
    "                      made in sysrun's own cgroup: the deadline and a stop\n"
    "                      reach every process in it, those that left the process\n"
    "                      group included, and when the program ends what it left\n"
    "                      there gets SIGTERM, SIGKILL --kill-after later, before\n"
    "                      the cgroup is removed; the program leads a process\n"
    "                      group of its own, as with --timeout\n"
    "      --cgroup-parent DIR\n"
    "                      make that cgroup in cgroup folder DIR (implies --cgroup)\n"
    "      --memory-max BYTES\n"
    "                      the cgroup's memory.max (suffix K, M or G; implies\n"
    "                      --cgroup; the parent must enable the memory controller)\n"
    "      --pids-max N    the cgroup's pids.max (implies --cgroup)\n"
    "      --cpu-max QUOTA[/PERIOD]\n"
    "                      the cgroup's cpu.max: QUOTA microseconds (or max) of CPU\n"
    "                      in every PERIOD (default 100000; implies --cgroup)\n"
    "      --usage         when the program ends, one line on stderr:\n"
    "                      sysrun: usage: wall=S user=S system=S peak_rss=BYTES\n"
    "                      (seconds with six decimals), with --cgroup followed by\n"
    "                      cgroup_user=S cgroup_system=S memory_peak=BYTES\n"
    "                      pids_peak=N oom_killed=0|1; with --jobs one per job,\n"
    "                      job=N after \"usage: \"\n"
    "      --outlive       the program (each job) lives on when sysrun is killed;\n"
    "                      by default a killed sysrun, SIGKILL included, ends it,\n"
    "                      with --timeout or --jobs its process group, with\n"
    "                      --cgroup its cgroup\n"
    "  -e, --env NAME=VALUE\n"
    "                      set NAME to VALUE for the program (repeatable; the last\n"
    "                      of a NAME wins)\n"
    "  -u, --unset NAME    remove NAME from the program's environment (repeatable)\n"
    "  -i, --ignore-environment\n"
    "                      start the program with an empty environment, to which\n"
    "                      the -e entries are added\n"
    "  -n, --no-wait       start the program, print its pid (in the form of $!; the\n"
    "                      calling shell cannot wait for it) and exit 0\n"
    "  -s, --subs TEXT     print TEXT with its references replaced, and exit\n"
    "  -w, --split TEXT    print the words of the substituted TEXT, one per line as\n"
    "                      [word]\n"
    "  -r, --remote        print the remote shell and copy commands\n"
    "                      (ZELK_REMOTE_SHELL, ZELK_REMOTE_COPY; defaults rsh, rcp)\n"
    "      --jobs FILE     run each line of FILE (-: standard input) as a TEXT, -j\n"
    "                      at once, with the options above applied to each, and\n"
    "                      print each one's output whole when it ends; each job\n"
    "                      starts as soon as its line is read\n"
    "  -j, --max-running N with --jobs: N jobs at once (default: the processors)\n"
    "      --null          with --jobs and --argv: FILE holds word lists, each word\n"
    "                      ended by a NUL and each list by an empty word\n"
    "      --shell         with --jobs: run each line as /bin/sh -c LINE (always\n"
    "                      /bin/sh, not $SHELL), so pipes, redirections and &&\n"
    "                      work; without it a line is a TEXT of any length\n"
    "      --keep-order    with --jobs: print the jobs' output in FILE's order\n"
    "      --tag           with --jobs: start each line of output with the job's\n"
    "                      number and a tab\n"
    "      --halt-on-error with --jobs: after the first failed job start no more,\n"
    "                      end the running ones and exit with its status\n"
    "      --joblog FILE   with --jobs: a line per job into FILE as it ends, after\n"
    "                      the header \"Seq Host Starttime JobRuntime Send Receive\n"
    "                      Exitval Signal Command\", tab-separated: its number in\n"
    "                      the job file, \":\", its start in epoch seconds, its run\n"
    "                      time (%10.3f), 0, 0, its exit status and signal (a\n"
    "                      signal: 0 and N; a timeout: -1 and 15, or 9 when it was\n"
    "                      killed; could not start: 127 and 0), its command\n"
    "      --host H        run the command on host H through the remote shell\n"
    "                      (ZELK_REMOTE_SHELL): TEXT is split here, then every word\n"
    "                      is quoted so the remote program gets exactly these words;\n"
    "                      -C, -e, -u and -i apply on H; its output as it comes\n"
    "      --hosts H1,H2,... the same on every host, -j at once (default 32); each\n"
    "                      host's output printed whole when it ends, every line\n"
    "                      after \"HOST: \"; a line per failed host at the end\n"
    "      --hosts-file FILE the hosts one per line (-: standard input); blank\n"
    "                      lines and lines starting with # are skipped\n"
    "      --group         with --hosts: a heading \"== HOST\" and its output as it is,\n"
    "                      instead of the host in front of every line\n"
    "      --stdin         with --host: the remote program reads sysrun's standard\n"
    "                      input (default: /dev/null, for every remote command)\n"
    "      --copy-to HOST:PATH FILE\n"
    "                      copy local FILE to PATH on HOST through the remote copy\n"
    "                      command (ZELK_REMOTE_COPY); an empty PATH: the remote home\n"
    "      --copy-from HOST:PATH FILE\n"
    "                      copy PATH on HOST to local FILE\n"
    "  -h, --help          print this text\n"
    "      --version       print sysrun's version, which is the library's\n"
    "  --                  end of options: the next argument is TEXT even if it\n"
    "                      begins with -\n"
    "\n"
    "Options go before TEXT; everything from TEXT on is not read as an option.\n"
    "-i, then -u, then -e apply, whatever their order. They change the program's\n"
    "environment only: SUB[NAME] reads sysrun's own. With any of them the program\n"
    "is looked up on the PATH it gets (/bin:/usr/bin where it has none).\n"
    "While sysrun waits, a SIGTERM, SIGINT or SIGHUP sent to it is passed on to the\n"
    "program alone: programs it started get nothing from sysrun. With --timeout it\n"
    "goes to the program's process group instead, and SIGKILL follows --kill-after\n"
    "later if anything of the group is still there. A Ctrl-C that the terminal sent\n"
    "to the program as well is not passed on a second time. A process that calls\n"
    "setsid leaves the group and is out of reach: run such a job in a cgroup.\n"
    "\n"
    "Exit status: the program's own exit status passes through; when signal N\n"
    "ended it, sysrun ends by N too, dumping no core, so a shell sees that death\n"
    "and gives 128+N (sysrun exits 128+N where N cannot end it); 124 when\n"
    "--timeout ended it; 127 when it cannot be started; 2 when sysrun's own\n"
    "arguments are wrong; 1 when sysrun cannot write its output or --subs or\n"
    "--split cannot read the text. A program can exit with any of these too: the\n"
    "messages on stderr tell which.\n"
    "\n"
    "With --jobs: 0 when every job succeeded, 1 to 100 for the number of jobs\n"
    "that failed, 101 for more, 255 when sysrun's own arguments are wrong or FILE\n"
    "cannot be read; with --halt-on-error the first failed job's status (124 for\n"
    "a timeout, 127 when it could not start, 128+N for signal N). A SIGINT,\n"
    "SIGTERM or SIGHUP ends every running job's process group, SIGKILL following\n"
    "--kill-after later, and then sysrun by that signal.\n"
    "\n"
    "With --host: the remote program's status, 255 when the remote shell failed\n"
    "(cannot connect, host key, authentication: no status came back), 124, 127 as\n"
    "above. With --hosts: as with --jobs, counting failed hosts; -j, --keep-order,\n"
    "--halt-on-error and --timeout (each host's deadline) apply. A deadline or a\n"
    "stop signal ends the remote command too, not only the local remote shell.\n"
    "The copies exit with the copy command's status.\n";

// Values of the options that have no short form.
enum LongOnly { kCloseFds = 1, kVersion = 2, kEndGroup = 3, kJobs = 4, kNull = 5, kKeepOrder = 6, kTag = 7,
                kHaltOnError = 8, kHost = 9, kHosts = 10, kHostsFile = 11, kGroup = 12, kStdin = 13, kCopyTo = 14,
                kCopyFrom = 15, kCgroup = 16, kCgroupParent = 17, kLimit = 18, kMemoryMax = 19, kPidsMax = 20,
                kCpuMax = 21, kCostLine = 22, kOutlive = 23, kJoblog = 24, kShell = 25 };

const option kLongOptions[] = {
    {"argv", no_argument, nullptr, 'a'},
    {"cgroup", no_argument, nullptr, kCgroup},
    {"cgroup-parent", required_argument, nullptr, kCgroupParent},
    {"chdir", required_argument, nullptr, 'C'},
    {"close-fds", no_argument, nullptr, kCloseFds},
    {"copy-from", required_argument, nullptr, kCopyFrom},
    {"copy-to", required_argument, nullptr, kCopyTo},
    {"cpu-max", required_argument, nullptr, kCpuMax},
    {"end-group", no_argument, nullptr, kEndGroup},
    {"env", required_argument, nullptr, 'e'},
    {"group", no_argument, nullptr, kGroup},
    {"halt-on-error", no_argument, nullptr, kHaltOnError},
    {"help", no_argument, nullptr, 'h'},
    {"host", required_argument, nullptr, kHost},
    {"hosts", required_argument, nullptr, kHosts},
    {"hosts-file", required_argument, nullptr, kHostsFile},
    {"ignore-environment", no_argument, nullptr, 'i'},
    {"joblog", required_argument, nullptr, kJoblog},
    {"jobs", required_argument, nullptr, kJobs},
    {"keep-order", no_argument, nullptr, kKeepOrder},
    {"kill-after", required_argument, nullptr, 'k'},
    {"limit", required_argument, nullptr, kLimit},
    {"log", required_argument, nullptr, 'l'},
    {"max-running", required_argument, nullptr, 'j'},
    {"memory-max", required_argument, nullptr, kMemoryMax},
    {"no-wait", no_argument, nullptr, 'n'},
    {"null", no_argument, nullptr, kNull},
    {"outlive", no_argument, nullptr, kOutlive},
    {"pids-max", required_argument, nullptr, kPidsMax},
    {"remote", no_argument, nullptr, 'r'},
    {"shell", no_argument, nullptr, kShell},
    {"split", no_argument, nullptr, 'w'},
    {"stdin", no_argument, nullptr, kStdin},
    {"subs", no_argument, nullptr, 's'},
    {"tag", no_argument, nullptr, kTag},
    {"timeout", required_argument, nullptr, 't'},
    {"unset", required_argument, nullptr, 'u'},
    {"usage", no_argument, nullptr, kCostLine},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};
// '+': the options end at TEXT, so nothing after it is taken for one of ours;
// ':': getopt stays quiet about a missing value and we say it ourselves.
const char kShortOptions[] = "+:aC:e:hij:k:l:nrst:u:w";

// The last three only print and run no program. remote stands for --remote, which prints the two
// configured commands; --host, --hosts and the copies leave the mode at run and are told apart by
// Options::remote_option.
enum class Mode { run, subs, split, remote };

struct Options {
    Mode mode = Mode::run;
    const char* mode_option = nullptr;  // as named in the messages
    const char* run_option = nullptr;   // the first option that only goes with running a program
    bool argv_words = false;
    bool timeout_given = false;
    bool kill_after_given = false;
    const char* jobs_only = nullptr;  // the first option that only goes with --jobs
    const char* remote_option = nullptr;  // the first of --host, --hosts, --hosts-file, --copy-to, --copy-from
    const char* hosts_only = nullptr;     // the first option that only goes with --hosts or --hosts-file
    const char* copy_file = nullptr;      // the local FILE of a copy
    const char* local_only = nullptr;     // the first option that only goes with a local program
    const char* cgroup_option = nullptr;  // the first option that makes a cgroup
    // Shared by every way of running: the jobs and remote paths receive it next to their own
    // request, so the deadline, environment and folder options are stored once.
    sysrun::RunRequest request;
    sysrun::JobsRequest jobs;
    sysrun::RemoteRequest remote;
};

// Prints the reason and the usage lines to stderr and returns the status, so a caller can end the
// parse with a single return statement.
int usage_error(const std::string& why) {
    std::fprintf(stderr, "sysrun: %s\n%s", why.c_str(), kUsage);
    return usage_status;
}

// Finds an option by the value getopt_long returned or left in optopt. Null means the value
// belongs to no option here, which also holds for 0.
const option* option_of(int val) {
    for (const option* o = kLongOptions; o->name; ++o)
        if (o->val == val) return o;
    return nullptr;
}

// Gives the long spelling for the messages, whichever form was typed: after -t a message speaks of
// --timeout. The name is a string literal from the table, so Options may keep the pointer.
const char* long_name(int val) {
    const option* o = option_of(val);
    return o ? o->name : "?";
}

const char* value_name(int val) {
    switch (val) {
    case 'C':
        return "DIR";
    case 'e':
        return "NAME=VALUE";
    case 'u':
        return "NAME";
    case 't':
    case 'k':
        return "number of seconds";
    case 'j':
        return "number of jobs";
    case kHost:
        return "host name";
    case kCgroupParent:
        return "cgroup folder";
    case kLimit:
        return "NAME=SOFT[:HARD]";
    case kMemoryMax:
        return "number of bytes";
    case kPidsMax:
        return "number of processes";
    case kCpuMax:
        return "QUOTA[/PERIOD]";
    case kHosts:
        return "list of host names";
    case kCopyTo:
    case kCopyFrom:
        return "HOST:PATH";
    default:
        return "FILE";
    }
}

// The offending argument as typed, for an option getopt_long refused.
std::string refused_option(char** argv, int optopt) {
    // An unknown short option leaves its letter in optopt. It is rebuilt from there because it may
    // sit inside a cluster: in -ax the bad part is -x, not the whole argument.
    if (optopt != 0 && !option_of(optopt)) return std::string("-") + static_cast<char>(optopt);
    // For a long option getopt_long has already stepped past the refused argument, so it is the
    // one before optind. The cut at '=' turns --argv=1 into --argv, which keeps the value out of
    // the message and lets prefix_matches compare the name alone.
    std::string arg = argv[optind - 1];
    return arg.substr(0, arg.find('='));
}

// Counts the long options whose names begin with what follows the two dashes, so arg must start
// with "--". getopt_long accepts a shortened name only when it is unambiguous: --cop fits
// copy-from and copy-to, gives 2 and is reported as ambiguous, while a count of 0 means unknown.
int prefix_matches(const std::string& arg) {
    int n = 0;
    for (const option* o = kLongOptions; o->name; ++o) n += std::strncmp(o->name, arg.c_str() + 2, arg.size() - 2) == 0;
    return n;
}

// Decimal seconds with an optional unit, as timeout(1) reads them, in whole
// milliseconds (rounded up, so a tiny deadline is not taken for none); -1 if
// it is not such a number or does not fit.
int parse_seconds(const char* text) {
    // end shows where the number stopped, and errno is cleared first because strtod sets it only
    // on a range error; an older ERANGE would otherwise refuse a good number.
    char* end = nullptr;
    errno = 0;
    double seconds = std::strtod(text, &end);
    // end == text means there was no number at all. strtod also reads "inf" and "nan", which
    // isfinite turns away, and 1e999 is caught by ERANGE.
    if (end == text || errno == ERANGE || !std::isfinite(seconds) || seconds < 0) return -1;
    static const struct {
        char unit;
        double factor;
    } units[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
    // What follows the number must be exactly one unit letter: 2h passes, while 2hs and "2 h" are
    // refused.
    if (*end != '\0') {
        bool known = false;
        for (const auto& u : units)
            if (*end == u.unit && end[1] == '\0') {
                seconds *= u.factor;
                known = true;
            }
        if (!known) return -1;
    }
    // For 1.5m the loop has made 90 seconds, so this gives 90000; 0.0001 gives 0.1 and is rounded
    // up to 1. The comparison with INT_MAX is made in double, before the cast, because converting
    // a double that does not fit an int is undefined. 24d is 2073600000 ms and fits, 25d is
    // 2160000000 ms and does not.
    double ms = std::ceil(seconds * 1000);
    return ms > INT_MAX ? -1 : static_cast<int>(ms);
}

// Reads optarg, so it has to be called while getopt_long's current option is c. It returns -1 when
// out holds a usable time, or the usage status. On failure out is left at -1, which does no harm
// as the caller then stops parsing.
int take_seconds(int c, int& out) {
    out = parse_seconds(optarg);
    if (out >= 0) return -1;
    return usage_error(std::string("option --") + long_name(c) + " needs a number of seconds (at most 24 days), not '" +
                       optarg + "'");
}

// The options for a local program's cgroup, limits and end; -1, or a usage error's status.
int take_local(int c, Options& opts) {
    sysrun::RunRequest& req = opts.request;
    if (!opts.local_only) opts.local_only = long_name(c);
    if (c != kLimit && c != kCostLine && c != kOutlive) {
        req.cgroup = true;
        if (!opts.cgroup_option) opts.cgroup_option = long_name(c);
    }
    std::string why;
    switch (c) {
    case kCgroupParent:
        if (*optarg == '\0') return usage_error("option --cgroup-parent needs a DIR, not an empty name");
        req.cgroup_parent = optarg;
        break;
    case kLimit: {
        SYS_rlimit limit;
        why = sysrun::parse_rlimit(optarg, limit);
        req.rlimits.push_back(limit);
        break;
    }
    case kMemoryMax:
        why = sysrun::parse_bytes(optarg, req.memory_max);
        break;
    case kPidsMax:
        why = sysrun::parse_count(optarg, req.pids_max);
        break;
    case kCpuMax:
        why = sysrun::parse_cpu_max(optarg, req.cpu_max);
        break;
    case kCostLine:
        req.usage = true;
        break;
    case kOutlive:
        req.outlive = true;
        break;
    default:
        break;
    }
    if (!why.empty()) return usage_error(std::string("option --") + long_name(c) + " " + why);
    return -1;
}

// Returns the exit status for a usage error, --help or --version, or -1 to go on with `opts`.
int parse_options(int argc, char** argv, Options& opts) {
    sysrun::RunRequest& req = opts.request;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        if (c != ':' && c != '?' && c != 'h' && c != kVersion && c != 's' && c != 'w' && c != 'r' && !opts.run_option)
            opts.run_option = long_name(c);
        switch (c) {
        case 'l':
            if (*optarg == '\0') return usage_error("option --log needs a FILE, not an empty name");
            req.logfile = optarg;
            break;
        case 'C':
            if (*optarg == '\0') return usage_error("option --chdir needs a DIR, not an empty name");
            req.workdir = optarg;
            break;
        case 't':
            if (int done = take_seconds(c, req.timeout_ms); done >= 0) return done;
            opts.timeout_given = true;
            break;
        case 'k':
            if (int done = take_seconds(c, req.kill_after_ms); done >= 0) return done;
            opts.kill_after_given = true;
            break;
        case kCloseFds:
            req.close_fds = true;
            break;
        case 'e':
            if (!std::strchr(optarg, '=') || *optarg == '=')
                return usage_error(std::string("option --env needs NAME=VALUE, not '") + optarg + "'");
            req.env_set.push_back(optarg);
            break;
        case 'u':
            if (*optarg == '\0' || std::strchr(optarg, '='))
                return usage_error(std::string("option --unset needs a NAME without '=', not '") + optarg + "'");
            req.env_unset.push_back(optarg);
            break;
        case 'i':
            req.clear_env = true;
            break;
        case kEndGroup:
            req.end_group = true;
            break;
        case kJobs:
            if (*optarg == '\0') return usage_error("option --jobs needs a FILE, not an empty name");
            opts.jobs.file = optarg;
            break;
        case 'j': {
            char* end = nullptr;
            errno = 0;
            unsigned long n = std::strtoul(optarg, &end, 10);
            if (end == optarg || *end != '\0' || errno == ERANGE || n == 0 || n > 1000000 || *optarg == '-')
                return usage_error(std::string("option --max-running needs a number of jobs from 1 to 1000000, not '") +
                                   optarg + "'");
            opts.jobs.max_running = n;
            opts.remote.max_running = n;
            if (!opts.jobs_only) opts.jobs_only = "max-running";
            break;
        }
        case kNull:
        case kShell:
        case kKeepOrder:
        case kTag:
        case kHaltOnError:
            if (c == kNull) opts.jobs.null_words = true;
            if (c == kShell) opts.jobs.shell = true;
            if (c == kKeepOrder) opts.jobs.keep_order = opts.remote.keep_order = true;
            if (c == kTag) opts.jobs.tag = true;
            if (c == kHaltOnError) opts.jobs.halt_on_error = opts.remote.halt_on_error = true;
            if (!opts.jobs_only) opts.jobs_only = long_name(c);
            break;
        case kHost:
        case kHosts:
        case kHostsFile:
        case kCopyTo:
        case kCopyFrom:
            if (opts.remote_option)
                return usage_error(std::string("--") + opts.remote_option + " and --" + long_name(c) +
                                   " cannot be used together");
            opts.remote_option = long_name(c);
            if (*optarg == '\0')
                return usage_error(std::string("option --") + long_name(c) + " needs a " + value_name(c) +
                                   ", not an empty one");
            if (c == kHost) opts.remote.host = optarg;
            if (c == kHosts) opts.remote.host_list = optarg;
            if (c == kHostsFile) opts.remote.hosts_file = optarg;
            if (c == kCopyTo) opts.remote.copy_to = optarg;
            if (c == kCopyFrom) opts.remote.copy_from = optarg;
            break;
        case kCgroup:
        case kCgroupParent:
        case kLimit:
        case kMemoryMax:
        case kPidsMax:
        case kCpuMax:
        case kCostLine:
        case kOutlive:
            if (int done = take_local(c, opts); done >= 0) return done;
            break;
        case kJoblog:
            if (*optarg == '\0') return usage_error("option --joblog needs a FILE, not an empty name");
            opts.jobs.joblog = optarg;
            if (!opts.jobs_only) opts.jobs_only = long_name(c);
            break;
        case kGroup:
            opts.remote.grouped = true;
            if (!opts.hosts_only) opts.hosts_only = long_name(c);
            break;
        case kStdin:
            opts.remote.pass_stdin = true;
            break;
        case 'a':
            opts.argv_words = true;
            break;
        case 'n':
            req.wait = false;
            break;
        case 's':
        case 'w':
        case 'r': {
            Mode mode = c == 's' ? Mode::subs : c == 'w' ? Mode::split : Mode::remote;
            if (opts.mode_option && opts.mode != mode)
                return usage_error(std::string("--") + opts.mode_option + " and --" + long_name(c) +
                                   " cannot be used together");
            opts.mode = mode;
            opts.mode_option = long_name(c);
            break;
        }
        case 'h': {
            // One buffer for the whole text, so its flush meets a failed write and its errno.
            static char whole[16384];
            static_assert(sizeof kUsage + sizeof kHelp <= sizeof whole, "the help must fit in one buffer");
            std::setvbuf(stdout, whole, _IOFBF, sizeof whole);
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            return sysrun::finish_output();
        }
        case kVersion:
            std::printf("sysrun %s\n", SYSSPAWN_VERSION);  // the library it was built with
            return sysrun::finish_output();
        case ':':
            return usage_error(std::string("option --") + long_name(optopt) + " needs a " + value_name(optopt));
        default: {
            std::string arg = refused_option(argv, optopt);
            if (arg.rfind("--", 0) == 0 && optopt != 0)
                return usage_error("option --" + std::string(long_name(optopt)) + " takes no value");
            if (arg.rfind("--", 0) == 0 && prefix_matches(arg) > 1)
                return usage_error("ambiguous option " + arg);
            return usage_error("unknown option " + arg);
        }
        }
    }
    for (std::vector<const char*>* list : {&req.env_set, &req.env_unset})
        if (!list->empty()) list->push_back(nullptr);  // the library's lists end with a null
    return -1;
}

// A remote command line: what goes with which remote option, then the operands.
int parse_remote(int argc, char** argv, Options& opts) {
    const sysrun::RunRequest& req = opts.request;
    const sysrun::RemoteRequest& remote = opts.remote;
    const std::string named = std::string("--") + opts.remote_option;
    const bool many = remote.host_list || remote.hosts_file;
    const bool copy = remote.copy_to || remote.copy_from;
    int operands = argc - optind;
    if (opts.jobs.file) return usage_error(named + " does not go with --jobs");
    if (opts.local_only)
        return usage_error("--" + std::string(opts.local_only) + " does not go with " + named +
                           ": it is for a program sysrun starts itself");
    if (opts.jobs.joblog) return usage_error("--joblog only goes with --jobs");
    if (opts.jobs.null_words) return usage_error("--null only goes with --jobs");
    if (opts.jobs.shell) return usage_error("--shell only goes with --jobs");
    if (!req.wait) return usage_error(named + " does not go with --no-wait: sysrun waits for the remote command");
    if (req.end_group) return usage_error("--end-group does not go with " + named);
    if (opts.hosts_only && !many) return usage_error("--" + std::string(opts.hosts_only) + " only goes with --hosts or --hosts-file");
    if (opts.jobs_only && !many)
        return usage_error("--" + std::string(opts.jobs_only) + " only goes with --jobs, --hosts or --hosts-file");
    if (remote.pass_stdin && !remote.host) return usage_error("--stdin only goes with --host");
    if (many && req.logfile) return usage_error("--log does not go with " + named + ": each host's output is printed");
    if (many && remote.hosts_file && std::strcmp(remote.hosts_file, "-") == 0 && remote.pass_stdin)
        return usage_error("--stdin does not go with --hosts-file -");
    if (remote.host && (remote.host[0] == '-' || std::strpbrk(remote.host, " \t\n\r\v\f")))
        return usage_error(std::string("'") + remote.host + "' is not a host name (it begins with '-' or holds white space)");
    if (copy) {
        const char* target = remote.copy_to ? remote.copy_to : remote.copy_from;
        std::string host, path, why;
        if (sysrun::split_host_path(target, host, path, why) != 0) return usage_error(named + " " + why);
        if (req.workdir || !req.env_set.empty() || !req.env_unset.empty() || req.clear_env || req.close_fds ||
            opts.argv_words)
            return usage_error(named + " takes only --timeout, --kill-after and --log");
        if (operands != 1) return usage_error(named + " needs one local FILE after it");
        if (*argv[optind] == '\0') return usage_error(named + " needs a FILE, not an empty name");
        opts.copy_file = argv[optind];
        return -1;
    }
    if (opts.argv_words) {
        if (operands == 0) return usage_error("--argv needs a PROGRAM");
        opts.request.words = argv + optind;
        return -1;
    }
    if (operands == 0) return usage_error("missing TEXT");
    if (operands > 1)
        return usage_error(std::string("unexpected '") + argv[optind + 1] +
                           "' after TEXT: quote the whole command as one TEXT, put options before it, or use --argv");
    opts.request.text = argv[optind];
    return -1;
}

// The options that exclude each other, then the operands.
int parse(int argc, char** argv, Options& opts) {
    if (int done = parse_options(argc, argv, opts); done >= 0) return done;
    const sysrun::RunRequest& req = opts.request;
    if (opts.mode != Mode::run && opts.run_option)
        return usage_error(std::string("--") + opts.run_option + " only goes with running TEXT, not with --" +
                           opts.mode_option);
    if (opts.kill_after_given && !opts.timeout_given) return usage_error("--kill-after only goes with --timeout");
    if (req.end_group && !opts.timeout_given) return usage_error("--end-group only goes with --timeout");
    if (!req.wait && opts.timeout_given)
        return usage_error("--timeout only goes with a run that waits, not with --no-wait");
    if (!req.wait && opts.cgroup_option)
        return usage_error(std::string("--") + opts.cgroup_option +
                           " does not go with --no-wait: sysrun removes the cgroup when the program ends");
    if (!req.wait && req.usage) return usage_error("--usage only goes with a run that waits, not with --no-wait");
    if (!req.wait && req.outlive)
        return usage_error("--outlive only goes with a run that waits: with --no-wait the program lives on anyway");
    int operands = argc - optind;
    if (opts.remote_option) return parse_remote(argc, argv, opts);
    if (opts.hosts_only) return usage_error(std::string("--") + opts.hosts_only + " only goes with --hosts or --hosts-file");
    if (opts.remote.pass_stdin) return usage_error("--stdin only goes with --host");
    if (opts.jobs_only && !opts.jobs.file) return usage_error(std::string("--") + opts.jobs_only + " only goes with --jobs");
    if (opts.jobs.file) {
        if (req.logfile) return usage_error("--log does not go with --jobs: each job's output is printed");
        if (!req.wait) return usage_error("--no-wait does not go with --jobs");
        if (opts.jobs.null_words != opts.argv_words)
            return usage_error("--jobs takes word lists with --argv and --null together, or neither");
        if (opts.jobs.shell && opts.jobs.null_words)
            return usage_error("--shell takes lines of FILE, not --null word lists");
        if (operands > 0)
            return usage_error(std::string("--jobs takes no TEXT, but got '") + argv[optind] + "'");
        return -1;
    }
    if (opts.mode == Mode::remote) {
        if (operands > 0) return usage_error(std::string("--remote takes no TEXT, but got '") + argv[optind] + "'");
        return -1;
    }
    if (opts.argv_words) {
        if (operands == 0) return usage_error("--argv needs a PROGRAM");
        opts.request.words = argv + optind;
        return -1;
    }
    if (operands == 0)
        return usage_error(opts.mode_option ? std::string("--") + opts.mode_option + " needs a TEXT" : "missing TEXT");
    if (operands > 1)
        return usage_error(std::string("unexpected '") + argv[optind + 1] +
                           "' after TEXT: quote the whole command as one TEXT, put options before it, or use --argv");
    opts.request.text = argv[optind];
    return -1;
}

// The substituted text, or null after saying why.
char* substitute(const char* text) {
    // The caller owns the returned string and releases it with std::free, as both printing
    // functions do. A null has already been reported on stderr, so they simply return 1.
    char* out = SYS_cmd_line_subs(text);
    if (!out) std::fprintf(stderr, "sysrun: unclosed SUB[ reference, or the text grows past the limits\n");
    return out;
}

int print_subs(const char* text) {
    char* out = substitute(text);
    if (!out) return 1;
    std::printf("%s\n", out);
    std::free(out);
    return sysrun::finish_output();
}

// Replaces the references first and splits afterwards, so white space in a variable's value also
// separates words.
int print_split(const char* text) {
    char* subs = substitute(text);
    if (!subs) return 1;
    char* args[301];
    int rc = SYS_build_spawn_args(subs, args);
    // Released before rc is tested, so that the failing path frees it as well.
    std::free(subs);
    if (rc != 0) return 1;
    // A null pointer ends the list. The brackets make blanks at the edges of a word and kept
    // quotes visible.
    for (char** a = args; *a; ++a) std::printf("[%s]\n", *a);
    return sysrun::finish_output();
}

// Whether the options include --jobs, --hosts or --hosts-file, so a usage error
// says 255, as a batch's status does, even when it comes before getopt reaches it.
bool names_jobs(int argc, char** argv) {
    // Runs before getopt_long, so it compares the raw arguments itself and stops at "--", after
    // which nothing is an option.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        std::string arg = argv[i];
        arg = arg.substr(0, arg.find('='));
        // getopt_long accepts shortened names, so --j and --jo count as --jobs too. The minimum of
        // three characters keeps a bare "--" from matching as a prefix.
        if (arg.size() >= 3 && std::string("--jobs").compare(0, arg.size(), arg) == 0) return true;
        // --host is an option of its own and not a batch, so --hosts has to match in full, and a
        // shortened --hosts-file counts only from the eight characters of --hosts- on.
        if (arg == "--hosts" || (arg.size() >= 8 && std::string("--hosts-file").compare(0, arg.size(), arg) == 0))
            return true;
    }
    return false;
}

}  // namespace

// The order of the steps matters: SIGCHLD is reset before anything is started, usage_status is set
// before parse can fail, and nothing runs until the whole command line has been accepted.
int main(int argc, char** argv) {
    // An ignored SIGCHLD, inherited, would let the system reap the program before sysrun waits.
    signal(SIGCHLD, SIG_DFL);
    Options opts;
    // A mistake in the very first option is reported before getopt_long gets to --jobs, so the
    // status cannot be chosen during the parse.
    if (names_jobs(argc, argv)) usage_status = sysrun::kJobsUsageError;
    if (int done = parse(argc, argv, opts); done >= 0) return done;
    if (opts.jobs.file) return sysrun::run_jobs(opts.jobs, opts.request);
    // Tested before the general remote case, because a copy sets remote_option too and would
    // otherwise be run as a remote command without any words.
    if (opts.remote.copy_to || opts.remote.copy_from)
        return sysrun::copy_remote(opts.remote, opts.request, opts.copy_file);
    if (opts.remote_option) return sysrun::run_remote(opts.remote, opts.request);
    switch (opts.mode) {
    case Mode::subs:
        return print_subs(opts.request.text);
    case Mode::split:
        return print_split(opts.request.text);
    case Mode::remote:
        std::printf("remote shell: %s\nremote copy: %s\n", SYS_get_rmt_sh_cmd(), SYS_get_rmt_cp_cmd());
        return sysrun::finish_output();
    case Mode::run:
        break;
    }
    // Only a plain local run is left here, with either text or words set by parse.
    return sysrun::run(opts.request);
}
