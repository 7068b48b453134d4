// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "spawn_options.h"
#include "sysspawn.h"

int SYS_spawn_process_opts(const char* command_in, const SYS_spawn_options* options, SYS_spawn_result* result) {
    sysspawn_detail::OptionsCall call("SYS_spawn_process_opts", options, result);
    if (call.begin() != 0) return -1;
    sysspawn_detail::Reporter& r = call.reporter();
    if (!command_in) {
        r.error() << "the command text is null\n";
        return r.failed(EINVAL);
    }
    // The substituted text belongs to us until the launch has split it.
    std::unique_ptr<char, decltype(&std::free)> command(SYS_cmd_line_subs(command_in), &std::free);
    if (!command) {
        r.report() << r.name() << " ERROR: Failed to substitute for environment variables in command line:\n"
                   << command_in << "\n";
        return r.failed(EINVAL);
    }
    sysspawn_detail::SplitBuffer own;
    sysspawn_detail::Words words(command.get(), own);
    return call.run(words);
}
