// SPDX-License-Identifier: MIT
#include "sysrun_remote_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sysrun_job_output.h"

namespace sysrun {
namespace {

// Writes the captured stdout and stderr of each ended host to sysrun's own two streams. ended()
// copies the captures into strings, so it needs the result only during the call, and prints them
// at once or, with keep_order, parks them in held_ until next_ reaches that host. skipped() marks
// a host with nothing to print, so that those behind it can go out.
std::string captured(const char* data, size_t size, size_t total, bool cut) {
    std::string text(data ? data : "", data ? size : 0);
    // With 100 bytes kept of 250, the note in front says that 150 bytes of 250 were cut.
    if (cut) text = "[sysrun: " + std::to_string(total - size) + " bytes of " + std::to_string(total) +
                    " cut from the middle]\n" + text;
    return text;
}

}  // namespace

HostOutput::HostOutput(const std::vector<std::string>& hosts, bool grouped, bool keep_order)
    : hosts_(hosts), grouped_(grouped), keep_order_(keep_order) {
    if (keep_order_) held_.resize(hosts.size());
}

// Tagged, each line gets the host in front and a missing last newline is added,
// so the next host's first line starts a line of its own.
int HostOutput::write_stream(int fd, size_t index, const std::string& text) {
    if (grouped_) return write_all(fd, text.data(), text.size());
    std::string tag = hosts_[index] + ": ";
    std::string lines;
    // For host h the text "a\nb" becomes the lines "h: a" and "h: b". Text that ends in a newline
    // gets no empty tagged line after it.
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl;
        lines += tag;
        lines.append(text, at, end - at);
        lines += '\n';
        at = end + 1;
    }
    return write_all(fd, lines.data(), lines.size());
}

int HostOutput::print(size_t index, const std::string& out, const std::string& err) {
    if (failed_) return -1;
    std::string heading = "== " + hosts_[index] + "\n";
    int rc = 0;
    if (grouped_ && (!out.empty() || !err.empty())) rc = write_all(1, heading.data(), heading.size());
    if (rc == 0) rc = write_stream(1, index, out);
    if (rc == 0) rc = write_stream(2, index, err);
    if (rc == 0) return 0;
    failed_ = true;
    std::fprintf(stderr, "sysrun: cannot write a host's output: %s\n", std::strerror(errno ? errno : EIO));
    return -1;
}

int HostOutput::print_ready() {
    // If hosts end in the order 2, 0, 1, the first call prints nothing, the second prints 0, and
    // the third prints 1 and 2.
    while (next_ < held_.size() && held_[next_].ready) {
        Held& h = held_[next_];
        if (print(next_, h.out, h.err) != 0) return -1;
        h = Held{};
        ++next_;
    }
    return 0;
}

int HostOutput::ended(size_t index, const SYS_spawn_result& r) {
    std::string out = captured(r.out, r.out_size, r.out_total, r.out_truncated);
    std::string err = captured(r.err, r.err_size, r.err_total, r.err_truncated);
    if (!keep_order_) return print(index, out, err);
    held_[index].out = std::move(out);
    held_[index].err = std::move(err);
    held_[index].ready = true;
    return print_ready();
}

int HostOutput::skipped(size_t index) {
    if (!keep_order_) return 0;
    held_[index].ready = true;
    return print_ready();
}

}  // namespace sysrun
