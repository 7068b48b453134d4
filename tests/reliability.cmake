# The soak and the fault cases, watched through the probe.

# The probe again, linked statically and never instrumented, so each of the
# soak's launches costs little even in a sanitizer build.
add_executable(probe-static ${CMAKE_CURRENT_SOURCE_DIR}/probe.cpp)
target_compile_options(probe-static PRIVATE -fno-sanitize=all)
target_link_options(probe-static PRIVATE -static -fno-sanitize=all)

foreach(area soak faults)
    add_executable(test_${area} ${CMAKE_CURRENT_SOURCE_DIR}/test_${area}.cpp)
    target_include_directories(test_${area} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(test_${area} PRIVATE SYSSPAWN_PROBE_DIR="$<TARGET_FILE_DIR:probe>")
    target_link_libraries(test_${area} PRIVATE sysspawn::sysspawn GTest::gtest_main)
    add_dependencies(test_${area} probe probe-static)
endforeach()
gtest_discover_tests(test_soak PROPERTIES LABELS soak TIMEOUT 900)
gtest_discover_tests(test_faults PROPERTIES LABELS faults)
