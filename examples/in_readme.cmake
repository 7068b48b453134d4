# SPDX-License-Identifier: MIT
# Fails unless README holds SOURCE, less its licence line, as one ```cpp block:
# the README's code is then the code that the example test builds and runs.
# cmake -DREADME=... -DSOURCE=... -P in_readme.cmake
file(READ ${SOURCE} code)
string(REGEX REPLACE "^// SPDX-License-Identifier: MIT\n" "" code "${code}")
file(READ ${README} readme)
string(FIND "${readme}" "```cpp\n${code}```\n" at)
if(at EQUAL -1)
    message(FATAL_ERROR "${README} does not show ${SOURCE} as it is (less its licence line) in a ```cpp block")
endif()
