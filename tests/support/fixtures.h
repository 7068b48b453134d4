// SPDX-License-Identifier: MIT
// Small fixtures that undo themselves, shared by the test programs.
#ifndef SYSSPAWN_TEST_FIXTURES_H
#define SYSSPAWN_TEST_FIXTURES_H

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

// Sets (or unsets, with nullopt) one environment variable and restores it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = getenv(name_.c_str())) old_ = old;
        if (value) setenv(name_.c_str(), value->c_str(), 1);
        else unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_) setenv(name_.c_str(), old_->c_str(), 1);
        else unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Where scratch files go: $TMPDIR, else /tmp.
inline std::string scratch_root() {
    const char* dir = getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// A name for mkdtemp/mkstemp under scratch_root(), as a writable buffer.
inline std::vector<char> scratch_template(const char* prefix) {
    std::string path = scratch_root() + "/" + prefix + "-XXXXXX";
    return std::vector<char>(path.c_str(), path.c_str() + path.size() + 1);
}

// Thrown where a test cannot make its scratch files; gtest fails the test with the text.
inline std::runtime_error scratch_error(const char* call, const std::vector<char>& name) {
    return std::runtime_error(std::string(call) + " " + name.data() + " failed: " + std::strerror(errno) +
                              " (set TMPDIR to a writable folder)");
}

// A fresh directory under $TMPDIR (default /tmp), removed with its files at the end.
class ScratchDir {
public:
    ScratchDir() {
        std::vector<char> name = scratch_template("sysspawn-test");
        if (!mkdtemp(name.data())) throw scratch_error("mkdtemp", name);
        path_ = name.data();
    }
    ~ScratchDir() {
        // Depth first and without following links: files, then the folders holding them.
        nftw(path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Number of descriptors open in this process.
inline int count_open_fds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory stream's own descriptor
}

// Everything readable from fd until end of file.
inline std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

inline bool write_all(int fd, const std::string& text) {
    for (size_t off = 0; off < text.size();) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

inline std::string read_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::string out = read_all(fd);
    close(fd);
    return out;
}

inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return;
    write_all(fd, text);
    close(fd);
}

// Sends one of this process's descriptors to a temporary file while alive;
// text() reads back what was written there, byte for byte.
class FdCapture {
public:
    explicit FdCapture(int target) : target_(target) {
        std::fflush(nullptr);
        std::vector<char> name = scratch_template("sysspawn-capture");
        int file = mkstemp(name.data());
        if (file < 0) throw scratch_error("mkstemp", name);
        path_ = name.data();
        saved_ = dup(target_);
        dup2(file, target_);
        close(file);
    }
    ~FdCapture() {
        std::fflush(nullptr);
        dup2(saved_, target_);
        close(saved_);
        unlink(path_.c_str());
    }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    std::string text() {
        std::fflush(nullptr);
        return read_file(path_);
    }

private:
    int target_;
    std::string path_;
    int saved_ = -1;
};

// The library's messages, as they reach fd 2.
class StderrCapture : public FdCapture {
public:
    StderrCapture() : FdCapture(2) {}
};

}  // namespace testing_support

#endif
