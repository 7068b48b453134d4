// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fixtures.h"
#include "sysspawn.h"

using testing_support::ScopedEnv;

// Checks that the two getters look at the environment on each call: a set variable comes back as
// it stands, an unset one gives rsh or rcp. Every test pins both variables with ScopedEnv before
// its first call, since values inherited from the test runner would otherwise decide the result.
TEST(Remote, DefaultsWhenUnset) {
    ScopedEnv sh("ZELK_REMOTE_SHELL", std::nullopt);
    ScopedEnv cp("ZELK_REMOTE_COPY", std::nullopt);
    EXPECT_STREQ(SYS_get_rmt_sh_cmd(), "rsh");
    EXPECT_STREQ(SYS_get_rmt_cp_cmd(), "rcp");
}

TEST(Remote, SetValuesComeBackAsTheyStand) {
    struct Row {
        const char* shell;
        const char* copy;
    };
    // The empty value is a value: it is returned, not replaced by the default.
    const Row rows[] = {{"ssh -x", "scp -p -q"}, {"", ""}, {" ", "\"quoted\" cp"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("shell=<") + row.shell + "> copy=<" + row.copy + ">");
        ScopedEnv sh("ZELK_REMOTE_SHELL", row.shell);
        ScopedEnv cp("ZELK_REMOTE_COPY", row.copy);
        EXPECT_STREQ(SYS_get_rmt_sh_cmd(), row.shell);
        EXPECT_STREQ(SYS_get_rmt_cp_cmd(), row.copy);
        // The environment's own text, not a copy the caller would have to free.
        EXPECT_EQ(SYS_get_rmt_sh_cmd(), std::getenv("ZELK_REMOTE_SHELL"));
        // EXPECT_EQ on two char pointers compares addresses, where EXPECT_STREQ compares text, so
        // a copy with equal text would fail here.
        EXPECT_EQ(SYS_get_rmt_cp_cmd(), std::getenv("ZELK_REMOTE_COPY"));
    }
}

TEST(Remote, EachVariableServesOnlyItsGetter) {
    // One set, one unset: if both getters read the same variable, rcp would not come back.
    ScopedEnv sh("ZELK_REMOTE_SHELL", "ssh");
    ScopedEnv cp("ZELK_REMOTE_COPY", std::nullopt);
    EXPECT_STREQ(SYS_get_rmt_sh_cmd(), "ssh");
    EXPECT_STREQ(SYS_get_rmt_cp_cmd(), "rcp");
}

TEST(Remote, EnvironmentChangeShowsInTheNextCall) {
    ScopedEnv sh("ZELK_REMOTE_SHELL", std::nullopt);
    ScopedEnv cp("ZELK_REMOTE_COPY", std::nullopt);
    EXPECT_STREQ(SYS_get_rmt_sh_cmd(), "rsh");
    EXPECT_STREQ(SYS_get_rmt_cp_cmd(), "rcp");

    // A getter that kept its first answer would still say rsh here.
    setenv("ZELK_REMOTE_SHELL", "ssh", 1);
    setenv("ZELK_REMOTE_COPY", "scp", 1);
    EXPECT_STREQ(SYS_get_rmt_sh_cmd(), "ssh");
    EXPECT_STREQ(SYS_get_rmt_cp_cmd(), "scp");

    setenv("ZELK_REMOTE_SHELL", "ssh -4", 1);
    // An empty value after a non-empty one must show as empty; only unsetenv brings the default
    // back.
    setenv("ZELK_REMOTE_COPY", "", 1);
    EXPECT_STREQ(SYS_get_rmt_sh_cmd(), "ssh -4");
    EXPECT_STREQ(SYS_get_rmt_cp_cmd(), "");

    unsetenv("ZELK_REMOTE_SHELL");
    unsetenv("ZELK_REMOTE_COPY");
    EXPECT_STREQ(SYS_get_rmt_sh_cmd(), "rsh");
    EXPECT_STREQ(SYS_get_rmt_cp_cmd(), "rcp");
}
