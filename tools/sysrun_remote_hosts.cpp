// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sysrun_remote.h"

namespace sysrun {
namespace {

// Turns the comma list of --hosts or the lines of a hosts file into host names. read_hosts loads
// the text, cuts it at one separator, trims each piece, drops empty ones and, in a file, those
// starting with '#', and stops at the first name that usable() refuses. Names are appended in
// order with duplicates kept, so after -1 the vector may already hold the names before the bad
// one.
std::string trimmed(const std::string& s) {
    const char* blanks = " \t\r";
    size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// A name the remote shell could take for an option, or for two words, is refused here with
// where it came from; the library refuses it too, but without the line.
bool usable(const std::string& host, const std::string& where) {
    if (host[0] != '-' && host.find_first_of(" \t\n\r\v\f") == std::string::npos) return true;
    std::fprintf(stderr, "sysrun: %s: '%s' is not a host name (it begins with '-' or holds white space)\n",
                 where.c_str(), host.c_str());
    return false;
}

int read_text(const char* file, std::string& text) {
    FILE* f = std::strcmp(file, "-") == 0 ? stdin : std::fopen(file, "re");
    if (!f) {
        std::fprintf(stderr, "sysrun: cannot open the hosts file '%s': %s\n", file, std::strerror(errno));
        return -1;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    bool failed = std::ferror(f);
    // fclose may change errno, so the read error is saved before it. Standard input is left open.
    int err = errno;
    if (f != stdin) std::fclose(f);
    if (failed) {
        std::fprintf(stderr, "sysrun: cannot read the hosts file '%s': %s\n", file, std::strerror(err));
        return -1;
    }
    return 0;
}

}  // namespace

int read_hosts(const RemoteRequest& remote, std::vector<std::string>& hosts) {
    std::string text;
    char separator = ',';
    std::string source = "--hosts";
    if (remote.hosts_file) {
        if (read_text(remote.hosts_file, text) != 0) return -1;
        separator = '\n';
        source = remote.hosts_file;
    } else {
        text = remote.host_list;
    }
    size_t line = 0;
    for (size_t at = 0; at <= text.size(); ++line) {
        size_t end = text.find(separator, at);
        if (end == std::string::npos) end = text.size();
        std::string host = trimmed(text.substr(at, end - at));
        at = end + 1;
        if (host.empty() || (separator == '\n' && host[0] == '#')) continue;
        std::string where = separator == '\n' ? source + " line " + std::to_string(line + 1) : source;
        if (!usable(host, where)) return -1;
        hosts.push_back(host);
    }
    if (hosts.empty()) {
        std::fprintf(stderr, "sysrun: %s names no host\n", source.c_str());
        return -1;
    }
    return 0;
}

}  // namespace sysrun
