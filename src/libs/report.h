// SPDX-License-Identifier: MIT
// How the launchers write their messages. Internal: not installed.
#ifndef SYSSPAWN_REPORT_H
#define SYSSPAWN_REPORT_H

#include <cstddef>
#include <cstdio>

struct SYS_spawn_result;

namespace sysspawn_detail {

// One message, written to stderr as one block and kept in a caller's buffer.
// It writes piece by piece with fwrite: printf on the unbuffered stderr formats
// in an 8 KiB stack buffer, more than a PTHREAD_STACK_MIN thread has to spare.
class Report {
public:
    Report(bool to_stderr, char* keep, size_t keep_size);
    ~Report();
    Report(Report&& other) noexcept;  // the block, and the lock on stderr, move along
    Report& operator=(Report&&) = delete;

    Report& operator<<(const char* text);
    Report& operator<<(int number);

private:
    bool to_stderr_;
    char* keep_;
    size_t keep_size_;
    size_t kept_ = 0;
};

// Where one call's messages go and how they read. The 1.x launchers write the
// short form to stderr; the 1.2 functions add the error's text and the program
// word, keep the message in the result and may stay quiet.
class Reporter {
public:
    explicit Reporter(const char* name) : name_(name) {}
    Reporter(const char* name, SYS_spawn_result* result, bool quiet);

    const char* name() const { return name_; }
    void set_program(const char* word) { program_ = word; }

    // A block that the caller fills: it starts the message afresh.
    Report report();
    // "NAME: ERROR: " and, in the long form, "cannot start 'WORD': ".
    Report error();
    // Records `err` for the caller (and, in the long form, in errno); always
    // -1, the launchers' failure result.
    int failed(int err);
    // A refused system call: "... CALL error=N", and " (text)" in the long form.
    int call_failed(const char* call, int err);

private:
    const char* name_;
    bool detailed_ = false;
    bool quiet_ = false;
    const char* program_ = nullptr;
    SYS_spawn_result* result_ = nullptr;
};

// The system's text for `err`, without a locale-dependent buffer of ours.
const char* error_text(int err);

}  // namespace sysspawn_detail

#endif
