// SPDX-License-Identifier: MIT
#include "cgroup_floor.h"

#include "contenders.h"
#include "hand_start.h"

#include <cgroup.h>
#include <sysspawn.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace bench {
namespace {

// Finds out whether jobs can be given cgroup v2 folders below the bench's own, and runs the life
// of one such job by hand, from mkdir to rmdir. The probe behind cgroup_home runs once and its
// answer is kept; run_cgroup_floor is meant for a home found usable. Folder names carry the
// process id, which lets leftovers be counted by prefix at the end.
constexpr long kCgroup2Magic = 0x63677270;

// Each floor run takes the next number, so no two runs of this process share a folder name.
std::atomic<unsigned long> g_floor_sequence{0};
std::atomic<long> g_floor_waits{0};

// The closing dash matters for the prefix match: without it, process 12 would also count the
// folders of process 123.
std::string floor_prefix() { return "sysspawn-bench-" + std::to_string(getpid()) + "-"; }

std::string library_prefix() { return "sysspawn-" + std::to_string(getpid()) + "-"; }

// The library's cgroup job must see itself below `home`, not in it.
std::string check_library_job(const std::string& home) {
    const char* argv[] = {"/bin/cat", "/proc/self/cgroup", nullptr};
    SYS_spawn_options o;
    o.cgroup = 1;
    o.capture_out = 1;
    SYS_spawn_result r;
    if (SYS_spawn_argv_opts(argv, &o, &r) != 0)
        return std::string("a cgroup job of the library's was refused: ") + r.message;
    std::string seen = r.out ? r.out : "";
    SYS_spawn_result_release(&r);
    if (seen.find("0::") == std::string::npos || seen.find("/" + library_prefix()) == std::string::npos)
        return "a cgroup job of the library's did not run in a folder of its own below " + home + ": " + seen;
    return "";
}

CgroupHome find_home() {
    CgroupHome home;
    char* own = sysspawn_detail::own_cgroup_path();
    if (!own) {
        home.refused = std::string("no cgroup v2 folder of the bench's: ") + std::strerror(errno);
        return home;
    }
    home.path = own;
    std::free(own);
    struct statfs fs;
    if (statfs(home.path.c_str(), &fs) != 0 || fs.f_type != kCgroup2Magic) {
        home.refused = home.path + " is not a cgroup v2 folder";
        return home;
    }
    std::string probe = home.path + "/" + floor_prefix() + "probe";
    if (mkdir(probe.c_str(), 0755) != 0) {
        home.refused = "cannot make a folder in " + home.path + ": " + std::strerror(errno);
        return home;
    }
    // access only asks whether cgroup.procs may be written. Its errno is saved on the next line
    // because the rmdir after it may overwrite it.
    bool joinable = access((probe + "/cgroup.procs").c_str(), W_OK) == 0;
    int err = errno;
    rmdir(probe.c_str());
    if (!joinable) {
        home.refused = "cannot join a folder made in " + home.path + ": " + std::strerror(err);
        return home;
    }
    // Here the library can make its folders: a job that is not in one is its fault, not the host's.
    if (std::string wrong = check_library_job(home.path); !wrong.empty())
        fail("cgroup launch", wrong);
    return home;
}

}  // namespace

const CgroupHome& cgroup_home() {
    static const CgroupHome home = find_home();
    return home;
}

std::string cgroup_skip_note() { return "skipped: no writable cgroup v2 (" + cgroup_home().refused + ")"; }

// The kernel takes a process out of its cgroup only after its last switch,
// which can come after the parent's wait returned: until then the folder
// reads "populated 1" and rmdir fails with EBUSY.
static bool wait_empty(int events, char* text, size_t size) {
    // Reads first and polls only if the folder is still populated. Ten polls of at most 100 ms
    // each bound the wait to about a second; the eleventh populated read gives up. `text` keeps
    // the last content read, for the caller's message.
    for (int waits = 0;; ++waits) {
        ssize_t n = pread(events, text, size - 1, 0);  // a read arms the next POLLPRI
        text[n > 0 ? n : 0] = '\0';
        if (n <= 0 || std::strstr(text, "populated 0"))
            return n > 0;
        // Adds 1 on the first populated read alone, so the counter holds runs that had to wait,
        // not the number of polls.
        g_floor_waits += waits == 0;
        pollfd p{events, POLLPRI, 0};
        if (waits == 10 || poll(&p, 1, 100) < 0)
            return false;
    }
}

void run_cgroup_floor(const char* path, const std::string& home) {
    std::string folder = home + "/" + floor_prefix() + std::to_string(g_floor_sequence.fetch_add(1));
    if (mkdir(folder.c_str(), 0755) != 0)
        fail("mkdir of a cgroup", folder + ": " + std::strerror(errno));
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int events = dir >= 0 ? openat(dir, "cgroup.events", O_RDONLY | O_CLOEXEC) : -1;
    if (events < 0) {
        // Kept before close and rmdir, either of which could replace the errno that explains the
        // failure.
        int err = errno;
        if (dir >= 0)
            close(dir);
        rmdir(folder.c_str());
        fail("open of a cgroup", folder + ": " + std::strerror(err));
    }
    run_hand_clone3(path, HandActions{}, dir);
    char text[256];
    bool empty = wait_empty(events, text, sizeof text);
    close(events);
    close(dir);
    // rmdir stands first so that removal is tried even when the folder was not seen empty.
    if (rmdir(folder.c_str()) != 0 || !empty)
        fail("the floor's cgroup", folder + ": not empty a second after the wait, or not removed: " + text);
}

long cgroup_floor_waits() { return g_floor_waits.load(); }

int cgroup_folders_left(const std::string& home) {
    // A home that cannot be opened also gives 0, the same as one with nothing left.
    DIR* d = opendir(home.c_str());
    if (!d)
        return 0;
    int left = 0;
    // No name can match both: after "sysspawn-" one goes on with "bench-", the other with a digit.
    const std::string ours[] = {floor_prefix(), library_prefix()};
    while (dirent* e = readdir(d))
        for (const std::string& prefix : ours)
            left += std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0;
    closedir(d);
    return left;
}

}  // namespace bench
