# SPDX-License-Identifier: MIT
# The 1.2 launchers: their settings, their deadlines, and every launcher's
# paths on the smallest thread stack, watched through the probe. Each runs
# on both start paths (BOTH_STARTS).
find_package(Threads REQUIRED)
sysspawn_test_program(spawn_opts WITH_PROBE BOTH_STARTS PROPERTIES LABELS opts TIMEOUT 60)
sysspawn_test_program(struct_sizes WITH_PROBE BOTH_STARTS PROPERTIES LABELS opts TIMEOUT 60)
sysspawn_test_program(env WITH_PROBE BOTH_STARTS PROPERTIES LABELS opts TIMEOUT 60)
sysspawn_test_program(deadline WITH_PROBE BOTH_STARTS PROPERTIES LABELS opts TIMEOUT 120)
sysspawn_test_program(wait_any WITH_PROBE BOTH_STARTS PROPERTIES LABELS opts TIMEOUT 120)
sysspawn_test_program(job_cost WITH_PROBE BOTH_STARTS PROPERTIES LABELS opts TIMEOUT 120)
sysspawn_test_program(rlimits WITH_PROBE BOTH_STARTS PROPERTIES LABELS opts TIMEOUT 60)
target_link_libraries(test_wait_any PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
sysspawn_test_program(capture WITH_PROBE BOTH_STARTS PROPERTIES LABELS opts TIMEOUT 300)
target_link_libraries(test_capture PRIVATE Threads::Threads fault_shim)
sysspawn_test_program(small_stack WITH_PROBE BOTH_STARTS PROPERTIES LABELS opts TIMEOUT 60)
target_link_libraries(test_small_stack PRIVATE Threads::Threads)
# The shim makes ppoll fail on demand; the static probe makes a thousand deadlines cheap.
target_link_libraries(test_deadline PRIVATE Threads::Threads fault_shim)
add_dependencies(test_deadline probe-static)
sysspawn_test_program(cgroup WITH_PROBE BOTH_STARTS PROPERTIES LABELS opts TIMEOUT 120)
target_link_libraries(test_cgroup PRIVATE Threads::Threads)
sysspawn_test_program(cgroup_mount PROPERTIES LABELS opts TIMEOUT 60)
# Ending what is left of a group: a label of its own, as one of its cases
# starts two thousand sleeping processes and one runs a busy batch.
sysspawn_test_program(group_end WITH_PROBE PROPERTIES LABELS groups TIMEOUT 300)
add_dependencies(test_group_end probe-static)
sysspawn_test_program(opts_release WITH_PROBE BOTH_STARTS PROPERTIES LABELS opts TIMEOUT 60)
target_link_libraries(test_opts_release PRIVATE fault_shim)
# The soak's setting: malloc's per-thread cache would move the exact heap figure.
sysspawn_test_program(run_jobs WITH_PROBE BOTH_STARTS PROPERTIES LABELS opts TIMEOUT 300
    ENVIRONMENT GLIBC_TUNABLES=glibc.malloc.tcache_count=0)
add_dependencies(test_run_jobs probe-static)
target_link_libraries(test_run_jobs PRIVATE Threads::Threads)
# One table of launches in a program of its own, since the start path is
# chosen once per process: the test runs it once per path and compares.
add_executable(start_cases ${CMAKE_CURRENT_SOURCE_DIR}/start_cases.cpp)
target_link_libraries(start_cases PRIVATE sysspawn::sysspawn Threads::Threads)
target_compile_definitions(start_cases PRIVATE SYSSPAWN_PROBE_DIR="$<TARGET_FILE_DIR:probe>")
sysspawn_test_program(start_paths WITH_PROBE BOTH_STARTS FALLBACK_FILTER "StartPaths.Every*:StartPaths.Deadline*:StartPaths.Fresh*"
    PROPERTIES LABELS opts TIMEOUT 120)
add_dependencies(test_start_paths probe-static)
target_link_libraries(test_start_paths PRIVATE Threads::Threads)
target_compile_definitions(test_start_paths PRIVATE START_CASES_PATH="$<TARGET_FILE:start_cases>")
add_dependencies(test_start_paths start_cases)
# The caller that the end_with_caller tests kill, and the remote shell one of its jobs goes through.
add_executable(end_with_caller_caller ${CMAKE_CURRENT_SOURCE_DIR}/end_with_caller_caller.cpp)
target_link_libraries(end_with_caller_caller PRIVATE sysspawn::sysspawn Threads::Threads)
sysspawn_test_program(end_with_caller WITH_PROBE BOTH_STARTS PROPERTIES LABELS opts TIMEOUT 60)
target_compile_definitions(test_end_with_caller PRIVATE END_WITH_CALLER_CALLER="$<TARGET_FILE:end_with_caller_caller>"
    FAKE_RSH_PATH="$<TARGET_FILE:fake_rsh>" NO_PIDFD_SHIM="$<TARGET_FILE:no_pidfd_shim>")
add_dependencies(test_end_with_caller end_with_caller_caller fake_rsh no_pidfd_shim)
