// SPDX-License-Identifier: MIT
// The child fuzz_start launches: prints what it got, one item a line, and
// exits with (argc - 1) % 4, so that the status differs between inputs too.
//
//   argc N
//   arg HEX            each word of argv, argv[0] included, in hex
//   cwd PATH
//   fd N KIND ACCESS   each open descriptor; KIND is the readlink target with
//                      a pipe's or socket's inode left out; ACCESS r, w or rw
//   SigBlk: ...        and SigIgn: ..., as /proc/self/status gives them
//   leader yes|no      whether it leads its process group
//
// Plain libc, no C++ runtime: it runs for every input, twice.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void print_fds() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    const int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        int fd = std::atoi(e->d_name);
        if (fd == own) continue;
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        target[n < 0 ? 0 : n] = '\0';
        if (char* inode = std::strstr(target, ":["); inode && (!std::strncmp(target, "pipe", 4) || !std::strncmp(target, "socket", 6)))
            *inode = '\0';
        int flags = fcntl(fd, F_GETFL);
        int mode = flags & O_ACCMODE;
        const char* access = flags < 0 ? "?" : mode == O_RDONLY ? "r" : mode == O_WRONLY ? "w" : "rw";
        std::printf("fd %d %s %s\n", fd, target, access);
    }
    closedir(dir);
}

void print_signals() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return;
    char line[256];
    while (std::fgets(line, sizeof line, status))
        if (!std::strncmp(line, "SigBlk:", 7) || !std::strncmp(line, "SigIgn:", 7)) std::fputs(line, stdout);
    std::fclose(status);
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("argc %d\n", argc);
    for (int i = 0; i < argc; ++i) {
        std::printf("arg ");
        for (const unsigned char* c = reinterpret_cast<const unsigned char*>(argv[i]); *c; ++c) std::printf("%02x", *c);
        std::printf("\n");
    }
    char cwd[4096];
    std::printf("cwd %s\n", getcwd(cwd, sizeof cwd) ? cwd : "(unreadable)");
    print_fds();
    print_signals();
    std::printf("leader %s\n", getpgrp() == getpid() ? "yes" : "no");
    return std::fflush(stdout) == 0 ? (argc - 1) % 4 : 100;
}
