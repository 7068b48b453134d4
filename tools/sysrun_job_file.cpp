// SPDX-License-Identifier: MIT
#include "sysrun_job_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sysrun {
namespace {

// Loads the whole job file into one string and cuts it up in place, so jobs point into that string
// instead of owning copies. Reading finishes before any pointer is taken, because growing the
// string could move its bytes. Then either newlines become NULs, or the NULs already there mark
// off words whose pointers are gathered in one array. The JobFile must therefore outlive the use
// of its jobs, with its data and words unchanged.
int read_all(int fd, std::string& data) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return 0;
        } else if (errno != EINTR) {
            return -1;
        }
    }
}

bool blank(const char* text) {
    for (; *text; ++text)
        if (*text != ' ' && *text != '\t' && *text != '\r') return false;
    return true;
}

void split_lines(JobFile& file) {
    size_t line = 1;
    for (size_t start = 0; start < file.data.size(); ++line) {
        size_t end = file.data.find('\n', start);
        if (end == std::string::npos) end = file.data.size();  // the string's own NUL ends it
        else file.data[end] = '\0';
        const char* text = file.data.c_str() + start;
        if (!blank(text)) file.jobs.push_back({text, nullptr, line});
        start = end + 1;
    }
}

// The argv pointers are set once `words` has stopped growing.
void split_word_lists(JobFile& file) {
    std::vector<size_t> firsts;
    bool open = false;
    // "a\0b\0\0c\0" gives words a, b, null, c, null and firsts 0 and 3. An empty word with no list
    // open adds nothing, so no job has an empty argv.
    for (size_t start = 0; start < file.data.size();) {
        const char* word = file.data.c_str() + start;
        size_t len = std::strlen(word);
        if (len == 0) {
            if (open) file.words.push_back(nullptr);
            open = false;
        } else {
            if (!open) {
                firsts.push_back(file.words.size());
                file.jobs.push_back({nullptr, nullptr, 0});
            }
            file.words.push_back(word);
            open = true;
        }
        // For a last word without its NUL this lands one past the size, which ends the loop.
        start += len + 1;
    }
    if (open) file.words.push_back(nullptr);  // a last list without its empty word
    // Job i is matched to firsts[i] by position, so `jobs` must be empty on entry.
    for (size_t i = 0; i < firsts.size(); ++i) file.jobs[i].argv = file.words.data() + firsts[i];
}

}  // namespace

int read_job_file(const char* path, bool null_words, JobFile& file) {
    const bool from_stdin = std::strcmp(path, "-") == 0;
    int fd = from_stdin ? 0 : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read_all(fd, file.data) != 0) {
        // Saved first, since close and fprintf may change errno.
        int err = errno;
        if (fd >= 0 && !from_stdin) close(fd);
        std::fprintf(stderr, "sysrun: cannot read job file '%s': %s\n", from_stdin ? "(standard input)" : path,
                     std::strerror(err));
        return -1;
    }
    if (!from_stdin) close(fd);
    if (null_words) split_word_lists(file);
    else split_lines(file);
    return 0;
}

}  // namespace sysrun
