// SPDX-License-Identifier: MIT
// A host that answers scp's fetches with what it likes, given to scp as its -S program:
// `hostile_scp_host [OPTION...] HOST COMMAND`. For the legacy protocol (COMMAND "scp -f ..."),
// it sends one file, "payload", under the name $HOSTILE_NAME, or, unset, under the last part
// of the name asked for as the remote shell reads it. For SFTP (COMMAND "sftp") it runs the
// SFTP server in $HOSTILE_DIR, whose files need not be the one asked for.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kSftpServer[] = "/usr/lib/openssh/sftp-server";

bool write_all(const std::string& data) {
    for (size_t at = 0; at < data.size();) {
        ssize_t n = write(1, data.data() + at, data.size() - at);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

bool ack() {
    char c = 1;
    return read(0, &c, 1) == 1 && c == '\0';
}

// The last word of `command` as /bin/sh reads it, past its last '/'.
std::string asked_name(const std::string& command) {
    std::string script = "for w in " + command + "; do last=$w; done; printf %s \"${last##*/}\"";
    FILE* sh = popen(script.c_str(), "r");
    std::string name;
    char buffer[256];
    for (size_t n; sh && (n = std::fread(buffer, 1, sizeof buffer, sh)) > 0;) name.append(buffer, n);
    if (sh) pclose(sh);
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: hostile_scp_host [OPTION...] HOST COMMAND\n");
        return 255;
    }
    const std::string command = argv[argc - 1];
    if (command == "sftp") {
        const char* dir = std::getenv("HOSTILE_DIR");
        if (!dir || chdir(dir) != 0) return 255;
        execl(kSftpServer, kSftpServer, static_cast<char*>(nullptr));
        return 255;
    }
    if (command.compare(0, 7, "scp -f ") != 0) return 255;
    signal(SIGPIPE, SIG_IGN);
    const char* forced = std::getenv("HOSTILE_NAME");
    const std::string name = forced ? forced : asked_name(command.substr(7));
    const std::string data = "payload";
    if (!ack()) return 1;
    if (!write_all("C0644 " + std::to_string(data.size()) + " " + name + "\n") || !ack()) return 1;
    if (!write_all(data + std::string(1, '\0')) || !ack()) return 1;
    return 0;
}
