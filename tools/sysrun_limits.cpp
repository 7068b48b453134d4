// SPDX-License-Identifier: MIT
#include "sysrun_limits.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sysrun {
namespace {

const struct {
    const char* name;
    int resource;
} kResources[] = {
    {"as", RLIMIT_AS},
    {"core", RLIMIT_CORE},
    {"cpu", RLIMIT_CPU},
    {"data", RLIMIT_DATA},
    {"fsize", RLIMIT_FSIZE},
    {"locks", RLIMIT_LOCKS},
    {"memlock", RLIMIT_MEMLOCK},
    {"msgqueue", RLIMIT_MSGQUEUE},
    {"nice", RLIMIT_NICE},
    {"nofile", RLIMIT_NOFILE},
    {"nproc", RLIMIT_NPROC},
    {"rss", RLIMIT_RSS},
    {"rtprio", RLIMIT_RTPRIO},
    {"rttime", RLIMIT_RTTIME},
    {"sigpending", RLIMIT_SIGPENDING},
    {"stack", RLIMIT_STACK},
};

constexpr int64_t kDefaultPeriod = 100000;
constexpr int64_t kLeastCpuUs = 1000;      // the kernel's least quota and period (EINVAL below)
constexpr int64_t kMostPeriod = 1000000;   // and its longest period

// The whole of `text` as a decimal number (digits only, so no sign slips
// in), into `out`; false if it is not one or does not fit.
bool whole_number(const std::string& text, uint64_t& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return errno != ERANGE;
}

bool limit_value(const std::string& text, uint64_t& out) {
    if (text == "unlimited") {
        out = RLIM_INFINITY;
        return true;
    }
    return whole_number(text, out) && out != RLIM_INFINITY;
}

}  // namespace

std::string parse_rlimit(const char* text, SYS_rlimit& out) {
    const char* eq = std::strchr(text, '=');
    if (!eq) return "needs NAME=SOFT[:HARD], not '" + std::string(text) + "'";
    const std::string name(text, eq);
    bool known = false;
    for (const auto& r : kResources)
        if (name == r.name) out.resource = r.resource, known = true;
    if (!known)
        return "knows no resource '" + name +
               "' (as, core, cpu, data, fsize, locks, memlock, msgqueue, nice, nofile, nproc, rss, rtprio, rttime, "
               "sigpending, stack)";
    const std::string values(eq + 1);
    const size_t colon = values.find(':');
    const std::string soft = values.substr(0, colon);
    const std::string hard = colon == std::string::npos ? soft : values.substr(colon + 1);
    if (!limit_value(soft, out.soft) || !limit_value(hard, out.hard))
        return "needs numbers or 'unlimited' for " + name + ", not '" + values + "'";
    if (out.soft > out.hard) return "sets a soft limit above the hard limit for " + name + ": '" + values + "'";
    return "";
}

std::string parse_bytes(const char* text, int64_t& out) {
    std::string digits(text);
    uint64_t factor = 1;
    if (!digits.empty()) {
        const char unit = digits.back();
        if (unit == 'K' || unit == 'k') factor = uint64_t{1} << 10;
        if (unit == 'M' || unit == 'm') factor = uint64_t{1} << 20;
        if (unit == 'G' || unit == 'g') factor = uint64_t{1} << 30;
        if (factor != 1) digits.pop_back();
    }
    uint64_t n = 0;
    if (!whole_number(digits, n) || n == 0 || n > static_cast<uint64_t>(INT64_MAX) / factor)
        return "needs a number of bytes above 0 (suffix K, M or G), not '" + std::string(text) + "'";
    out = static_cast<int64_t>(n * factor);
    return "";
}

std::string parse_count(const char* text, int64_t& out) {
    uint64_t n = 0;
    if (!whole_number(text, n) || n == 0 || n > static_cast<uint64_t>(INT64_MAX))
        return "needs a whole number above 0, not '" + std::string(text) + "'";
    out = static_cast<int64_t>(n);
    return "";
}

std::string parse_cpu_max(const char* text, std::string& out) {
    const std::string value(text);
    const size_t slash = value.find('/');
    const std::string quota = value.substr(0, slash);
    uint64_t q = 0, period = kDefaultPeriod;
    const bool quota_ok = quota == "max" || (whole_number(quota, q) && q >= kLeastCpuUs && q <= INT64_MAX);
    const bool period_ok = slash == std::string::npos ||
                           (whole_number(value.substr(slash + 1), period) && period >= kLeastCpuUs &&
                            period <= kMostPeriod);
    if (!quota_ok || !period_ok)
        return "needs QUOTA[/PERIOD] in microseconds (QUOTA 'max' or at least 1000, PERIOD 1000 to 1000000), not '" +
               value + "'";
    out = quota + " " + std::to_string(period);
    return "";
}

}  // namespace sysrun
