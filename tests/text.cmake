# SPDX-License-Identifier: MIT
# The two text functions, the remote getters and the exported interface.
foreach(area subs split remote)
    sysspawn_test_program(${area} PROPERTIES TIMEOUT 300)  # the generated-text cases take 40 s under valgrind
endforeach()

find_program(SYSSPAWN_NM NAMES nm REQUIRED)
find_program(SYSSPAWN_READELF NAMES readelf REQUIRED)
add_test(NAME Exports.NineteenFunctionsAndSoname
    COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:sysspawn> -DNM=${SYSSPAWN_NM}
            -DREADELF=${SYSSPAWN_READELF} -P ${CMAKE_CURRENT_SOURCE_DIR}/test_exports.cmake)

# Every ELF file the build made, the package tests' consumers included (they
# run first when selected together): no search path that reaches the working
# directory.
add_test(NAME Runpath.BuildTree
    COMMAND ${CMAKE_COMMAND} -DREADELF=${SYSSPAWN_READELF} -DPATHS=${PROJECT_BINARY_DIR}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/test_runpath.cmake)
set_tests_properties(Exports.NineteenFunctionsAndSoname Runpath.BuildTree PROPERTIES TIMEOUT 60)
