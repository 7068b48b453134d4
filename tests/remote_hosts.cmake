# SPDX-License-Identifier: MIT
# Launches on other hosts, against an sshd the tests start on loopback addresses.

# Preloaded into that sshd, built in a folder of its own (see there).
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/sshd_shim ${CMAKE_CURRENT_BINARY_DIR}/sshd_shim)

add_library(loopback_sshd STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/loopback_sshd.cpp)
target_include_directories(loopback_sshd PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(loopback_sshd PRIVATE SYSSPAWN_SSHD_SHIM="$<TARGET_FILE:sshd_account_shim>")
add_dependencies(loopback_sshd sshd_account_shim)

# Each test starts its own sshd on a port of its own, so they run in parallel.
sysspawn_test_program(loopback_sshd WITH_PROBE PROPERTIES LABELS remote TIMEOUT 60)
target_link_libraries(test_loopback_sshd PRIVATE loopback_sshd)

# The words, the wrapper and the copies through a remote shell without a network,
# which runs the command as a remote side does: quick enough for thousands of words.
add_executable(fake_rsh ${CMAKE_CURRENT_SOURCE_DIR}/fake_rsh.cpp)
sysspawn_test_program(remote_launch WITH_PROBE PROPERTIES LABELS remote TIMEOUT 120)
target_compile_definitions(test_remote_launch PRIVATE FAKE_RSH_PATH="$<TARGET_FILE:fake_rsh>")
add_dependencies(test_remote_launch fake_rsh)

# The same against the loopback sshd, end to end.
sysspawn_test_program(remote_sshd WITH_PROBE PROPERTIES LABELS remote TIMEOUT 120)
target_link_libraries(test_remote_sshd PRIVATE loopback_sshd)

# sysrun's --host, --hosts and copies against the loopback sshd.
sysspawn_test_program(sysrun_remote WITH_PROBE PROPERTIES LABELS remote TIMEOUT 120)
target_link_libraries(test_sysrun_remote PRIVATE loopback_sshd)
target_compile_definitions(test_sysrun_remote PRIVATE SYSRUN_PATH="$<TARGET_FILE:sysrun>")
add_dependencies(test_sysrun_remote sysrun)

# The stderr filter of a remote launch on its own, built from its sources.
add_executable(test_status_filter ${CMAKE_CURRENT_SOURCE_DIR}/test_status_filter.cpp
    ${PROJECT_SOURCE_DIR}/src/libs/status_filter.cpp ${PROJECT_SOURCE_DIR}/src/libs/capture.cpp)
target_include_directories(test_status_filter PRIVATE ${PROJECT_SOURCE_DIR}/src/libs)
target_link_libraries(test_status_filter PRIVATE sysspawn_test_main)
gtest_discover_tests(test_status_filter PROPERTIES LABELS remote)

# Remote stderr as it comes, through the fake remote shell and the loopback sshd.
sysspawn_test_program(remote_stream WITH_PROBE PROPERTIES LABELS remote TIMEOUT 120)
target_link_libraries(test_remote_stream PRIVATE loopback_sshd)
target_compile_definitions(test_remote_stream PRIVATE FAKE_RSH_PATH="$<TARGET_FILE:fake_rsh>")
add_dependencies(test_remote_stream fake_rsh)
