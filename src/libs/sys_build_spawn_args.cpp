#include <cctype>
#include <cstdio>
#include <cstring>

#include "split_store.h"
#include "sysspawn.h"

sysspawn_detail::SplitStore sysspawn_detail::split_store;

namespace {

using sysspawn_detail::kMaxArgs;
using sysspawn_detail::kMaxLength;

// The words of the last split live here until the next one.
char* const command_line = sysspawn_detail::split_store.text;

// isspace() itself, with the locale's table fetched once per call instead of a
// library call per byte.
struct SpaceTable {
    const unsigned short* t = *__ctype_b_loc();
    bool operator()(char c) const { return (t[static_cast<unsigned char>(c)] & _ISspace) != 0; }
};

int too_many_args(const char* command) {
    std::fprintf(stderr, "ERROR: Maximum number of arguments (%d) exceeded\n%s\n", kMaxArgs, command);
    return -1;
}

}  // namespace

int SYS_build_spawn_args(const char* command, char** args) {
    size_t length = strnlen(command, kMaxLength + 1);
    if (length > static_cast<size_t>(kMaxLength)) {
        std::fprintf(stderr, "ERROR: Maximum command line length (%d) exceeded\n%s\n", kMaxLength, command);
        return -1;
    }
    std::memmove(command_line, command, length + 1);  // the text may be an earlier word of our own

    const SpaceTable is_space;
    int i = 0;
    bool not_quoted = true;
    char* start = command_line;
    char* c = command_line;
    while (*c != '\0') {
        if (i == kMaxArgs) return too_many_args(command);
        if (not_quoted && is_space(*c)) {
            *c++ = '\0';
            args[i++] = start;
            while (is_space(*c)) ++c;
            start = c;
            continue;
        }
        // An opening quote without a partner further on is an ordinary character.
        if (*c == '"' && (!not_quoted || std::strchr(c + 1, '"'))) not_quoted = !not_quoted;
        ++c;
    }
    if (i == kMaxArgs) return too_many_args(command);
    args[i++] = start;
    args[i] = nullptr;
    return 0;
}
