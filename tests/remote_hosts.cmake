# SPDX-License-Identifier: MIT
# Launches on other hosts, against an sshd the tests start on loopback addresses.

# Preloaded into that sshd: the account logs in with a shell and HOME of the test's.
# Uninstrumented, like the probe: sshd is not a sanitizer build.
add_library(sshd_account_shim SHARED ${CMAKE_CURRENT_SOURCE_DIR}/sshd_account_shim.cpp)
target_link_libraries(sshd_account_shim PRIVATE ${CMAKE_DL_LIBS})
target_compile_options(sshd_account_shim PRIVATE -fno-sanitize=all)
target_link_options(sshd_account_shim PRIVATE -fno-sanitize=all)

add_library(loopback_sshd STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/loopback_sshd.cpp)
target_include_directories(loopback_sshd PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(loopback_sshd PRIVATE SYSSPAWN_SSHD_SHIM="$<TARGET_FILE:sshd_account_shim>")
add_dependencies(loopback_sshd sshd_account_shim)

# Each test starts its own sshd on a port of its own, so they run in parallel.
sysspawn_test_program(loopback_sshd WITH_PROBE PROPERTIES LABELS remote TIMEOUT 60)
target_link_libraries(test_loopback_sshd PRIVATE loopback_sshd)
