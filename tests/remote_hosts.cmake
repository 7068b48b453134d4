# SPDX-License-Identifier: MIT
# Commands on other hosts: the words, the wrapper and the copies through a
# remote shell without a network, which runs the command as a remote side does.
add_executable(fake_rsh ${CMAKE_CURRENT_SOURCE_DIR}/fake_rsh.cpp)
sysspawn_test_program(remote_launch WITH_PROBE PROPERTIES LABELS remote TIMEOUT 120)
target_compile_definitions(test_remote_launch PRIVATE FAKE_RSH_PATH="$<TARGET_FILE:fake_rsh>")
add_dependencies(test_remote_launch fake_rsh)
