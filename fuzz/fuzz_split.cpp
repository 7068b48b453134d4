// SPDX-License-Identifier: MIT
// Holds the splitter against the plain scan: the same result, the same words,
// the same message byte for byte, and the caller's text left as it was.
//
// Input: the command text (up to its first NUL, as the library reads it).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "reference_split.h"
#include "sysspawn.h"

namespace {

constexpr size_t kArgSlots = 301;

// libFuzzer keeps its own copy of stderr for its reports when -close_fd_mask
// has bit 2; fd 2 is then ours and collects the splitter's messages.
bool capture_messages = false;
int report_fd = 2;

void add_close_fd_mask(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp((*argv)[i], "-close_fd_mask=", 15) == 0) {
            capture_messages = (std::atoi((*argv)[i] + 15) & 2) != 0;
            return;
        }
    }
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.push_back(const_cast<char*>("-close_fd_mask=2"));
    args.push_back(nullptr);
    *argv = args.data();
    ++*argc;
    capture_messages = true;
}

// Moves fd 2 to an in-memory file once libFuzzer has set its own stderr aside.
void start_capture() {
    static bool started = false;
    if (started) return;
    started = true;
    int fd = memfd_create("split-messages", MFD_CLOEXEC);
    if (fd < 0 || dup2(fd, 2) < 0) std::abort();
    close(fd);
}

// What the splitter wrote on fd 2 during this input; the file is emptied.
std::string take_message() {
    std::string out;
    off_t size = lseek(2, 0, SEEK_CUR);
    if (size <= 0) return out;
    out.resize(size);
    if (pread(2, &out[0], size, 0) != size || ftruncate(2, 0) != 0 || lseek(2, 0, SEEK_SET) != 0) std::abort();
    return out;
}

[[noreturn]] void mismatch(const char* what, const char* command, int rc, const testing_support::ReferenceSplit& want) {
    dprintf(report_fd, "split mismatch: %s\n  command [%s]\n  library rc %d, reference rc %d\n", what, command, rc,
            want.rc);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    add_close_fd_mask(argc, argv);
    report_fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (capture_messages) start_capture();

    // Exact-size buffers, so a read past the text or a write past the slots is caught.
    std::unique_ptr<char[]> command(new char[size + 1]);
    std::memcpy(command.get(), data, size);
    command[size] = '\0';
    const std::string original = command.get();
    std::unique_ptr<char*[]> args(new char*[kArgSlots]);

    testing_support::ReferenceSplit want = testing_support::reference_split(command.get());
    int rc = SYS_build_spawn_args(command.get(), args.get());

    if (original != command.get()) mismatch("command text changed", original.c_str(), rc, want);
    if (rc != want.rc) mismatch("result differs", command.get(), rc, want);
    if (capture_messages && take_message() != want.message) mismatch("message differs", command.get(), rc, want);
    if (rc != 0) return 0;
    for (size_t i = 0; i < want.words.size(); ++i)
        if (want.words[i] != args[i]) mismatch("words differ", command.get(), rc, want);
    if (args[want.words.size()] != nullptr) mismatch("no null behind the last word", command.get(), rc, want);
    return 0;
}
