// SPDX-License-Identifier: MIT
// The two text functions of another build of the library (an earlier commit),
// loaded beside the one this program links, so that both time in one run.
#ifndef SYSSPAWN_BENCH_OTHER_BUILD_H
#define SYSSPAWN_BENCH_OTHER_BUILD_H

#include <string>

namespace bench {

struct OtherBuild {
    std::string label;
    char* (*subs)(const char*);
    int (*split)(const char*, char**);
};

// Loads the shared library at `path`; any failure ends the run.
OtherBuild load_other_build(const std::string& label, const std::string& path);

// prepare_ours with that build's functions.
void prepare_other(const OtherBuild& build, const std::string& text);

}  // namespace bench

#endif
