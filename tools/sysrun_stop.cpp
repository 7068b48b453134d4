// SPDX-License-Identifier: MIT
#include "sysrun_stop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sysspawn.h"

namespace sysrun {

// Keeps the first signal: a SIGTERM after SIGINT leaves SIGINT here.
volatile sig_atomic_t stop_signal = 0;

namespace {

int stop_write_fd = -1;
const SYS_spawn_result* volatile batch_results = nullptr;
volatile size_t batch_size = 0;

// A job's pid is written at its start and it is done only after its reap: in
// between its unreaped leader keeps the group id its own.
void kill_what_is_left() {
    const SYS_spawn_result* results = batch_results;
    for (size_t i = 0; results && i < batch_size; ++i)
        if (results[i].pid > 0 && !results[i].done) kill(-results[i].pid, SIGKILL);
}

void on_stop_signal(int sig) {
    int saved = errno;
    if (stop_signal == 0) stop_signal = sig;
    else if (sig == SIGINT || sig == SIGTERM) kill_what_is_left();  // a second one shortens the stop
    unsigned char byte = static_cast<unsigned char>(sig);
    if (write(stop_write_fd, &byte, 1) < 0) {}  // a full pipe has a stop in it already
    errno = saved;
}

}  // namespace

void kill_on_second_stop(const SYS_spawn_result* results, size_t n) {
    batch_results = nullptr;  // never a size that does not fit the array
    batch_size = n;
    batch_results = results;
}

StopSignals::StopSignals() {
    // Non-blocking, so a full pipe cannot hang the handler.
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        fds_[0] = fds_[1] = -1;
        return;
    }
    // Set before the handlers go in, so the first signal already has a pipe to write to.
    stop_write_fd = fds_[1];
    struct sigaction act {};
    act.sa_handler = on_stop_signal;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &act, &old_[i]);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe_);
    installed_ = true;
}

StopSignals::~StopSignals() {
    if (installed_) {
        for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &old_[i], nullptr);
        sigaction(SIGPIPE, &old_pipe_, nullptr);
    }
    stop_write_fd = -1;
    batch_results = nullptr;
    for (int fd : fds_)
        if (fd >= 0) close(fd);
}

}  // namespace sysrun
