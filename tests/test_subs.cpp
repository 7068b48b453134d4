// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/reference_subs.h"
#include "sysspawn.h"

namespace {

using testing_support::reference_subs;
using testing_support::ScopedEnv;
using testing_support::StderrCapture;

struct Var {
    std::string name;
    std::optional<std::string> value;  // nullopt: unset
};

// Sets the variables of one case for as long as it lives.
class Env {
public:
    explicit Env(const std::vector<Var>& vars) {
        for (const Var& v : vars) scoped_.emplace_back(v.name, v.value);
    }

private:
    std::list<ScopedEnv> scoped_;
};

// Calls the library on a private copy of `text` and checks what every call
// keeps: the input stays as it was, nothing is written to stderr, and a result
// is a fresh malloc'd block of the text's length plus one, which we free.
std::optional<std::string> subs(const std::string& text) {
    std::vector<char> input(text.begin(), text.end());
    input.push_back('\0');
    StderrCapture err;
    char* out = SYS_cmd_line_subs(input.data());
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(text == input.data()) << "the input was changed";
    if (!out) return std::nullopt;

    std::string result(out);
    EXPECT_NE(out, input.data());
    // Allocator rounding only; large blocks are whole pages.
    size_t slack = result.size() < 65536 ? 64 : 8192;
    size_t usable = malloc_usable_size(out);
    EXPECT_GE(usable, result.size() + 1);
    EXPECT_LE(usable, result.size() + 1 + slack) << "the result block is larger than its text";
    std::free(out);
    return result;
}

std::string repeat(const std::string& piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string show(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "null"; }

struct Case {
    std::string text;
    std::vector<Var> env;
    std::optional<std::string> expected;  // nullopt: the call fails
};

TEST(Subs, Cases) {
    const std::string same = "sub[HOME] Sub[HOME] SUB(HOME) SUB [HOME]";
    const std::vector<Case> cases = {
        {"ls SUB[HOME]/x", {{"HOME", "/home/u"}}, "ls /home/u/x"},
        {"SUB[NOPE] x", {{"NOPE", std::nullopt}}, "UNDEFINED x"},
        {"SUB[]", {}, "UNDEFINED"},
        {"echo SUB[A", {{"A", "a"}}, std::nullopt},
        {"SUB[SUB[", {}, std::nullopt},
        {"]] SUB[", {}, std::nullopt},
        {"SUB[HOME] SUB[X", {{"HOME", "/home/u"}}, std::nullopt},
        {"SUB[SUB[X]]", {{"X", "x"}}, "UNDEFINED]"},
        {"a]b SUB[Y]", {{"Y", "y"}}, "a]b y"},
        {"SUB[A]SUB[B]", {{"A", "a"}, {"B", "b"}}, "ab"},
        {"aSUB[E]b", {{"E", ""}}, "ab"},
        {same, {{"HOME", "/home/u"}}, same},
        {"echo hello", {}, "echo hello"},
        {"", {}, ""},
        // Names are taken as they stand: not trimmed, blanks allowed.
        {"SUB[ HOME ]", {{"HOME", "/home/u"}, {" HOME ", std::nullopt}}, "UNDEFINED"},
        {"SUB[MY VAR]", {{"MY VAR", "v"}}, "v"},
        // Values are inserted with no quoting, and examined again.
        {"echo SUB[V]", {{"V", "\"a  b\"\tc"}}, "echo \"a  b\"\tc"},
        {"x]SUB[A]", {{"A", "]"}}, "x]]"},
        {"SUB[A]", {{"A", "pre SUB[B] post"}, {"B", "b"}}, "pre b post"},
        {"SUB[A]", {{"A", "SUB[B]"}, {"B", "SUB[C]"}, {"C", "deep"}}, "deep"},
        {"run SUB[A]", {{"A", "x SUB["}}, std::nullopt},
        {"SUB[A]B]", {{"A", "SUB["}, {"B", "b"}}, "b"},
        {"run SUB[A] B]", {{"A", "x SUB["}, {" B", std::nullopt}}, "run x UNDEFINED"},
        // References that form across the seams of a value.
        {"SUSUB[A]", {{"A", "B[X]"}, {"X", "x"}}, "x"},
        {"SSUB[A]", {{"A", "UB[X]"}, {"X", "x"}}, "x"},
        {"SUBSUB[A]", {{"A", "[X]"}, {"X", "x"}}, "x"},
        {"SUB[A]B[X]", {{"A", "SU"}, {"X", "x"}}, "x"},
        {"SUB[A]SUB[B]", {{"A", "S"}, {"B", "UB[X]"}, {"X", "x"}}, "x"},
        {"SUB[A]SUB[B]]", {{"A", "SU"}, {"B", "B[X"}, {"X", std::nullopt}}, "UNDEFINED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        Env env(c.env);
        std::optional<std::string> got = subs(c.text);
        EXPECT_EQ(show(got), show(c.expected));
        EXPECT_EQ(show(got), show(reference_subs(c.text.c_str()))) << "differs from the plain algorithm";
    }
}

// Too large to print or to run through the plain algorithm.
struct BigCase {
    const char* what;
    std::string text;
    std::vector<Var> env;
    std::optional<std::string> expected;
};

void check_big(const BigCase& c) {
    SCOPED_TRACE(c.what);
    Env env(c.env);
    std::optional<std::string> got = subs(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
        EXPECT_EQ(got->size(), c.expected->size());
        EXPECT_TRUE(*got == *c.expected);
    }
}

TEST(Subs, AtMost65536Replacements) {
    const std::vector<Var> env = {{"V", "v"}, {"E", ""}, {"W", "SUB[V]"}};
    const BigCase cases[] = {
        {"65,536 set", repeat("SUB[V]", 65536), env, repeat("v", 65536)},
        {"65,537 set", repeat("SUB[V]", 65537), env, std::nullopt},
        {"65,536 unset", repeat("SUB[]", 65536), env, repeat("UNDEFINED", 65536)},
        {"65,537 unset", repeat("SUB[]", 65537), env, std::nullopt},
        {"65,537 empty", repeat("SUB[E]", 65537), env, std::nullopt},
        // The references that values bring in count as well.
        {"32,768 nested pairs", repeat("SUB[W]", 32768), env, repeat("v", 32768)},
        {"32,768 nested pairs and one more", repeat("SUB[W]", 32768) + "SUB[V]", env, std::nullopt},
    };
    for (const BigCase& c : cases) check_big(c);
}

TEST(Subs, WorkingTextAtMost4MiB) {
    const size_t limit = 4194304;
    const std::string mib(limit / 4, 'v');
    const std::vector<Var> env = {{"V", mib}, {"E", ""}};
    const BigCase cases[] = {
        {"input of 4 MiB", std::string(limit, 'a'), env, std::string(limit, 'a')},
        {"input of 4 MiB + 1", std::string(limit + 1, 'a'), env, std::nullopt},
        {"input of 4 MiB + 1 that would shrink", "SUB[E]" + std::string(limit - 5, 'a'), env, std::nullopt},
        {"grows to 4 MiB", repeat("SUB[V]", 4), env, repeat(mib, 4)},
        {"grows to 4 MiB + 1", repeat("SUB[V]", 4) + "a", env, std::nullopt},
        // The bound holds for the text on the way, not only for the result.
        {"passes 4 MiB before it shrinks", repeat("SUB[V]", 4) + "SUB[E]", env, std::nullopt},
        {"shrinks before it grows", "SUB[E]" + repeat("SUB[V]", 4), env, repeat(mib, 4)},
    };
    for (const BigCase& c : cases) check_big(c);
}

TEST(Subs, SelfReferenceAndCyclesFail) {
    const std::vector<std::vector<Var>> envs = {
        {{"A", "SUB[A]"}},
        {{"A", "xSUB[A]"}},
        {{"A", "SUB[A]x"}},
        {{"A", "SUB[A]SUB[A]"}},
        {{"A", "SUB[B]"}, {"B", "SUB[A]"}},
        {{"A", "SU"}, {"B", "B[C]"}, {"C", "SUB[A]SUB[B]"}},
        {{"A", std::string(1 << 20, 'y') + "SUB[A]"}},
    };
    for (const std::vector<Var>& vars : envs) {
        SCOPED_TRACE(vars.back().name + "=" + vars.back().value->substr(0, 40));
        Env env(vars);
        EXPECT_EQ(subs("echo SUB[" + vars.back().name + "] end"), std::nullopt);
    }
}

// Random texts and values made of marker fragments, so that references form
// across seams, values bring in references, and some references stay open.
TEST(Subs, MatchesPlainAlgorithmOnGeneratedTexts) {
    static const char* const pieces[] = {"SUB[", "]", "S", "SU", "SUB", "B[", "UB[", "[", "A", "B", "C",
                                         "D", "x", " ", "\"", "SUB[A]", "SUB[B]", "SUB[C]", "SUB[D]"};
    const size_t n_pieces = sizeof pieces / sizeof pieces[0];
    const char* const names[] = {"A", "B", "C", "D"};
    std::mt19937 rng(20261220);
    auto text_of = [&](size_t max_pieces) {
        std::string s;
        for (size_t k = rng() % (max_pieces + 1); k > 0; --k) s += pieces[rng() % n_pieces];
        return s;
    };

    int failed = 0;
    int changed = 0;
    int runaway = 0;
    for (int i = 0; i < 3000; ++i) {
        std::vector<Var> vars;
        for (const char* name : names)
            vars.push_back({name, rng() % 4 == 0 ? std::nullopt : std::optional<std::string>(text_of(4))});
        std::string text = text_of(10);
        Env env(vars);
        std::optional<std::string> got = subs(text);
        // Runaway values take the plain algorithm seconds each; the bounds
        // tests above cover them.
        bool count_exceeded = false;
        std::optional<std::string> expected = reference_subs(text.c_str(), 2000, &count_exceeded);
        if (count_exceeded) {
            ++runaway;
            continue;
        }
        if (!expected) ++failed;
        else if (*expected != text) ++changed;
        if (got != expected) {
            std::string trace = "text: \"" + text + "\"";
            for (const Var& v : vars) trace += "\n  " + v.name + "=" + show(v.value);
            ADD_FAILURE() << trace << "\nexpected " << show(expected) << "\n     got " << show(got);
        }
    }
    // The generator must reach both outcomes, or the comparison proves little.
    EXPECT_GT(failed, 300);
    EXPECT_GT(changed, 300);
    EXPECT_LT(runaway, 300);
}

}  // namespace
