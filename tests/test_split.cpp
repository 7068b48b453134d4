// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/reference_split.h"
#include "sysspawn.h"

extern char** environ;

namespace {

using testing_support::reference_split;
using testing_support::ScopedEnv;
using testing_support::ScratchDir;
using testing_support::StderrCapture;

using Words = std::vector<std::string>;

constexpr int kSlots = 301;
char* const kUntouched = reinterpret_cast<char*>(0x1);  // marks slots the call must not write

struct Split {
    int rc;
    Words words;
    std::string message;
    char* args[kSlots + 1];  // one slot more than the caller owes, to catch a write past the end
};

// Splits a private copy of `text` and checks what every call keeps: the input
// stays as it was, and after success the words end with a null and point into
// the library's buffer, not into the caller's text.
Split split(const std::string& text) {
    Split out;
    for (char*& slot : out.args) slot = kUntouched;
    std::vector<char> input(text.begin(), text.end());
    input.push_back('\0');
    {
        StderrCapture err;
        out.rc = SYS_build_spawn_args(input.data(), out.args);
        out.message = err.text();
    }
    EXPECT_TRUE(text == input.data()) << "the input was changed";
    EXPECT_EQ(out.args[kSlots], kUntouched) << "wrote past the 301 slots";
    if (out.rc != 0) return out;

    EXPECT_EQ(out.message, "");
    int i = 0;
    for (; i < kSlots && out.args[i] != nullptr; ++i) {
        EXPECT_FALSE(out.args[i] >= input.data() && out.args[i] < input.data() + input.size());
        out.words.emplace_back(out.args[i]);
    }
    EXPECT_LT(i, kSlots) << "no null after the last word";
    return out;
}

std::string length_message(const std::string& text) {
    return "ERROR: Maximum command line length (1024) exceeded\n" + text + "\n";
}

std::string words_message(const std::string& text) {
    return "ERROR: Maximum number of arguments (300) exceeded\n" + text + "\n";
}

std::string show(const Words& words) {
    std::string out;
    for (const std::string& w : words) out += "<" + w + ">";
    return out;
}

// `count` one-letter words "a b c ... z a ..." joined by single blanks.
std::string letter_words(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i) out += ' ';
        out += static_cast<char>('a' + i % 26);
    }
    return out;
}

TEST(Split, Cases) {
    struct Case {
        std::string text;
        Words words;
    };
    const Case cases[] = {
        {"ls -l /tmp", {"ls", "-l", "/tmp"}},
        {"a  b\tc", {"a", "b", "c"}},
        // Quotes stay in the word and may stand inside it.
        {"echo \"a b\"  c", {"echo", "\"a b\"", "c"}},
        {"a\"b c\"d e", {"a\"b c\"d", "e"}},
        {"say \"a\" \"b\"", {"say", "\"a\"", "\"b\""}},
        {"\"a\tb\nc\"", {"\"a\tb\nc\""}},
        {"\"\" \" \"", {"\"\"", "\" \""}},
        // A quote with no partner further on is an ordinary character.
        {"say \"hi", {"say", "\"hi"}},
        {"a \" b", {"a", "\"", "b"}},
        {"\"a b\" \"c d", {"\"a b\"", "\"c", "d"}},
        {"\"a\" b \"", {"\"a\"", "b", "\""}},
        {"\"a \"b c\"", {"\"a \"b", "c\""}},
        // No escape character.
        {"a\\ b \\\"c d\"", {"a\\", "b", "\\\"c d\""}},
        // White space at either end makes an empty word.
        {" ls", {"", "ls"}},
        {"ls ", {"ls", ""}},
        {"\t ls \n", {"", "ls", ""}},
        {"", {""}},
        {"   ", {"", ""}},
        // Every character isspace accepts separates; others do not.
        {"a b\tc\nd\ve\ff\rg", {"a", "b", "c", "d", "e", "f", "g"}},
        {"a \t\n\v\f\r b", {"a", "b"}},
        {"a\xa0" "b\x1f" "c", {"a\xa0" "b\x1f" "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        Split got = split(c.text);
        ASSERT_EQ(got.rc, 0);
        EXPECT_EQ(show(got.words), show(c.words));
        EXPECT_EQ(show(got.words), show(reference_split(c.text.c_str()).words)) << "differs from the plain rule";
    }
}

// Each byte, seen twice in one text, separates exactly when isspace says so
// (in the C locale); 0xFF reaches the last entry of the splitter's tables.
TEST(Split, EveryByteSeparatesExactlyWhenIsspaceDoes) {
    for (int b = 1; b < 256; ++b) {
        if (b == '"') continue;
        const char c = static_cast<char>(b);
        const std::string text = std::string("x") + c + "y" + c + "z";
        SCOPED_TRACE("byte " + std::to_string(b));
        Split got = split(text);
        ASSERT_EQ(got.rc, 0);
        EXPECT_EQ(show(got.words), std::isspace(b) ? show({"x", "y", "z"}) : show({text}));
    }
}

// Runs `argv` with its output in `log`; the wait status, or -1 when it cannot start.
int run_quietly(std::vector<std::string> argv, const std::string& log) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A single-byte locale of our own, built into a scratch LOCPATH: its white
// space is the six ASCII bytes plus 0x1C, 0x85 and 0xA0. The bytes above 0x7F
// split as the locale says; below, the six ASCII bytes alone split, whatever
// the locale adds.
TEST(Split, FollowsTheLocaleAbove0x7FOnly) {
    ScratchDir dir;
    if (dir.path().find(':') != std::string::npos) GTEST_SKIP() << "LOCPATH is a list: no ':' in " << dir.path();
    std::string charmap = "<escape_char> /\n<mb_cur_max> 1\nCHARMAP\n";
    char line[32];
    for (int b = 0; b < 256; ++b) {
        std::snprintf(line, sizeof line, "<U%04X> /x%02x\n", b, b);
        charmap += line;
    }
    testing_support::write_file(dir.file("charmap"), charmap + "END CHARMAP\n");
    testing_support::write_file(dir.file("source"),
                                "LC_CTYPE\n"
                                "space <U0009>;<U000A>;<U000B>;<U000C>;<U000D>;<U0020>;<U001C>;<U0085>;<U00A0>\n"
                                "blank <U0009>;<U0020>\n"
                                "END LC_CTYPE\n");
    // Exit status 1 is localedef's "written, with warnings": the categories left out.
    int status = run_quietly({"localedef", "-c", "-f", dir.file("charmap"), "-i", dir.file("source"),
                              dir.file("split-test")},
                             dir.file("log"));
    if (status == -1) GTEST_SKIP() << "localedef not found on PATH: the test locale cannot be built";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << testing_support::read_file(dir.file("log"));

    ScopedEnv locpath("LOCPATH", dir.path());
    ASSERT_NE(std::setlocale(LC_CTYPE, "split-test"), nullptr) << testing_support::read_file(dir.file("log"));
    struct RestoreLocale {
        ~RestoreLocale() { std::setlocale(LC_CTYPE, "C"); }
    } restore;
    ASSERT_TRUE(std::isspace(0xA0) && std::isspace(0x85) && std::isspace(0x1C)) << "the locale did not load";

    struct Case {
        std::string text;
        Words words;
    };
    const Case cases[] = {
        {"a\xa0" "b\x85" "c", {"a", "b", "c"}},
        {"a \xa0\x85\t\xa0" "b", {"a", "b"}},
        {"\xa0" "a\x85", {"", "a", ""}},
        {"\"a\xa0" "b\" c", {"\"a\xa0" "b\"", "c"}},
        {"a\x1c" "b", {"a\x1c" "b"}},
        {"a\xff" "b\x80" "c\xa1" "d\xa0" "e", {"a\xff" "b\x80" "c\xa1" "d", "e"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        Split got = split(c.text);
        ASSERT_EQ(got.rc, 0);
        EXPECT_EQ(show(got.words), show(c.words));
    }
}

TEST(Split, LengthLimit) {
    const std::string longest = std::string(1000, 'a') + " " + std::string(23, 'b');
    ASSERT_EQ(longest.size(), 1024u);
    Split ok = split(longest);
    EXPECT_EQ(ok.rc, 0);
    EXPECT_EQ(show(ok.words), show({std::string(1000, 'a'), std::string(23, 'b')}));

    // Refused whatever its words: the length is checked first.
    for (const std::string& text : {std::string(1025, 'a'), longest + "c", std::string(1025, ' ')}) {
        SCOPED_TRACE("length " + std::to_string(text.size()) + ", starts \"" + text.substr(0, 4) + "\"");
        Split refused = split(text);
        EXPECT_EQ(refused.rc, -1);
        EXPECT_TRUE(refused.message == length_message(text)) << "message: " << refused.message.substr(0, 80);
    }
}

TEST(Split, TooLongTextLeavesVectorAndEarlierWordsAlone) {
    char* args[kSlots] = {};  // every slot defined, so the whole vector can be compared
    ASSERT_EQ(SYS_build_spawn_args("keep these", args), 0);
    char* before[kSlots];
    std::memcpy(before, args, sizeof args);

    const std::string text(1500, 'z');
    StderrCapture err;
    EXPECT_EQ(SYS_build_spawn_args(text.c_str(), args), -1);
    EXPECT_EQ(std::memcmp(before, args, sizeof args), 0);
    EXPECT_STREQ(args[0], "keep");
    EXPECT_STREQ(args[1], "these");
    EXPECT_EQ(args[2], nullptr);
}

TEST(Split, WordLimit) {
    const std::string most = letter_words(300);
    Split ok = split(most);
    ASSERT_EQ(ok.rc, 0);
    ASSERT_EQ(ok.words.size(), 300u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(ok.words[i], std::string(1, 'a' + i % 26)) << "word " << i;
    EXPECT_EQ(ok.args[300], nullptr);

    // The empty words that white space at either end makes count too.
    for (const std::string& text : {letter_words(301), most + " ", " " + most, most + "\t\t"}) {
        SCOPED_TRACE("text: \"" + text.substr(0, 8) + "..." + text.substr(text.size() - 8) + "\"");
        Split refused = split(text);
        EXPECT_EQ(refused.rc, -1);
        EXPECT_EQ(refused.message, words_message(text));
    }
}

TEST(Split, SecondCallOverwritesTheFirstCallsWords) {
    char* first[kSlots];
    ASSERT_EQ(SYS_build_spawn_args("alpha beta", first), 0);
    char* second[kSlots];
    ASSERT_EQ(SYS_build_spawn_args("gamma", second), 0);
    EXPECT_STREQ(second[0], "gamma");
    EXPECT_EQ(second[1], nullptr);
    // The first vector still points into the one buffer, now holding the new text.
    EXPECT_EQ(first[0], second[0]);
    EXPECT_STREQ(first[0], "gamma");
}

// A word of the last split handed back in lies inside the buffer it is copied to.
TEST(Split, AcceptsAWordOfItsOwnBuffer) {
    char* first[kSlots];
    ASSERT_EQ(SYS_build_spawn_args("go abcdefghijklmnop", first), 0);
    std::string tail = std::string(first[1]);
    char* second[kSlots];
    ASSERT_EQ(SYS_build_spawn_args(first[1], second), 0);
    EXPECT_STREQ(second[0], tail.c_str());
    EXPECT_EQ(second[1], nullptr);
}

// Refused, such a word is still repeated as it was passed: the message must
// not read the buffer the split has started to cut.
TEST(Split, RefusedWordOfItsOwnBufferIsRepeatedWhole) {
    char* first[kSlots];
    ASSERT_EQ(SYS_build_spawn_args(("\"" + letter_words(301) + "\"").c_str(), first), 0);
    ASSERT_EQ(first[1], nullptr);
    const std::string inner = first[0] + 1;  // the 301 words behind the opening quote
    char* second[kSlots];
    StderrCapture err;
    EXPECT_EQ(SYS_build_spawn_args(first[0] + 1, second), -1);
    EXPECT_EQ(err.text(), words_message(inner));
}

// Random texts of blanks, quotes and letters, held against the plain rule.
// Every fourth one is a run of about 300 words, some over 1,024 characters,
// with blanks at either end now and then.
TEST(Split, MatchesPlainRuleOnGeneratedTexts) {
    static const char* const pieces[] = {" ", "  ", "\t", "\n", "\v", "\f", "\r", "\"", "a", "bc", "\\", "\"x y\""};
    static const char* const words[] = {"a", "a", "a", "a", "a", "a", "bc", "\\", "\"x y\""};
    static const char* const blanks[] = {" ", " ", " ", "\t", " \n "};
    std::mt19937 rng(20261221);
    auto pick = [&rng](const auto& from) { return from[rng() % (sizeof from / sizeof from[0])]; };

    int too_long = 0;
    int too_many = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        if (i % 4 == 0) {
            const unsigned long_word_rate = 4 + rng() % 32;
            if (rng() % 4 == 0) text += pick(blanks);
            for (int k = 290 + rng() % 20; k > 0; --k) {
                if (rng() % long_word_rate == 0) text += "bcdefghij";
                else text += pick(words);
                if (k > 1) text += pick(blanks);
            }
            if (rng() % 4 == 0) text += pick(blanks);
        } else {
            for (int k = rng() % 16; k > 0; --k) text += pick(pieces);
        }

        testing_support::ReferenceSplit expected = reference_split(text.c_str());
        Split got = split(text);
        if (expected.message.find("length") != std::string::npos) ++too_long;
        if (expected.message.find("arguments") != std::string::npos) ++too_many;
        bool same = got.rc == expected.rc && got.message == expected.message &&
                    (got.rc != 0 || got.words == expected.words);
        if (!same) {
            ADD_FAILURE() << "text: \"" << text << "\"\nexpected rc " << expected.rc << " " << show(expected.words)
                          << expected.message << "\n     got rc " << got.rc << " " << show(got.words) << got.message;
        }
    }
    // Both limits must be reached, or the comparison proves little there.
    EXPECT_GT(too_long, 20);
    EXPECT_GT(too_many, 20);
}

}  // namespace
