// SPDX-License-Identifier: MIT
// The cgroup v2 mount a job's folder goes under is found again once the
// one the library knew is gone: each test runs in a process of its own, and
// this one in a mount namespace of its own.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "support/cgroup_support.h"
#include "support/fixtures.h"
#include "sysspawn.h"

namespace {

using testing_support::cgroup_mount;
using testing_support::ScratchDir;

// The cgroup line the job saw of itself, after a cgroup launch of cat.
std::string job_cgroup(std::string* message) {
    const char* argv[] = {"/bin/cat", "/proc/self/cgroup", nullptr};
    SYS_spawn_options o;
    o.cgroup = 1;
    o.capture_out = 1;
    SYS_spawn_result r;
    std::string seen;
    if (SYS_spawn_argv_opts(argv, &o, &r) == 0 && r.out) seen = r.out;
    *message = r.message;
    SYS_spawn_result_release(&r);
    return seen;
}

// A cgroup v2 mount in `point`, taken off again before the folder goes: the
// scratch folder's removal must never walk the tree's folders.
class TreeMount {
public:
    explicit TreeMount(const std::string& point) : point_(point) {
        error_ = mount("cgroup2", point.c_str(), "cgroup2", 0, nullptr) == 0 ? 0 : errno;
    }
    ~TreeMount() {
        if (error_ == 0) umount2(point_.c_str(), MNT_DETACH);
    }
    TreeMount(const TreeMount&) = delete;
    TreeMount& operator=(const TreeMount&) = delete;
    int error() const { return error_; }

private:
    std::string point_;
    int error_;
};

TEST(CgroupMount, AJobAfterTheMountMovedFindsTheNewOne) {
    std::string old_point = cgroup_mount();
    if (old_point.empty()) GTEST_SKIP() << "no cgroup v2 mount shows the whole tree";
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
    // The kernel reads no source or type for a change of propagation; valgrind wants them addressable.
    ASSERT_EQ(mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    std::string message;
    std::string before = job_cgroup(&message);
    if (before.find("/sysspawn-") == std::string::npos) GTEST_SKIP() << "no cgroup job here: " << message;

    ScratchDir dir;
    std::string point = dir.path() + "/tree";
    ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
    TreeMount tree(point);
    ASSERT_EQ(tree.error(), 0) << std::strerror(tree.error());
    ASSERT_EQ(umount2(old_point.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    std::string after = job_cgroup(&message);
    EXPECT_NE(after.find("/sysspawn-"), std::string::npos) << "the job after the move: " << message;
}

}  // namespace
