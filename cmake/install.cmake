# Install rules, the exported CMake package, pkg-config file and Debian packages.
# Everything lands under GNUInstallDirs paths relative to the prefix, so an
# installed tree can be moved (cmake --install --prefix, dpkg -x) and still works.
include(CMakePackageConfigHelpers)

set(SYSSPAWN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sysspawn)

# sysrun finds the library next to it wherever the tree is put.
file(RELATIVE_PATH _sysspawn_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(sysrun PROPERTIES INSTALL_RPATH "$ORIGIN/${_sysspawn_bin_to_lib}")

install(TARGETS sysspawn EXPORT sysspawn-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(TARGETS sysrun RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES docs/sysrun.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES docs/sysspawn.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
# `man SYS_spawn_process` and the others open the same page.
foreach(_fn SYS_cmd_line_subs SYS_build_spawn_args SYS_spawn_process SYS_spawn_process_non_block
            SYS_no_zombies SYS_get_rmt_sh_cmd SYS_get_rmt_cp_cmd)
    file(WRITE ${PROJECT_BINARY_DIR}/man3/${_fn}.3 ".so man3/sysspawn.3\n")
    install(FILES ${PROJECT_BINARY_DIR}/man3/${_fn}.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
endforeach()

install(EXPORT sysspawn-targets NAMESPACE sysspawn:: DESTINATION ${SYSSPAWN_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/sysspawn-config.cmake.in ${PROJECT_BINARY_DIR}/sysspawn-config.cmake
    INSTALL_DESTINATION ${SYSSPAWN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/sysspawn-config-version.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/sysspawn-config.cmake ${PROJECT_BINARY_DIR}/sysspawn-config-version.cmake
    DESTINATION ${SYSSPAWN_CMAKE_DIR} COMPONENT dev)

# The .pc file names its prefix relative to its own folder (${pcfiledir}).
set(_sysspawn_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH SYSSPAWN_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" SYSSPAWN_PC_TO_PREFIX "${SYSSPAWN_PC_TO_PREFIX}")
foreach(_dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
        set(SYSSPAWN_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
    else()
        set(SYSSPAWN_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
    endif()
endforeach()
configure_file(cmake/sysspawn.pc.in ${PROJECT_BINARY_DIR}/sysspawn.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/sysspawn.pc DESTINATION ${_sysspawn_pc_dir} COMPONENT dev)

# Debian packages: the library, sysrun and its page in one; headers, link
# symlink, CMake package, .pc file and sysspawn(3) in the -dev one. A project
# that adds sysspawn as a subdirectory keeps its own CPack settings.
if(NOT PROJECT_IS_TOP_LEVEL)
    return()
endif()
set(CPACK_PACKAGE_NAME sysspawn)
set(CPACK_PACKAGE_VENDOR "sysspawn developers")
set(CPACK_PACKAGE_CONTACT "sysspawn developers <sysspawn@localhost.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "start programs from one line of command text")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Shared library that replaces environment references in a command text,\nsplits it into words and starts the program with posix_spawnp; with the\nsysrun tool.")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Header, CMake package, pkg-config file and manual pages for libsysspawn.")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME sysspawn)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME sysspawn-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
