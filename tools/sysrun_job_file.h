// SPDX-License-Identifier: MIT
// The job file of sysrun --jobs, read as it comes: one command text a line,
// or word lists separated by NULs, each job handed on as soon as it is whole.
#ifndef SYSRUN_JOB_FILE_H
#define SYSRUN_JOB_FILE_H

#include <stddef.h>

#include <string>
#include <vector>

namespace sysrun {

struct JobLine {
    std::string text;                // a line of the file, or
    std::vector<std::string> words;  // with word lists: the words
    bool is_text = true;
    size_t line = 0;                 // a text's line in the file, counted from 1
};

class JobReader {
public:
    JobReader() = default;
    ~JobReader();
    JobReader(const JobReader&) = delete;
    JobReader& operator=(const JobReader&) = delete;

    // Opens `path` ("-": standard input). Without `null_words` each line that
    // is not blank is a job; with it each word ends with a NUL and an empty
    // word ends a job. 0, or -1 after a message naming the file.
    int open(const char* path, bool null_words);

    // The next whole job into `job`: 1; 0 when none is whole yet and a read
    // would block (poll fd() for more); -1 at the end of the file; -2 after a
    // message when it cannot be read. Never blocks on a pipe or terminal.
    int next(JobLine& job);

    int fd() const { return fd_; }

private:
    bool take(JobLine& job);
    bool take_line(JobLine& job);
    bool take_words(JobLine& job);
    int fill();

    int fd_ = -1;
    bool own_fd_ = false;
    bool null_words_ = false;
    bool at_end_ = false;
    const char* name_ = "";
    std::string data_;   // read and not yet handed on, from `used_`
    size_t used_ = 0;
    size_t scanned_ = 0;  // from used_: no separator in data_[used_, used_ + scanned_)
    size_t line_ = 0;     // lines handed on or skipped
};

// SUB[NAME] replaced and the words cut as the library's command texts are
// (white space outside double quotes, the quotes kept), with no cap on the
// length or the number of words. 0, or -1 when the text cannot be
// substituted (an unclosed SUB[, runaway values).
int split_text(const std::string& text, std::vector<std::string>& words);

}  // namespace sysrun

#endif
