// SPDX-License-Identifier: MIT
#include "other_build.h"

#include "contenders.h"

#include <cstdlib>
#include <dlfcn.h>

namespace bench {

// The exported names carry their parameter types, and stay the same from
// release to release.
constexpr const char* kSubsName = "_Z17SYS_cmd_line_subsPKc";
constexpr const char* kSplitName = "_Z20SYS_build_spawn_argsPKcPPc";

OtherBuild load_other_build(const std::string& label, const std::string& path) {
    // Deep binding: the loaded copy calls its own functions, not the linked ones of the same names.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (handle == nullptr)
        fail("dlopen", dlerror());
    OtherBuild build{label, reinterpret_cast<char* (*)(const char*)>(dlsym(handle, kSubsName)),
                     reinterpret_cast<int (*)(const char*, char**)>(dlsym(handle, kSplitName))};
    if (build.subs == nullptr || build.split == nullptr)
        fail("dlsym", path + " lacks SYS_cmd_line_subs or SYS_build_spawn_args");
    return build;  // the handle stays open until the run ends
}

static void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

void prepare_other(const OtherBuild& build, const std::string& text) {
    char* command = build.subs(text.c_str());
    if (command == nullptr)
        fail("SYS_cmd_line_subs", text);
    char* args[301];
    if (build.split(command, args) != 0)
        fail("SYS_build_spawn_args", command);
    escape(args);
    std::free(command);
}

}  // namespace bench
