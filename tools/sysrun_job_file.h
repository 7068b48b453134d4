// SPDX-License-Identifier: MIT
// The job file of sysrun --jobs: one command text a line, or word lists
// separated by NULs.
#ifndef SYSRUN_JOB_FILE_H
#define SYSRUN_JOB_FILE_H

#include <stddef.h>

#include <string>
#include <vector>

namespace sysrun {

struct JobLine {
    const char* text = nullptr;          // a command text, or
    const char* const* argv = nullptr;   // with word lists: the words, null-terminated
    size_t line = 0;                     // a text's line in the file, counted from 1
};

struct JobFile {
    std::string data;                 // the file, its separators turned into NULs
    std::vector<const char*> words;   // the word lists, each ended by a null
    std::vector<JobLine> jobs;
};

// Reads `path` ("-": standard input). Without `null_words` each line that is
// not blank is a command text; with it each word ends with a NUL and an empty
// word ends a job. Returns 0, or -1 after a message naming the file.
int read_job_file(const char* path, bool null_words, JobFile& file);

}  // namespace sysrun

#endif
