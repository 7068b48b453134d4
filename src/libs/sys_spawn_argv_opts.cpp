// SPDX-License-Identifier: MIT
#include <cerrno>

#include "spawn_options.h"
#include "sysspawn.h"

int SYS_spawn_argv_opts(const char* const* argv, const SYS_spawn_options* options, SYS_spawn_result* result) {
    sysspawn_detail::OptionsCall call("SYS_spawn_argv_opts", options, result);
    if (call.begin() != 0) return -1;
    if (!argv || !argv[0]) {
        sysspawn_detail::Reporter& r = call.reporter();
        r.error() << (argv ? "the word list is empty: argv[0] is null\n" : "argv is null\n");
        return r.failed(EINVAL);
    }
    sysspawn_detail::Words words(argv);
    return call.run(words);
}
