// SPDX-License-Identifier: MIT
// The child's own environment: env, env_unset and env_set reach the child
// exactly and leave the caller's as it was; the program is found on the
// child's PATH by execvp's rules; bad entries are refused.
#include <gtest/gtest.h>

#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/launch_support.h"
#include "support/opts_support.h"
#include "sysspawn.h"

using namespace testing_support;

namespace {

using List = std::vector<std::string>;

// A null-terminated list of pointers into `strings`, or null when not given.
class CList {
public:
    explicit CList(const std::optional<List>& strings) : given_(strings.has_value()) {
        if (strings)
            for (const std::string& s : *strings) pointers_.push_back(s.c_str());
        pointers_.push_back(nullptr);
    }
    const char* const* get() const { return given_ ? pointers_.data() : nullptr; }

private:
    bool given_;
    std::vector<const char*> pointers_;
};

List environ_now() {
    List list;
    for (char** e = environ; *e; ++e) list.push_back(*e);
    return list;
}

std::string joined(const List& list) {
    std::string out;
    for (const std::string& s : list) out += s + "\n";
    return out;
}

class EnvOpts : public ::testing::TestWithParam<OptsLauncher> {
protected:
    void TearDown() override { reap_children(); }
};

List lines(const std::string& text) {
    List list;
    for (size_t at = 0; at < text.size();) {
        size_t eol = std::min(text.find('\n', at), text.size());
        list.push_back(text.substr(at, eol - at));
        at = eol + 1;
    }
    return list;
}

// valgrind rewrites LD_PRELOAD in what a program it runs passes to exec.
List without_preload(List list) {
    if (running_under_valgrind())
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [](const std::string& e) { return e.rfind("LD_PRELOAD=", 0) == 0; }),
                   list.end());
    return list;
}

// The child's environment is the base (env, else the caller's) without the
// removed names, then the added entries, in that order.
TEST_P(EnvOpts, ReachesTheChildExactly) {
    ScopedEnv keep("SYSSPAWN_E_KEEP", "k");
    ScopedEnv drop("SYSSPAWN_E_DROP", "d");
    ScopedEnv eq("SYSSPAWN_E_EQ", "a=b");
    const std::string path = std::string("PATH=") + getenv("PATH");  // finds the probe
    struct Row {
        const char* what;
        std::optional<List> env, unset, set;
        List removed;  // names taken out of the base
        List added;    // entries after what is left of it
    };
    const Row rows[] = {
        {"set adds", {}, {}, List{"SYSSPAWN_E_NEW=n"}, {}, {"SYSSPAWN_E_NEW=n"}},
        {"set replaces", {}, {}, List{"SYSSPAWN_E_KEEP=replaced"}, {"SYSSPAWN_E_KEEP"}, {"SYSSPAWN_E_KEEP=replaced"}},
        {"the last of a name wins",
         {},
         {},
         List{"SYSSPAWN_E_NEW=1", "SYSSPAWN_E_OTHER=o", "SYSSPAWN_E_NEW=2"},
         {},
         {"SYSSPAWN_E_OTHER=o", "SYSSPAWN_E_NEW=2"}},
        {"values with '=' and empty ones",
         {},
         {},
         List{"SYSSPAWN_E_NEW=x=y", "SYSSPAWN_E_EMPTY="},
         {},
         {"SYSSPAWN_E_NEW=x=y", "SYSSPAWN_E_EMPTY="}},
        {"unset, a missing name too", {}, List{"SYSSPAWN_E_DROP", "SYSSPAWN_E_NONE"}, {}, {"SYSSPAWN_E_DROP"}, {}},
        {"a value with '=' is unset by its name", {}, List{"SYSSPAWN_E_EQ"}, {}, {"SYSSPAWN_E_EQ"}, {}},
        {"a prefix is not a name", {}, List{"SYSSPAWN_E"}, List{"SYSSPAWN_E_KEE=x"}, {}, {"SYSSPAWN_E_KEE=x"}},
        {"unset first, then set", {}, List{"SYSSPAWN_E_DROP"}, List{"SYSSPAWN_E_DROP=back"}, {"SYSSPAWN_E_DROP"},
         {"SYSSPAWN_E_DROP=back"}},
        {"empty lists change nothing", {}, List{}, List{}, {}, {}},
        {"the whole env as given", List{path, "A=1", "B=2", "A=3", "NOEQUALS"}, {}, {}, {}, {}},
        {"env, unset, set", List{path, "A=1", "B=2", "C=3", "B=4"}, List{"B"}, List{"C=5", "D=6"}, {"B", "C"},
         {"C=5", "D=6"}},
    };
    const List caller = environ_now();
    char** const caller_environ = environ;
    // valgrind rewrites LD_PRELOAD in what a program it runs passes to exec.
    const bool valgrind = running_under_valgrind();
    auto seen = [valgrind](List list) {
        if (valgrind) list.erase(std::remove_if(list.begin(), list.end(),
                                                [](const std::string& e) { return e.rfind("LD_PRELOAD=", 0) == 0; }),
                                 list.end());
        return joined(list);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CList env(row.env), unset(row.unset), set(row.set);
        SYS_spawn_options o;
        o.env = env.get();
        o.env_unset = unset.get();
        o.env_set = set.get();
        Logged ran = run_logged(GetParam(), {"probe", "environ"}, o);
        ASSERT_EQ(ran.rc, 0) << ran.result.message;
        List child = lines(ran.out);
        List expected;
        for (const std::string& entry : row.env ? *row.env : caller) {
            bool removed = false;
            for (const std::string& name : row.removed) removed = removed || entry.rfind(name + "=", 0) == 0;
            if (!removed) expected.push_back(entry);
        }
        expected.insert(expected.end(), row.added.begin(), row.added.end());
        EXPECT_EQ(seen(child), seen(expected));
    }
    EXPECT_EQ(environ, caller_environ);
    EXPECT_TRUE(environ_now() == caller) << "the caller's environment changed";
}

// Thousands of entries, names that are prefixes of others among them, each
// set four times and some unset too: the last of each name wins, in its
// place, and a base longer than the room the caller prepared (the caller's
// environ) is merged as exactly as a given one.
TEST_P(EnvOpts, LongListsKeepTheLastOfEachName) {
    const std::string path = std::string("PATH=") + getenv("PATH");
    List base{path}, set, unset;  // CList points into these
    for (int i = 0; i < 1000; ++i) base.push_back("SYSSPAWN_L" + std::to_string(i * 7) + "=base");
    for (int i = 0; i < 8000; ++i) set.push_back("SYSSPAWN_L" + std::to_string(i % 2000) + "=" + std::to_string(i));
    for (int i = 0; i < 3000; i += 3) unset.push_back("SYSSPAWN_L" + std::to_string(i));
    std::map<std::string, size_t> last;  // name -> place of its last entry in `set`
    for (size_t i = 0; i < set.size(); ++i) last[set[i].substr(0, set[i].find('='))] = i;
    auto expected = [&](const List& from) {
        List out;
        for (const std::string& e : from) {
            const std::string name = e.substr(0, e.find('='));
            if (!last.count(name) && std::find(unset.begin(), unset.end(), name) == unset.end()) out.push_back(e);
        }
        for (size_t i = 0; i < set.size(); ++i)
            if (last[set[i].substr(0, set[i].find('='))] == i) out.push_back(set[i]);
        return out;
    };
    for (bool callers : {false, true}) {
        SCOPED_TRACE(callers ? "the caller's environ" : "env");
        std::vector<std::unique_ptr<ScopedEnv>> in_caller;
        if (callers)
            for (size_t i = 1; i < base.size(); ++i)
                in_caller.push_back(std::make_unique<ScopedEnv>(base[i].substr(0, base[i].find('=')), "base"));
        const std::optional<List> given_env = callers ? std::nullopt : std::optional<List>(base);
        const std::optional<List> given_set = set, given_unset = unset;
        CList env(given_env), cset(given_set), cunset(given_unset);
        SYS_spawn_options o;
        o.env = env.get();
        o.env_set = cset.get();
        o.env_unset = cunset.get();
        const List want = expected(callers ? environ_now() : base);
        Logged ran = run_logged(GetParam(), {"probe", "environ"}, o);
        ASSERT_EQ(ran.rc, 0) << ran.result.message;
        const List child = without_preload(lines(ran.out));
        EXPECT_EQ(child.size(), without_preload(want).size());
        EXPECT_TRUE(child == without_preload(want)) << "not the merged list";
    }
}

// An empty env: the child has no variable at all, and no PATH to search.
TEST_P(EnvOpts, EmptyEnvironment) {
    const List none;
    CList env(none);
    SYS_spawn_options o;
    o.env = env.get();
    if (GetParam().text && std::strchr(SYSSPAWN_PROBE_DIR, ' ')) GTEST_SKIP() << "the probe's path has a blank";
    Logged ran = run_logged(GetParam(), {SYSSPAWN_PROBE_DIR "/probe", "environ"}, o);
    ASSERT_EQ(ran.rc, 0) << ran.result.message;
    EXPECT_EQ(ran.out, "");
}

// A launch given a whole env reads nothing of the caller's, its first
// included: another thread may be in setenv, which can free the array a
// reader walks. Here any such read faults.
TEST_P(EnvOpts, WholeEnvReadsNothingOfTheCallers) {
    if (GetParam().text && std::strchr(SYSSPAWN_PROBE_DIR, ' ')) GTEST_SKIP() << "the probe's path has a blank";
    ScratchDir dir;
    const std::string log = dir.file("log");
    const char* env[] = {"JOB=1", nullptr};
    SYS_spawn_options o;
    o.env = env;
    o.logfile = log.c_str();
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    char* poisoned[] = {static_cast<char*>(page), nullptr};
    char** saved = environ;
    environ = poisoned;
    SYS_spawn_result r;
    int rc = GetParam().launch({SYSSPAWN_PROBE_DIR "/probe", "environ"}, &o, &r);
    environ = saved;
    munmap(page, 4096);
    ASSERT_EQ(rc, 0) << r.message;
    EXPECT_EQ(read_file(log), "JOB=1\n");
}

// SUB[NAME] is the caller's value; the child sees its own.
TEST(Env, ReferencesReadTheCallersEnvironment) {
    ScopedEnv value("SYSSPAWN_E_SUB", "caller");
    const char* set[] = {"SYSSPAWN_E_SUB=child", nullptr};
    SYS_spawn_options o;
    o.env_set = set;
    Logged ran = run_logged(text_launcher, {"probe", "args", "SUB[SYSSPAWN_E_SUB]"}, o);
    ASSERT_EQ(ran.rc, 0) << ran.result.message;
    EXPECT_EQ(ran.out, "probe\nargs\ncaller\n");
    ran = run_logged(text_launcher, {"probe", "env", "SYSSPAWN_E_SUB"}, o);
    EXPECT_EQ(ran.out, "child\n");
}

// Refused before anything is started or any file made, with EINVAL.
TEST_P(EnvOpts, BadEntriesAreRefused) {
    const OptsLauncher& launcher = GetParam();
    ScratchDir dir;
    const std::string log = dir.file("log");
    struct Row {
        std::optional<List> unset, set;
        std::string what;
    };
    const Row rows[] = {
        {{}, List{"NOEQUALS"}, "env_set[0] 'NOEQUALS' has no '=': entries are NAME=VALUE"},
        {{}, List{"GOOD=1", "=value"}, "env_set[1] '=value' has an empty name"},
        {{}, List{""}, "env_set[0] '' has no '=': entries are NAME=VALUE"},
        {List{"A=B"}, {}, "env_unset[0] 'A=B' contains '=': entries are names"},
        {List{"A", ""}, {}, "env_unset[1] '' is an empty name"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CList unset(row.unset), set(row.set);
        SYS_spawn_options o;
        o.env_unset = unset.get();
        o.env_set = set.get();
        o.logfile = log.c_str();
        SYS_spawn_result r;
        StderrCapture err;
        errno = 0;
        EXPECT_EQ(launcher.launch({"probe", "exit", "0"}, &o, &r), -1);
        EXPECT_EQ(errno, EINVAL);
        const std::string message = start_message(launcher.name, "probe", row.what);
        EXPECT_EQ(err.text(), message);
        EXPECT_EQ(r.message, message);
        EXPECT_EQ(r.error, EINVAL);
        EXPECT_EQ(r.pid, 0);
        EXPECT_TRUE(children_of_self().empty());
        EXPECT_NE(access(log.c_str(), F_OK), 0) << "the log file was made";
    }
}

// Another thread keeps adding new names, so each setenv may move the
// caller's environ and free the array it leaves, while launches by name
// without `env` read it and its PATH: a start may fail, with a message, but
// the caller never faults.
TEST_P(EnvOpts, SetenvMeanwhileFailsAStartNeverTheCaller) {
    const OptsLauncher& launcher = GetParam();
    const int launches = running_under_valgrind() ? 20 : 200;
    const char* set[] = {"SYSSPAWN_E_SET=1", nullptr};
    const char* unset[] = {"SYSSPAWN_E_NONE", nullptr};
    struct Row {
        const char* what;
        const char* const* set;
        const char* const* unset;
    };
    const Row rows[] = {{"the caller's environment", nullptr, nullptr}, {"env_set", set, nullptr},
                        {"env_unset", nullptr, unset}};
    std::atomic<bool> stop{false};
    std::atomic<long> changes{0}, moves{0};
    std::thread churn([&] {
        constexpr int kRound = 256;  // then unset, so the environment stays of a size execve takes
        char** seen = environ;
        for (long k = 0; !stop.load(); ++k) {
            setenv(("SYSSPAWN_CHURN_" + std::to_string(k)).c_str(), "v", 1);
            if (environ != seen) seen = environ, moves.fetch_add(1);
            if (k % kRound == kRound - 1)
                for (long j = k - kRound + 1; j <= k; ++j) unsetenv(("SYSSPAWN_CHURN_" + std::to_string(j)).c_str());
            changes.fetch_add(1);
            if (running_under_valgrind()) usleep(200);
        }
        for (long j = changes.load() / kRound * kRound; j < changes.load(); ++j)
            unsetenv(("SYSSPAWN_CHURN_" + std::to_string(j)).c_str());
    });
    std::string report;
    for (const Row& row : rows) {
        int ran = 0, failed = 0;
        std::string first;
        for (int i = 0; i < launches; ++i) {
            SYS_spawn_options o;
            o.env_set = row.set;
            o.env_unset = row.unset;
            o.quiet = 1;
            SYS_spawn_result r;
            const int rc = launcher.launch({"probe", "exit", "0"}, &o, &r);
            if (rc == 0 && r.exit_status == 0) {
                ++ran;
                continue;
            }
            if (failed++ == 0) first = r.message;
            EXPECT_EQ(rc, -1) << "a child that faulted before its exec is a failed start: " << r.message;
            EXPECT_NE(r.error, 0);
            EXPECT_NE(std::strlen(r.message), 0u);
        }
        report += std::string("  ") + row.what + ": " + std::to_string(ran) + " ran, " + std::to_string(failed) +
                  " failed" + (first.empty() ? "" : ", first: " + first) + "\n";
        EXPECT_GT(ran, 0) << row.what;
    }
    stop.store(true);
    churn.join();
    std::printf("[env] %d launches each during %ld changes of the caller's environment (%ld moves):\n%s", launches,
                changes.load(), moves.load(), report.c_str());
}

constexpr const char kProgram[] = "sysspawn-e-prog";

// Folders whose entries each fail or succeed in their own way.
class SearchTree {
public:
    SearchTree() {
        for (const char* folder : {"good", "noexec", "script", "folder", "folder/sysspawn-e-prog"})
            mkdir(dir_.file(folder).c_str(), 0755);
        symlink(SYSSPAWN_PROBE_DIR "/probe", dir_.file("good/sysspawn-e-prog").c_str());
        write_file(dir_.file("noexec/sysspawn-e-prog"), "#!/bin/sh\necho noexec\n", 0644);
        write_file(dir_.file("script/sysspawn-e-prog"), "echo no interpreter line\n", 0755);
        write_file(dir_.file("file"), "not a folder\n");
    }
    // "a:b" with each name made a folder of the tree; "", "/..." and "./..." kept.
    std::string path(const std::string& names) const {
        std::string out;
        for (size_t at = 0;;) {
            size_t colon = names.find(':', at);
            std::string name = names.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
            out += name.empty() || name[0] == '/' || name[0] == '.' ? name : dir_.file(name);
            if (colon == std::string::npos) return out;
            out += ":";
            at = colon + 1;
        }
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    ScratchDir dir_;
};

// What posix_spawnp gives for `program` with PATH set to `path` in the
// caller, started in `workdir` (if not empty): the search to match.
int posix_spawnp_error(const std::string& program, const std::string& path, const std::string& workdir) {
    ScopedEnv caller_path("PATH", path);
    std::vector<std::string> argv = {program, "exit", "0"};
    std::vector<char*> ptrs = argv_pointers(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
    pid_t pid;
    int err = posix_spawnp(&pid, ptrs[0], &actions, nullptr, ptrs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err == 0) waitpid(pid, nullptr, 0);
    return err;
}

// The child's PATH, given in env_set, is searched as execvp searches it,
// without the retry through /bin/sh; the caller's PATH lacks every folder
// of the tree, so each start that works was found on the child's. Where the
// child keeps the caller's PATH (env_set names other variables), the same.
TEST_P(EnvOpts, ProgramIsFoundOnTheChildsPath) {
    const OptsLauncher& launcher = GetParam();
    const bool valgrind = running_under_valgrind();
    SearchTree tree;
    const std::string too_long = "/" + std::string(PATH_MAX, 'x');  // no name joins it within PATH_MAX
    struct Row {
        std::string path;  // folder names under the tree, ':'-separated
        int error;         // 0: the probe runs
        std::string workdir = "";
        std::string program = kProgram;
        bool start_refused = false;  // a candidate passes the caller's check, or has none, and fails to start
    };
    const Row rows[] = {
        {"good", 0},
        {"missing:good", 0},
        {"file:good", 0},    // ENOTDIR goes on
        {"noexec:good", 0},  // EACCES goes on, remembered
        {"folder:good", 0, "", kProgram, true},  // a folder of that name: EACCES from the start itself
        {"missing", ENOENT},
        {"file", ENOTDIR},   // the last error, as execvp gives it
        {"noexec", EACCES},
        {"noexec:missing", EACCES},
        {"missing:folder", EACCES},
        {"script:good", ENOEXEC},  // no #!: refused, and the search stops there
        {too_long + ":good", 0},   // skipped, not ENAMETOOLONG
        {"missing:" + too_long, ENOENT},
        {"", 0, "good"},           // an empty entry is the child's working directory
        {"missing::", 0, "good"},
        {"./missing:./good", 0, ".", kProgram, true},  // relative entries from the child's working directory
        {"./good", ENOENT, "/"},
        {"missing", 0, "good", "./sysspawn-e-prog"},  // a word with a slash is not searched
        {"good", ENOENT, "", "./sysspawn-e-prog"},
    };
    for (const Row& row : rows) {
        for (bool callers : {false, true}) {
            const std::string path = tree.path(row.path);
            const std::string workdir =
                row.workdir.empty() || row.workdir[0] == '/' ? row.workdir : tree.file(row.workdir);
            SCOPED_TRACE("PATH=" + row.path + " workdir " + row.workdir + " " + row.program +
                         (callers ? ", the caller's PATH" : ""));
            // Under valgrind a refused start is a child that exits 127 instead.
            if ((row.error != 0 || row.start_refused) && valgrind) continue;
            EXPECT_EQ(posix_spawnp_error(row.program, path, workdir), row.error) << "not what posix_spawnp does";
            std::optional<ScopedEnv> caller_path;
            if (callers) caller_path.emplace("PATH", path);
            const std::string set_path = callers ? "SYSSPAWN_E_OTHER=1" : "PATH=" + path;
            const char* set[] = {set_path.c_str(), nullptr};
            SYS_spawn_options o;
            o.env_set = set;
            if (!workdir.empty()) o.workdir = workdir.c_str();
            o.quiet = 1;
            Logged ran = run_logged(launcher, {row.program, "write", "1", "ran"}, o);
            if (row.error == 0) {
                EXPECT_EQ(ran.rc, 0) << ran.result.message;
                EXPECT_EQ(ran.result.exit_status, 0);
                EXPECT_EQ(ran.out, "ran");
                continue;
            }
            std::string what = "execve error=" + std::to_string(row.error) + " (" + std::strerror(row.error) + ")";
            if (row.program.find('/') == std::string::npos) what += " on the child's PATH '" + path + "'";
            EXPECT_EQ(ran.rc, -1);
            EXPECT_EQ(ran.result.error, row.error);
            // A long PATH's message is cut at the result's room.
            EXPECT_EQ(ran.result.message,
                      start_message(launcher.name, row.program, what).substr(0, sizeof ran.result.message - 1));
        }
    }
}

// The caller's PATH finds the program; the child's does not, or is unset
// there and so the default, which a program outside it is not on.
TEST_P(EnvOpts, CallersPathIsNotSearched) {
    const OptsLauncher& launcher = GetParam();
    if (running_under_valgrind()) GTEST_SKIP() << "a refused start is a child that exits 127 there";
    SearchTree tree;
    ScopedEnv caller_path("PATH", tree.path("good") + ":" + getenv("PATH"));
    const std::string missing = "PATH=" + tree.path("missing");
    struct Row {
        std::optional<List> env, unset, set;
        std::string path;
        const char* unset_note;
    };
    const Row rows[] = {
        {{}, {}, List{missing}, tree.path("missing"), ""},
        {{}, List{"PATH"}, {}, "/bin:/usr/bin", " (PATH is unset there: the default)"},
        {List{"A=1"}, {}, {}, "/bin:/usr/bin", " (PATH is unset there: the default)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        CList env(row.env), unset(row.unset), set(row.set);
        SYS_spawn_options o;
        o.env = env.get();
        o.env_unset = unset.get();
        o.env_set = set.get();
        SYS_spawn_result r;
        StderrCapture err;
        EXPECT_EQ(launcher.launch({kProgram, "exit", "0"}, &o, &r), -1);
        const std::string message = start_message(
            launcher.name, kProgram,
            std::string("execve error=2 (") + std::strerror(ENOENT) + ") on the child's PATH '" + row.path + "'" +
                row.unset_note);
        EXPECT_EQ(err.text(), message);
        EXPECT_EQ(r.message, message);
        EXPECT_EQ(r.error, ENOENT);
    }
}

// Unset in the child, PATH is /bin:/usr/bin there, whatever the caller's says.
TEST_P(EnvOpts, UnsetPathIsTheDefault) {
    SearchTree tree;
    ScopedEnv caller_path("PATH", tree.path("good"));
    const char* unset[] = {"PATH", nullptr};
    SYS_spawn_options o;
    o.env_unset = unset;
    SYS_spawn_result r;
    ASSERT_EQ(GetParam().launch({"true"}, &o, &r), 0) << r.message;
    EXPECT_EQ(r.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Env, EnvOpts, ::testing::ValuesIn(opts_launchers),
                         [](const ::testing::TestParamInfo<OptsLauncher>& info) {
                             return std::string(info.param.text ? "Text" : "Argv");
                         });

}  // namespace
