// SPDX-License-Identifier: MIT
// The output of sysrun --hosts: each host's captured stdout and stderr printed
// whole once it ended, every line after "HOST: ", or under a heading per host.
#ifndef SYSRUN_REMOTE_OUTPUT_H
#define SYSRUN_REMOTE_OUTPUT_H

#include <stddef.h>

#include <string>
#include <vector>

#include "sysspawn.h"

namespace sysrun {

class HostOutput {
public:
    HostOutput(const std::vector<std::string>& hosts, bool grouped, bool keep_order);

    // Host `index` ended with `r` (its captures): printed now, or held until the
    // hosts before it have been printed. -1 after a message when sysrun's own
    // output cannot be written.
    int ended(size_t index, const SYS_spawn_result& r);
    // Host `index` did not start: with keep_order the later ones need not wait for it.
    int skipped(size_t index);

private:
    struct Held {
        std::string out, err;
        bool ready = false;
    };
    int print(size_t index, const std::string& out, const std::string& err);
    int write_stream(int fd, size_t index, const std::string& text);
    int print_ready();

    const std::vector<std::string>& hosts_;
    bool grouped_;
    bool keep_order_;
    bool failed_ = false;  // said once; later output is dropped
    std::vector<Held> held_;
    size_t next_ = 0;  // with keep_order: the first host not yet printed
};

}  // namespace sysrun

#endif
