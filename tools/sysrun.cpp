// sysrun: runs one command text through the library, or shows how the
// library reads it.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "sysspawn.h"

namespace {

constexpr int kLaunchFailed = 127;
constexpr int kUsageError = 2;

const char kUsage[] =
    "usage: sysrun [--log FILE] [--no-wait] [--] TEXT\n"
    "       sysrun --subs|--split [--] TEXT | --remote | --help\n";

const char kHelp[] =
    "Runs TEXT, a program name and its arguments, the way the library does:\n"
    "every SUB[NAME] is replaced by the value of environment variable NAME\n"
    "(UNDEFINED when unset), the text is cut into words at white space outside\n"
    "double quotes (the quotes are kept), and the first word is looked up on PATH.\n"
    "\n"
    "  TEXT                run it, wait, and exit with its exit status (or the\n"
    "                      number of the signal that ended it)\n"
    "  -l, --log FILE      send the program's stdout and stderr to FILE (truncated);\n"
    "                      also --log=FILE and -lFILE\n"
    "  -n, --no-wait       start the program, print its pid (as $! would) and exit 0\n"
    "  -s, --subs TEXT     print TEXT with its references replaced, and exit\n"
    "  -w, --split TEXT    print the words of the substituted TEXT, one per line as\n"
    "                      [word]\n"
    "  -r, --remote        print the remote shell and copy commands\n"
    "                      (ZELK_REMOTE_SHELL, ZELK_REMOTE_COPY; defaults rsh, rcp)\n"
    "  -h, --help          print this text\n"
    "  --                  end of options: the next argument is TEXT even if it\n"
    "                      begins with -\n"
    "\n"
    "Options go before TEXT; everything from TEXT on is not read as an option.\n"
    "\n"
    "Exit status: the program's own status passes through, so any value, 1, 2 and\n"
    "127 included, can be the program's. sysrun's own: 1 when it cannot write its\n"
    "output or --subs or --split cannot read the text, 2 when its own arguments\n"
    "are wrong, and 127 when the program cannot be started.\n";

const option kLongOptions[] = {
    {"log", required_argument, nullptr, 'l'}, {"no-wait", no_argument, nullptr, 'n'},
    {"subs", no_argument, nullptr, 's'},      {"split", no_argument, nullptr, 'w'},
    {"remote", no_argument, nullptr, 'r'},    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
// '+': the options end at TEXT, so nothing after it is taken for one of ours;
// ':': getopt stays quiet about a missing FILE and we say it ourselves.
const char kShortOptions[] = "+:l:nswrh";

enum class Mode { run, subs, split, remote };

struct Options {
    Mode mode = Mode::run;
    const char* mode_option = nullptr;  // as named in the messages
    const char* logfile = nullptr;
    bool wait = true;
    const char* text = nullptr;
};

int usage_error(const std::string& why) {
    std::fprintf(stderr, "sysrun: %s\n%s", why.c_str(), kUsage);
    return kUsageError;
}

// Output that did not arrive (a full disk, a closed stdout) is a failure.
int finish_output() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "sysrun: cannot write to standard output: %s\n", std::strerror(errno ? errno : EIO));
    return 1;
}

const char* long_name(int val) {
    for (const option* o = kLongOptions; o->name; ++o)
        if (o->val == val) return o->name;
    return "?";
}

// The offending argument as typed, for an option getopt_long refused.
std::string refused_option(char** argv, int optopt) {
    if (optopt != 0 && !std::strchr("lnswrh", optopt)) return std::string("-") + static_cast<char>(optopt);
    std::string arg = argv[optind - 1];
    return arg.substr(0, arg.find('='));
}

int prefix_matches(const std::string& arg) {
    int n = 0;
    for (const option* o = kLongOptions; o->name; ++o) n += std::strncmp(o->name, arg.c_str() + 2, arg.size() - 2) == 0;
    return n;
}

// Returns the exit status for a usage error or --help, or -1 to go on with `opts`.
int parse(int argc, char** argv, Options& opts) {
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        switch (c) {
        case 'l':
            if (*optarg == '\0') return usage_error("option --log needs a FILE, not an empty name");
            opts.logfile = optarg;
            break;
        case 'n':
            opts.wait = false;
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
        case 'h':
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            return finish_output();
        case ':':
            return usage_error(std::string("option --") + long_name(optopt) + " needs a FILE");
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
    if (opts.mode != Mode::run && (opts.logfile || !opts.wait))
        return usage_error(std::string(opts.logfile ? "--log" : "--no-wait") +
                           " only goes with running TEXT, not with --" + opts.mode_option);
    int operands = argc - optind;
    if (opts.mode == Mode::remote) {
        if (operands > 0) return usage_error(std::string("--remote takes no TEXT, but got '") + argv[optind] + "'");
        return -1;
    }
    if (operands == 0)
        return usage_error(opts.mode_option ? std::string("--") + opts.mode_option + " needs a TEXT" : "missing TEXT");
    if (operands > 1)
        return usage_error(std::string("unexpected '") + argv[optind + 1] +
                           "' after TEXT: quote the whole command as one TEXT, and put options before it");
    opts.text = argv[optind];
    return -1;
}

// The substituted text, or null after saying why.
char* substitute(const char* text) {
    char* out = SYS_cmd_line_subs(text);
    if (!out) std::fprintf(stderr, "sysrun: unclosed SUB[ reference, or the text grows past the limits\n");
    return out;
}

int print_subs(const char* text) {
    char* out = substitute(text);
    if (!out) return 1;
    std::printf("%s\n", out);
    std::free(out);
    return finish_output();
}

int print_split(const char* text) {
    char* subs = substitute(text);
    if (!subs) return 1;
    char* args[301];
    int rc = SYS_build_spawn_args(subs, args);
    std::free(subs);
    if (rc != 0) return 1;
    for (char** a = args; *a; ++a) std::printf("[%s]\n", *a);
    return finish_output();
}

// The program word the launcher split out of `text`; none when it never got
// that far (it has said why already, so the splitter is not let say it twice).
std::optional<std::string> program_word(const char* text) {
    std::unique_ptr<char, decltype(&std::free)> subs(SYS_cmd_line_subs(text), &std::free);
    if (!subs) return std::nullopt;
    std::fflush(stderr);
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || null < 0) {
        if (saved >= 0) close(saved);
        if (null >= 0) close(null);
        return std::nullopt;
    }
    dup2(null, 2);
    close(null);
    char* args[301];
    int rc = SYS_build_spawn_args(subs.get(), args);
    dup2(saved, 2);
    close(saved);
    if (rc != 0) return std::nullopt;
    return std::string(args[0]);
}

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Why opening `path` for writing would fail, judged by stat and access only
// (nothing is created, truncated or opened); empty when they see no reason.
std::string log_problem(const std::string& path) {
    if (path.back() == '/') return "its name ends in '/', so it names a folder";
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return "it is a folder";
        if (access(path.c_str(), W_OK) != 0) return std::string("it cannot be written: ") + std::strerror(errno);
        return "";
    }
    if (errno != ENOENT && errno != ENOTDIR) return std::string("cannot look it up: ") + std::strerror(errno);
    std::string folder = folder_of(path);
    if (stat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return "folder '" + folder + "' does not exist";
        return "folder '" + folder + "': " + std::strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) return "'" + folder + "' is not a folder";
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return "it cannot be created in folder '" + folder + "': " + std::strerror(errno);
    return "";
}

// An ignored SIGCHLD (inherited from our parent) makes the system reap the
// child before we can wait for it.
bool child_status_discarded() {
    struct sigaction act;
    return sigaction(SIGCHLD, nullptr, &act) == 0 && (act.sa_handler == SIG_IGN || (act.sa_flags & SA_NOCLDWAIT));
}

// One line after the library's message, so that a log file that cannot be
// opened is not read as a program that is not there.
void explain_failure(const Options& opts, const std::optional<std::string>& log_fault) {
    std::optional<std::string> word = program_word(opts.text);
    if (!word) return;
    std::string line = "sysrun: could not start program '" + *word + "'";
    if (opts.wait && child_status_discarded())
        line = "sysrun: SIGCHLD is ignored, so sysrun cannot wait for program '" + *word + "'";
    else if (log_fault && !log_fault->empty())
        line += "; log file '" + std::string(opts.logfile) + "' is the likely cause: " + *log_fault;
    else if (log_fault)
        line += "; log file '" + std::string(opts.logfile) + "' looks writable, so the program is the cause";
    std::fprintf(stderr, "%s\n", line.c_str());
}

int run(const Options& opts) {
    // Judged before the launch, which creates and truncates the file.
    std::optional<std::string> log_fault;
    if (opts.logfile) log_fault = log_problem(opts.logfile);
    int status = 0;
    pid_t pid = 0;
    int rc = opts.wait ? SYS_spawn_process(opts.text, opts.logfile, &status)
                       : SYS_spawn_process_non_block_pid(opts.text, opts.logfile, nullptr, nullptr, &pid);
    if (rc != 0) {
        explain_failure(opts, log_fault);
        return kLaunchFailed;
    }
    if (opts.wait) return status;
    std::printf("%ld\n", static_cast<long>(pid));
    return finish_output();
}

}  // namespace

int main(int argc, char** argv) {
    Options opts;
    if (int done = parse(argc, argv, opts); done >= 0) return done;
    switch (opts.mode) {
    case Mode::subs:
        return print_subs(opts.text);
    case Mode::split:
        return print_split(opts.text);
    case Mode::remote:
        std::printf("remote shell: %s\nremote copy: %s\n", SYS_get_rmt_sh_cmd(), SYS_get_rmt_cp_cmd());
        return finish_output();
    case Mode::run:
        break;
    }
    return run(opts);
}
