# The soak and the fault cases, watched through the probe.

# The probe again, linked statically and never instrumented, so each of the
# soak's launches costs little even in a sanitizer build.
add_executable(probe-static ${CMAKE_CURRENT_SOURCE_DIR}/probe.cpp)
target_compile_options(probe-static PRIVATE -fno-sanitize=all)
target_link_options(probe-static PRIVATE -static -fno-sanitize=all)

sysspawn_test_program(soak WITH_PROBE PROPERTIES LABELS soak TIMEOUT 900)
sysspawn_test_program(faults WITH_PROBE PROPERTIES LABELS faults TIMEOUT 240)  # 21 s at most under valgrind
add_dependencies(test_soak probe-static)
add_dependencies(test_faults probe-static)
