// SPDX-License-Identifier: MIT
#include <cstring>
#include <string>

#include "remote_launch.h"

namespace sysspawn_detail {

// Cuts the first complete "MARKER readonly NAME" line out of a captured buffer and returns NAME;
// where the line is absent, unfinished or nameless, it returns an empty string and changes
// nothing.
std::string take_readonly_name(const std::string& marker, char* buf, size_t& size, size_t& total) {
    if (!buf) return "";
    const std::string head = marker + " readonly ";
    const char* at = static_cast<const char*>(memmem(buf, size, head.data(), head.size()));
    if (!at) return "";
    const char* name = at + head.size();
    const char* end = static_cast<const char*>(std::memchr(name, '\n', size_t(buf + size - name)));
    if (!end || end == name) return "";
    std::string taken(name, size_t(end - name));
    size_t cut = size_t(end + 1 - at);
    std::memmove(const_cast<char*>(at), end + 1, size_t(buf + size - (end + 1)));
    size -= cut;
    total = total >= cut ? total - cut : 0;
    // `size` has just shrunk, so this terminator lands within the old contents.
    buf[size] = '\0';
    return taken;
}

}  // namespace sysspawn_detail
