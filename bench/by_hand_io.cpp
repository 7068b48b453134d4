// SPDX-License-Identifier: MIT
#include "by_hand_io.h"

#include "contenders.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <unistd.h>

// Feeds a child and drains its output from one thread by alternating between the two pipes
// whenever poll finds one ready. The helpers return as soon as a pipe would block, which keeps a
// full pipe in one direction from stalling the other. run_by_hand owns the descriptors, marks a
// closed one with -1, and leaves its loop when the child's output ends.
extern char** environ;

namespace bench {

Collected::~Collected() { std::free(data); }

namespace {

constexpr size_t kFirstBlock = 64 * 1024;

// our_end is the index the parent keeps: 0 reads, 1 writes. Only that end is made non-blocking,
// since the child's programs expect ordinary blocking stdio.
void make_pipe(int fds[2], int our_end) {
    if (pipe2(fds, O_CLOEXEC) != 0)
        fail("pipe2", std::strerror(errno));
    fcntl(fds[our_end], F_SETFL, fcntl(fds[our_end], F_GETFL) | O_NONBLOCK);
}

// Until the pipe is empty (false) or at its end (true).
bool read_all(int fd, Collected* out) {
    for (;;) {
        // Growing whenever the buffer is full keeps the length given to read above zero, so a
        // result of 0 can only mean end of file. Sizes go 64 KiB, 128 KiB, 256 KiB.
        if (out->size == out->capacity) {
            size_t grown = out->capacity ? 2 * out->capacity : kFirstBlock;
            char* bigger = static_cast<char*>(std::realloc(out->data, grown));
            if (!bigger)
                fail("realloc", std::to_string(grown) + " bytes");
            out->data = bigger;
            out->capacity = grown;
        }
        ssize_t n = read(fd, out->data + out->size, out->capacity - out->size);
        if (n > 0)
            out->size += static_cast<size_t>(n);
        else if (n == 0)
            return true;
        else if (errno == EAGAIN)
            return false;
        else if (errno != EINTR)
            fail("read", std::strerror(errno));
    }
}

// Until the pipe is full (false) or everything is written (true).
bool write_all(int fd, const char* data, size_t size, size_t* written) {
    // *written lives with the caller, so the next call resumes where a full pipe stopped this one.
    while (*written < size) {
        ssize_t n = write(fd, data + *written, size - *written);
        if (n > 0)
            *written += static_cast<size_t>(n);
        else if (errno == EAGAIN)
            return false;
        else if (errno != EINTR)
            fail("write", std::strerror(errno));
    }
    return true;
}

}  // namespace

void run_by_hand(const char* const* argv, const void* input, size_t input_size, Collected* out) {
    int in[2] = {-1, -1}, from[2];
    make_pipe(from, 0);
    if (input)
        make_pipe(in, 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 has no close-on-exec flag and survives the exec, while the original
    // pipe ends close by themselves.
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    if (input)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    pid_t pid;
    int err = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // As long as the parent held this write end, its reads would not reach end of file after the
    // child exits.
    close(from[1]);
    if (input)
        close(in[0]);
    if (err != 0)
        fail("posix_spawnp", std::strerror(err));

    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // Blocked after the spawn, so the child does not inherit the mask. A write to a pipe without a
    // reader then returns EPIPE instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    size_t written = 0;
    // With nothing to write, closing at once gives the child its end of input.
    if (input && input_size == 0) {
        close(in[1]);
        in[1] = -1;
    }
    while (from[0] >= 0) {
        pollfd fds[2] = {{from[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        if (poll(fds, in[1] >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll", std::strerror(errno));
        }
        // Tests for any event, not just POLLOUT, so a hang-up or error also leads to a write that
        // reports it.
        if (in[1] >= 0 && fds[1].revents &&
            write_all(in[1], static_cast<const char*>(input), input_size, &written)) {
            close(in[1]);
            in[1] = -1;
        }
        if (fds[0].revents && read_all(from[0], out)) {
            close(from[0]);
            from[0] = -1;
        }
    }
    // The child may end its output without having read all of its input.
    if (in[1] >= 0)
        close(in[1]);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    reap("posix_spawnp + poll loop", pid, argv[0]);
}

}  // namespace bench
