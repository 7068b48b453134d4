// sysrun: runs one command text through the library, or shows how the
// library reads it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sysspawn.h"

namespace {

constexpr int kLaunchFailed = 127;
constexpr int kUsageError = 2;

const char kUsage[] = "usage: sysrun [--log FILE] [--no-wait] TEXT | --subs TEXT | --split TEXT | --remote | --help\n";

const char kHelp[] =
    "Runs TEXT, a program name and its arguments, the way the library does:\n"
    "every SUB[NAME] is replaced by the value of environment variable NAME\n"
    "(UNDEFINED when unset), the text is cut into words at white space outside\n"
    "double quotes (the quotes are kept), and the first word is looked up on PATH.\n"
    "\n"
    "  TEXT             run it, wait, and exit with its exit status (or the number\n"
    "                   of the signal that ended it); 127 if it cannot be started\n"
    "  --log FILE       send the program's stdout and stderr to FILE (truncated)\n"
    "  --no-wait        start the program and exit 0 without waiting for it\n"
    "  --subs TEXT      print TEXT with its references replaced, and exit\n"
    "  --split TEXT     print the words of the substituted TEXT, one per line as [word]\n"
    "  --remote         print the remote shell and copy commands\n"
    "                   (ZELK_REMOTE_SHELL, ZELK_REMOTE_COPY; defaults rsh, rcp)\n"
    "  --help           print this text\n"
    "\n"
    "Exit status 2 means sysrun's own arguments were wrong.\n";

int usage_error(const char* why) {
    std::fprintf(stderr, "sysrun: %s\n%s", why, kUsage);
    return kUsageError;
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
    return 0;
}

int print_split(const char* text) {
    char* subs = substitute(text);
    if (!subs) return 1;
    char* args[301];
    int rc = SYS_build_spawn_args(subs, args);
    std::free(subs);
    if (rc != 0) return 1;
    for (char** a = args; *a; ++a) std::printf("[%s]\n", *a);
    return 0;
}

int run(const char* text, const char* logfile, bool wait) {
    if (!wait) {
        std::string log = logfile ? logfile : "";
        return SYS_spawn_process_non_block(text, logfile ? log.data() : nullptr, nullptr, nullptr) == 0
                   ? 0
                   : kLaunchFailed;
    }
    int status = 0;
    return SYS_spawn_process(text, logfile, &status) == 0 ? status : kLaunchFailed;
}

}  // namespace

int main(int argc, char** argv) {
    const char* logfile = nullptr;
    bool wait = true;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        const char* opt = argv[i];
        if (!std::strcmp(opt, "--")) {
            ++i;
            break;
        }
        if (!std::strcmp(opt, "--help")) {
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (!std::strcmp(opt, "--remote")) {
            if (argc != 2) return usage_error("--remote takes no other argument");
            std::printf("remote shell: %s\nremote copy: %s\n", SYS_get_rmt_sh_cmd(), SYS_get_rmt_cp_cmd());
            return 0;
        }
        if (!std::strcmp(opt, "--subs") || !std::strcmp(opt, "--split")) {
            if (argc != 3 || i != 1) return usage_error("--subs and --split take exactly one TEXT");
            return opt[3] == 'u' ? print_subs(argv[2]) : print_split(argv[2]);
        }
        if (!std::strcmp(opt, "--log")) {
            if (++i >= argc) return usage_error("--log needs a FILE");
            logfile = argv[i];
        } else if (!std::strcmp(opt, "--no-wait")) {
            wait = false;
        } else {
            return usage_error((std::string("unknown option ") + opt).c_str());
        }
    }
    if (argc - i != 1) return usage_error("expected one command TEXT (quote it)");
    return run(argv[i], logfile, wait);
}
