# SPDX-License-Identifier: MIT
# Install rules, the exported CMake package, pkg-config file and Debian packages.
# Everything lands under GNUInstallDirs paths relative to the prefix, so an
# installed tree can be moved (cmake --install --prefix, dpkg -x) and still works.
include(CMakePackageConfigHelpers)

set(SYSSPAWN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sysspawn)

# Folders the install makes are 0755 whatever the umask, so other users can
# read the tree (files get 0644 or 0755 from install() itself).
if(NOT DEFINED CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS)
    set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
        OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
# CMake makes them with mkdir(2), which applies the umask all the same (umask 077
# gave 0700 folders), so the folders this install made, and no others, get their
# mode again once it is done (the last install rule, before the packages' part).
set(_sysspawn_dirs .)
foreach(_dir ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_INCLUDEDIR} ${CMAKE_INSTALL_LIBDIR}/cmake/sysspawn ${CMAKE_INSTALL_LIBDIR}/sysspawn
             ${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_MANDIR}/man3)
    while(_dir AND NOT IS_ABSOLUTE "${_dir}")
        list(APPEND _sysspawn_dirs ${_dir})
        get_filename_component(_dir ${_dir} DIRECTORY)
    endwhile()
endforeach()
list(REMOVE_DUPLICATES _sysspawn_dirs)
install(CODE "set(_sysspawn_dirs ${_sysspawn_dirs})" ALL_COMPONENTS)
install(CODE [[
set(_sysspawn_made_dirs)
foreach(_dir IN LISTS _sysspawn_dirs)
    if(NOT EXISTS "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_dir}")
        list(APPEND _sysspawn_made_dirs "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_dir}")
    endif()
endforeach()
]] ALL_COMPONENTS)

install(TARGETS sysspawn EXPORT sysspawn-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
# Where the library looks for its watcher: a folder of its own beside it, as Debian keeps a library's helpers.
install(TARGETS sysspawn-watch RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/sysspawn COMPONENT runtime)
if(TARGET sysrun)
    install(TARGETS sysrun RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sysrun)
    # Where the loader finds the library by itself, sysrun carries no RUNPATH
    # (it keeps the build tree's $ORIGIN one everywhere else).
    set(_sysspawn_system_dirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
    if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST _sysspawn_system_dirs)
        install(CODE "file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/sysrun\")"
            COMPONENT sysrun)
    endif()
endif()

# Manual pages are installed gzipped (gzip -9n: no name or time stamp, so the
# same page gives the same bytes); without gzip, as they are.
find_program(SYSSPAWN_GZIP gzip)
set(_sysspawn_man_outputs)
function(sysspawn_man_page source section component)
    get_filename_component(_name ${source} NAME)
    set(_page ${PROJECT_BINARY_DIR}/man/man${section}/${_name})
    if(SYSSPAWN_GZIP)
        add_custom_command(OUTPUT ${_page}.gz
            COMMAND ${CMAKE_COMMAND} -E copy ${source} ${_page}
            COMMAND ${SYSSPAWN_GZIP} -9nf ${_page}
            DEPENDS ${source} VERBATIM)
        set(_page ${_page}.gz)
    else()
        configure_file(${source} ${_page} COPYONLY)
    endif()
    install(FILES ${_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
    set(_sysspawn_man_outputs ${_sysspawn_man_outputs} ${_page} PARENT_SCOPE)
endfunction()
if(TARGET sysrun)
    sysspawn_man_page(${PROJECT_SOURCE_DIR}/docs/sysrun.1 1 sysrun)
endif()
sysspawn_man_page(${PROJECT_SOURCE_DIR}/docs/sysspawn.3 3 dev)
# `man SYS_spawn_process` and the others open the same page through a symbolic
# link beside it, as Debian does it: a `.so man3/sysspawn.3` stub resolves only
# from the top of a manual tree, so `man -l` on it failed from anywhere else.
if(SYSSPAWN_GZIP)
    set(_sysspawn_man3 sysspawn.3.gz)
else()
    set(_sysspawn_man3 sysspawn.3)
endif()
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man/man3)
foreach(_fn SYS_cmd_line_subs SYS_build_spawn_args SYS_spawn_process SYS_spawn_process_non_block
            SYS_spawn_process_non_block_pid SYS_no_zombies SYS_get_rmt_sh_cmd SYS_get_rmt_cp_cmd
            SYS_spawn_process_opts SYS_spawn_argv_opts SYS_wait_process SYS_spawn_result_release SYS_wait_any
            SYS_run_jobs SYS_spawn_remote_opts SYS_copy_to_host SYS_copy_from_host SYS_run_on_hosts)
    string(REPLACE sysspawn.3 ${_fn}.3 _alias ${_sysspawn_man3})
    file(CREATE_LINK ${_sysspawn_man3} ${PROJECT_BINARY_DIR}/man/man3/${_alias} SYMBOLIC)
    install(FILES ${PROJECT_BINARY_DIR}/man/man3/${_alias} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
endforeach()
add_custom_target(sysspawn_man ALL DEPENDS ${_sysspawn_man_outputs})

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

install(CODE [[
foreach(_dir IN LISTS _sysspawn_made_dirs)
    if(IS_DIRECTORY "${_dir}")
        file(CHMOD "${_dir}" DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
    endif()
endforeach()
]] ALL_COMPONENTS)

# Debian packages, split as Debian splits a library: libsysspawn1 (the shared
# library alone), libsysspawn-dev (what a build needs) and sysrun. A project
# that adds sysspawn as a subdirectory keeps its own CPack settings.
if(NOT PROJECT_IS_TOP_LEVEL)
    return()
endif()
set(SYSSPAWN_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages (the part after the version's hyphen)")
set(SYSSPAWN_DEB_VERSION ${PROJECT_VERSION}-${SYSSPAWN_DEBIAN_REVISION})
set(SYSSPAWN_DEB_MAINTAINER "sysspawn developers <sysspawn@localhost.invalid>")
set(_deb_lib libsysspawn${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_deb_lib})
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libsysspawn-dev)
set(CPACK_DEBIAN_SYSRUN_PACKAGE_NAME sysrun)
set(_deb_dir ${PROJECT_BINARY_DIR}/debian)

# The symbols file says which version brought each function; the shlibs line
# asks for the newest of them, the version that provides every one.
configure_file(cmake/debian/symbols.in ${_deb_dir}/${_deb_lib}/symbols @ONLY)
file(STRINGS ${_deb_dir}/${_deb_lib}/symbols _symbol_lines REGEX "^ [^ ]+ [0-9.]+$")
set(SYSSPAWN_SHLIBS_VERSION 0)
foreach(_line IN LISTS _symbol_lines)
    string(REGEX REPLACE "^.* " "" _since "${_line}")
    if(_since VERSION_GREATER SYSSPAWN_SHLIBS_VERSION)
        set(SYSSPAWN_SHLIBS_VERSION ${_since})
    endif()
endforeach()
if(SYSSPAWN_SHLIBS_VERSION VERSION_GREATER PROJECT_VERSION)
    message(FATAL_ERROR "cmake/debian/symbols.in names version ${SYSSPAWN_SHLIBS_VERSION}, newer than ${PROJECT_VERSION}")
endif()
set(_deb_shlibs_depends "${_deb_lib} (>= ${SYSSPAWN_SHLIBS_VERSION})")
file(CONFIGURE OUTPUT ${_deb_dir}/${_deb_lib}/shlibs
    CONTENT "libsysspawn ${PROJECT_VERSION_MAJOR} ${_deb_shlibs_depends}\n")
# The system's ldconfig trigger in place of maintainer scripts.
file(CONFIGURE OUTPUT ${_deb_dir}/${_deb_lib}/triggers CONTENT "activate-noawait ldconfig\n")

# Each package carries the copyright file and the changelog in its doc folder.
# Only component installs (cpack) put them there, not a plain cmake --install.
configure_file(cmake/debian/changelog.in ${_deb_dir}/changelog.Debian @ONLY)
if(SYSSPAWN_GZIP)
    add_custom_command(OUTPUT ${_deb_dir}/changelog.Debian.gz
        COMMAND ${SYSSPAWN_GZIP} -9nkf ${_deb_dir}/changelog.Debian
        DEPENDS ${_deb_dir}/changelog.Debian VERBATIM)
    add_custom_target(sysspawn_deb_changelog ALL DEPENDS ${_deb_dir}/changelog.Debian.gz)
endif()
set(CPACK_COMPONENTS_ALL runtime dev)
if(TARGET sysrun)
    list(APPEND CPACK_COMPONENTS_ALL sysrun)
endif()
foreach(_component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${_component} _c)
    install(FILES cmake/debian/copyright ${_deb_dir}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${_c}_PACKAGE_NAME}
        COMPONENT ${_component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_PACKAGE_NAME sysspawn)
set(CPACK_PACKAGE_VENDOR "sysspawn developers")
set(CPACK_PACKAGE_CONTACT ${SYSSPAWN_DEB_MAINTAINER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${SYSSPAWN_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "start programs from one line of command text
libsysspawn replaces environment references (SUB[NAME]) in a command text,
splits it into words and starts the program with posix_spawnp, with no shell
involved. It can wait for the program, send its output to a log file or join
its standard input and output to the caller's pipes.
.
This package holds the shared library.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${_deb_dir}/${_deb_lib}/shlibs ${_deb_dir}/${_deb_lib}/symbols ${_deb_dir}/${_deb_lib}/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${_deb_lib} (= ${SYSSPAWN_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "start programs from one line of command text - development files
libsysspawn replaces environment references (SUB[NAME]) in a command text,
splits it into words and starts the program with posix_spawnp, with no shell
involved.
.
This package holds the header, the CMake package, the pkg-config file and
the sysspawn(3) manual page.")

set(CPACK_DEBIAN_SYSRUN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_SYSRUN_DESCRIPTION "run one line of command text through libsysspawn
sysrun starts the program a command text names, after replacing its
environment references (SUB[NAME]), and exits with its status. It can also
print the substituted text or the words it splits into.")

# CPack's own dependency step would give the library package ldconfig
# maintainer scripts; the packages' Depends are found at cpack time instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
file(GENERATE OUTPUT ${_deb_dir}/cpack-config.cmake CONTENT
"set(SYSSPAWN_DEB_DIR \"${_deb_dir}\")
set(SYSSPAWN_SHLIBS_FILE \"${_deb_dir}/${_deb_lib}/shlibs\")
set(SYSSPAWN_LIBRARY \"$<TARGET_FILE:sysspawn>\")
set(SYSSPAWN_SYSRUN \"$<$<TARGET_EXISTS:sysrun>:$<TARGET_FILE:sysrun>>\")
include(\"${PROJECT_SOURCE_DIR}/cmake/debian/depends.cmake\")
")
set(CPACK_PROJECT_CONFIG_FILE ${_deb_dir}/cpack-config.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/staging-modes.cmake)
include(CPack)
