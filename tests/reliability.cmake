# SPDX-License-Identifier: MIT
# The soak and the fault cases, watched through the probe.

# The probe again, linked statically and never instrumented, so each of the
# soak's launches costs little even in a sanitizer build.
add_executable(probe-static ${CMAKE_CURRENT_SOURCE_DIR}/probe.cpp)
target_compile_options(probe-static PRIVATE -fno-sanitize=all)
target_link_options(probe-static PRIVATE -static -fno-sanitize=all)

# malloc's per-thread cache counts as heap in use (see the faults below): with
# captures of every size in the mix, a size first cached after the warm-up
# moved the figure by a constant 640 bytes that 30,000 launches did not grow.
sysspawn_test_program(soak WITH_PROBE BOTH_STARTS FALLBACK_FILTER OptsSoak.* PROPERTIES LABELS soak TIMEOUT 900
    ENVIRONMENT GLIBC_TUNABLES=glibc.malloc.tcache_count=0)
# malloc's per-thread cache counts as heap in use and takes in free blocks of
# a size when one is asked for, so with some scratch-path lengths a launch that
# leaks nothing moved the exact per-launch heap figure: the faults run without it.
sysspawn_test_program(faults WITH_PROBE BOTH_STARTS FALLBACK_FILTER *StdioPlacement*
    PROPERTIES LABELS faults TIMEOUT 240  # 21 s at most under valgrind
    ENVIRONMENT GLIBC_TUNABLES=glibc.malloc.tcache_count=0)
add_dependencies(test_soak probe-static)
add_dependencies(test_faults probe-static fake_rsh)
target_link_libraries(test_faults PRIVATE fault_shim)
target_compile_definitions(test_faults PRIVATE FAKE_RSH_PATH="$<TARGET_FILE:fake_rsh>")
