# SPDX-License-Identifier: MIT
# The launchers, child reaping and the sysrun tool, watched through the probe.

# The child the tests start. Plain POSIX: it needs nothing of the library.
# Left out of sanitizer builds: it is not under test, and thousands of starts
# of an instrumented child would make the runs slow.
add_executable(probe ${CMAKE_CURRENT_SOURCE_DIR}/probe.cpp)
target_compile_options(probe PRIVATE -fno-sanitize=all)
target_link_options(probe PRIVATE -fno-sanitize=all -Wl,--as-needed)

# Defines the spawn calls in front of libc's so tests can make them fail;
# linked into a test program, it is seen by the library's calls as well.
add_library(fault_shim SHARED ${CMAKE_CURRENT_SOURCE_DIR}/fault_shim.cpp)
target_include_directories(fault_shim PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(fault_shim PRIVATE ${CMAKE_DL_LIBS})

foreach(area spawn_process spawn_non_block no_zombies release)
    sysspawn_test_program(${area} WITH_PROBE PROPERTIES LABELS launch TIMEOUT 60)
endforeach()
# sysrun starts its program with the per-launch functions: both start paths.
foreach(area sysrun sysrun_jobs)
    sysspawn_test_program(${area} WITH_PROBE BOTH_STARTS PROPERTIES LABELS launch TIMEOUT 60)
endforeach()

target_link_libraries(test_release PRIVATE fault_shim)
target_compile_definitions(test_sysrun PRIVATE SYSRUN_PATH="$<TARGET_FILE:sysrun>"
    SYSSPAWN_T_VERSION="${PROJECT_VERSION}"
    SYSSPAWN_T_LIBRARY="$<TARGET_FILE:sysspawn>" SYSSPAWN_T_SONAME="$<TARGET_SONAME_FILE_NAME:sysspawn>"
    SYSSPAWN_T_NO_PIDFD_SHIM="$<TARGET_FILE:no_pidfd_shim>")
add_dependencies(test_sysrun sysrun no_pidfd_shim)
target_compile_definitions(test_sysrun_jobs PRIVATE SYSRUN_PATH="$<TARGET_FILE:sysrun>")
add_dependencies(test_sysrun_jobs sysrun)

# The wait's fallback for kernels without pidfd_open, forced by a shim; such
# kernels lack clone3 as well, so the start takes its fallback too.
# Uninstrumented, like the probe: preloaded into sysrun, it reaches the probe too.
add_library(no_pidfd_shim SHARED ${CMAKE_CURRENT_SOURCE_DIR}/no_pidfd_shim.cpp)
target_link_libraries(no_pidfd_shim PRIVATE ${CMAKE_DL_LIBS})
target_compile_options(no_pidfd_shim PRIVATE -fno-sanitize=all)
target_link_options(no_pidfd_shim PRIVATE -fno-sanitize=all)
sysspawn_test_program(wait_fallback WITH_PROBE PROPERTIES LABELS launch TIMEOUT 60
    ENVIRONMENT SYSSPAWN_START=fallback)
target_link_libraries(test_wait_fallback PRIVATE no_pidfd_shim)
sysspawn_test_program(run_jobs_fallback WITH_PROBE PROPERTIES LABELS launch TIMEOUT 60
    ENVIRONMENT SYSSPAWN_START=fallback)
target_link_libraries(test_run_jobs_fallback PRIVATE no_pidfd_shim)
add_dependencies(test_run_jobs_fallback probe-static)

# sysrun's value readers, tested on their own beside the tool.
target_sources(test_sysrun PRIVATE ${PROJECT_SOURCE_DIR}/tools/sysrun_limits.cpp)
target_include_directories(test_sysrun PRIVATE ${PROJECT_SOURCE_DIR}/tools)
