// SPDX-License-Identifier: MIT
// Holds the substitution against the plain restart-from-the-first-character
// rule, in an environment drawn from the input.
//
// Input: fields separated by NUL bytes. Every field but the last is a
// definition NAME=VALUE (at most kMaxVariables of them take effect, a later
// one of the same name is ignored); the last field is the command text.
#include <dlfcn.h>
#include <sanitizer/allocator_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "reference_subs.h"
#include "sysspawn.h"

namespace {

constexpr size_t kMaxVariables = 8;
constexpr size_t kMaxInput = 512;

// Within one call the environment runs dry: once kLookups names have been
// looked up or kValueBytes of values handed out, every further lookup finds
// the variable unset. The library and the reference both look up one name
// per replacement, leftmost reference first, so they must still agree; but a
// runaway value (A=«SUB[A]SUB[A]») now stops growing after a few dozen
// replacements instead of running to the 65,536 bound, which the plain
// reference would take seconds to reach. The bounds are the unit tests' job.
constexpr size_t kLookups = 64;
constexpr size_t kValueBytes = 1024;

struct LookupBudget {
    bool active = false;
    size_t lookups = 0;
    size_t bytes = 0;
} budget;
bool cut_short = false;

template <typename F>
auto with_lookup_budget(F call) {
    budget = {true, kLookups, kValueBytes};
    auto result = call();
    budget.active = false;
    return result;
}

struct Case {
    std::vector<std::pair<std::string, std::string>> variables;
    std::string command;
};

bool defined(const Case& c, const std::string& name) {
    for (const auto& v : c.variables)
        if (v.first == name) return true;
    return false;
}

Case parse(const char* p, const char* end) {
    Case c;
    while (const void* nul = std::memchr(p, '\0', end - p)) {
        std::string field(p, static_cast<const char*>(nul));
        p = static_cast<const char*>(nul) + 1;
        size_t eq = field.find('=');
        std::string name = field.substr(0, eq);
        // setenv refuses an empty name; a name never holds "=".
        if (name.empty() || c.variables.size() == kMaxVariables || defined(c, name)) continue;
        c.variables.emplace_back(name, eq == std::string::npos ? "" : field.substr(eq + 1));
    }
    c.command.assign(p, end);
    return c;
}

[[noreturn]] void mismatch(const Case& c, const char* what, const char* got,
                           const std::optional<std::string>& want) {
    std::fprintf(stderr, "substitution mismatch: %s%s\n", what, cut_short ? " (after the environment ran dry)" : "");
    for (const auto& v : c.variables) std::fprintf(stderr, "  env [%s]=[%s]\n", v.first.c_str(), v.second.c_str());
    std::fprintf(stderr, "  command   [%s]\n", c.command.c_str());
    std::fprintf(stderr, "  library   %s%s%s\n", got ? "[" : "", got ? got : "null", got ? "]" : "");
    std::fprintf(stderr, "  reference %s%s%s\n", want ? "[" : "", want ? want->c_str() : "null", want ? "]" : "");
    std::abort();
}

}  // namespace

extern "C" char* getenv(const char* name) noexcept {
    using Getenv = char* (*)(const char*);
    static const Getenv real = reinterpret_cast<Getenv>(dlsym(RTLD_NEXT, "getenv"));
    char* value = real(name);
    if (!budget.active) return value;
    size_t n = value ? std::strlen(value) : 0;
    if (budget.lookups == 0 || n > budget.bytes) {
        budget.lookups = 0;
        cut_short = true;
        return nullptr;
    }
    --budget.lookups;
    budget.bytes -= n;
    return value;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return -1;
    const char* bytes = reinterpret_cast<const char*>(data);
    Case c = parse(bytes, bytes + size);

    // Each variable goes back to what it was when this input is done.
    std::list<testing_support::ScopedEnv> env;
    for (const auto& v : c.variables) env.emplace_back(v.first, v.second);

    // An exact-size copy, so a read past the NUL is caught.
    std::unique_ptr<char[]> command(new char[c.command.size() + 1]);
    std::memcpy(command.get(), c.command.c_str(), c.command.size() + 1);

    cut_short = false;
    std::unique_ptr<char, decltype(&std::free)> got(
        with_lookup_budget([&] { return SYS_cmd_line_subs(command.get()); }), &std::free);
    std::optional<std::string> want =
        with_lookup_budget([&] { return testing_support::reference_subs(command.get()); });

    if (std::strcmp(command.get(), c.command.c_str()) != 0) mismatch(c, "command text changed", got.get(), want);
    if (!got != !want) mismatch(c, "null differs", got.get(), want);
    if (got && *want != got.get()) mismatch(c, "text differs", got.get(), want);
    if (got && __sanitizer_get_allocated_size(got.get()) != want->size() + 1)
        mismatch(c, "block is not the text's length plus one", got.get(), want);
    // Runaway inputs are checked but not kept: their offspring would be slow too.
    return cut_short ? -1 : 0;
}
