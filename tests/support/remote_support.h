// SPDX-License-Identifier: MIT
// What the remote tests share: words as `probe hexargs` prints them, and the
// remote probe's pid once it wrote it.
#ifndef SYSSPAWN_TEST_REMOTE_SUPPORT_H
#define SYSSPAWN_TEST_REMOTE_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace testing_support {

// `word` in lower-case hex, two digits a byte.
inline std::string hex(const std::string& word) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : word) (out += digits[c >> 4]) += digits[c & 15];
    return out;
}

// The pid `probe pidfile PATH` wrote, or -1 after `tries` looks 5 ms apart.
inline pid_t wait_for_pid(const std::string& path, int tries = 3000) {
    for (int i = 0; i < tries; ++i) {
        std::ifstream in(path);
        long pid = 0;
        if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

}  // namespace testing_support

#endif
