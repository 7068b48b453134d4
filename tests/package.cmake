# SPDX-License-Identifier: MIT
# Installs the tree into a scratch prefix, then builds and runs a consumer
# against it: once through find_package, once through pkg-config.
set(_prefix ${CMAKE_CURRENT_BINARY_DIR}/package-prefix)

add_test(NAME package.install
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DPREFIX=${_prefix}
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DCONFIG=$<CONFIG>
            -P ${CMAKE_CURRENT_SOURCE_DIR}/package/install-tree.cmake)
set_tests_properties(package.install PROPERTIES FIXTURES_SETUP sysspawn_installed)

# The consumer is built with the same compiler and flags, so a sanitizer
# build links the sanitizer runtime into it too.
set(_consumer_options
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DCMAKE_BUILD_TYPE=$<CONFIG>
    "-DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}")

add_test(NAME package.find_package
    COMMAND ${CMAKE_CTEST_COMMAND}
        --build-and-test ${CMAKE_CURRENT_SOURCE_DIR}/package ${CMAKE_CURRENT_BINARY_DIR}/package-cmake
        --build-generator ${CMAKE_GENERATOR}
        --build-makeprogram ${CMAKE_MAKE_PROGRAM}
        --build-options ${_consumer_options} -DSYSSPAWN_CONSUMER_VIA=cmake -DCMAKE_PREFIX_PATH=${_prefix}
        --test-command consumer)

add_test(NAME package.pkg_config
    COMMAND ${CMAKE_CTEST_COMMAND}
        --build-and-test ${CMAKE_CURRENT_SOURCE_DIR}/package ${CMAKE_CURRENT_BINARY_DIR}/package-pkgconfig
        --build-generator ${CMAKE_GENERATOR}
        --build-makeprogram ${CMAKE_MAKE_PROGRAM}
        --build-options ${_consumer_options} -DSYSSPAWN_CONSUMER_VIA=pkg-config
        --test-command consumer)
set_tests_properties(package.pkg_config PROPERTIES
    ENVIRONMENT "PKG_CONFIG_PATH=${_prefix}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# The README's command line for a prefix: c++ ... $(pkg-config --define-prefix ...) with the rpath it tells users to add.
separate_arguments(_consumer_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}")
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/package-command-line)
add_test(NAME package.pkg_config_command_line
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/package/pkg-config-consumer.sh --define-prefix ${CMAKE_CXX_COMPILER}
            ${CMAKE_CURRENT_BINARY_DIR}/package-command-line ${_consumer_flags})
set_tests_properties(package.pkg_config_command_line PROPERTIES
    ENVIRONMENT "PKG_CONFIG_PATH=${_prefix}/${CMAKE_INSTALL_LIBDIR}/pkgconfig"
    PASS_REGULAR_EXPRESSION "consumer: false exited with status 1")

# A C caller of the installed header: configuring that project compiles it and
# passes only when the compiler stops at the header's own message.
add_test(NAME package.c_caller_stops
    COMMAND ${CMAKE_CTEST_COMMAND}
        --build-and-test ${CMAKE_CURRENT_SOURCE_DIR}/package/c-caller ${CMAKE_CURRENT_BINARY_DIR}/package-c-caller
        --build-generator ${CMAKE_GENERATOR}
        --build-makeprogram ${CMAKE_MAKE_PROGRAM}
        --build-options -DCMAKE_PREFIX_PATH=${_prefix})

# examples/ as a project of its own against the installed tree, its tests run there.
add_test(NAME package.examples
    COMMAND ${CMAKE_CTEST_COMMAND}
        --build-and-test ${PROJECT_SOURCE_DIR}/examples ${CMAKE_CURRENT_BINARY_DIR}/package-examples
        --build-generator ${CMAKE_GENERATOR}
        --build-makeprogram ${CMAKE_MAKE_PROGRAM}
        --build-options ${_consumer_options} -DCMAKE_PREFIX_PATH=${_prefix}
        --test-command ${CMAKE_CTEST_COMMAND} --output-on-failure)

# The installed tree: $ORIGIN-relative or system paths only, nothing in the build or source tree.
add_test(NAME package.runpath
    COMMAND ${CMAKE_COMMAND} -DREADELF=${SYSSPAWN_READELF} -DPATHS=${_prefix}
            "-DFORBID=${PROJECT_BINARY_DIR};${PROJECT_SOURCE_DIR}"
            -P ${CMAKE_CURRENT_SOURCE_DIR}/test_runpath.cmake)

set(_package_tests package.find_package package.pkg_config package.pkg_config_command_line package.examples
    package.c_caller_stops package.runpath)
set_tests_properties(${_package_tests} PROPERTIES FIXTURES_REQUIRED sysspawn_installed LABELS package TIMEOUT 300)  # each builds a small project
set_tests_properties(package.install PROPERTIES LABELS package TIMEOUT 120)
set_tests_properties(Runpath.BuildTree PROPERTIES DEPENDS "${_package_tests}")
