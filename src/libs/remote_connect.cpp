// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "remote_launch.h"
#include "report.h"
#include "sysspawn.h"

namespace sysspawn_detail {
namespace {

constexpr long kDefaultConnectSeconds = 30;
constexpr long kMostConnectSeconds = 86400;
constexpr int kConfigLookMs = 10000;  // a Match exec in the user's config may run a while

// Whether `ssh WORDS -G HOST` gives no ConnectTimeout; false where ssh cannot say.
bool config_has_none(const std::vector<std::string>& words, const char* host) {
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back("-G");
    argv.push_back(host);
    argv.push_back(nullptr);
    SYS_spawn_options o;
    o.null_stdin = 1;
    o.capture_out = 1;
    o.capture_err = 1;
    o.quiet = 1;
    o.timeout_ms = kConfigLookMs;
    SYS_spawn_result r;
    int saved = errno;
    bool none = SYS_spawn_argv_opts(argv.data(), &o, &r) == 0 && r.exited && r.exit_status == 0 && r.out &&
                (std::strncmp(r.out, "connecttimeout none\n", 20) == 0 || std::strstr(r.out, "\nconnecttimeout none\n"));
    SYS_spawn_result_release(&r);
    errno = saved;
    return none;
}

}  // namespace

int add_connect_timeout(Reporter& r, const char* host, std::vector<std::string>& words) {
    const char* text = std::getenv("ZELK_REMOTE_CONNECT_TIMEOUT");
    long seconds = kDefaultConnectSeconds;
    if (text && *text) {
        char* end = nullptr;
        errno = 0;
        seconds = std::strtol(text, &end, 10);
        if (text[0] < '0' || text[0] > '9' || errno != 0 || *end != '\0' || seconds > kMostConnectSeconds) {
            r.error() << "ZELK_REMOTE_CONNECT_TIMEOUT '" << text << "' is not a number of seconds from 0 to 86400\n";
            return r.failed(EINVAL);
        }
    }
    if (seconds == 0 || !config_has_none(words, host)) return 0;
    words.emplace_back("-o");
    words.push_back("ConnectTimeout=" + std::to_string(seconds));
    return 0;
}

}  // namespace sysspawn_detail
