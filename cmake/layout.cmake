# SPDX-License-Identifier: MIT
# The build tree puts sysrun and the library where an install puts them, so
# sysrun is linked once with the $ORIGIN RUNPATH it is installed with. CMake's
# own build RPATH ends in empty entries (room for the install-time rewrite),
# and the loader reads an empty entry as the current directory.
file(RELATIVE_PATH _sysspawn_bin ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_BINDIR})
file(RELATIVE_PATH _sysspawn_lib ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH _sysspawn_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
string(REGEX REPLACE "/$" "" _sysspawn_bin_to_lib "$ORIGIN/${_sysspawn_bin_to_lib}")
if("${_sysspawn_bin}/${_sysspawn_lib}" MATCHES "^\\.\\./|/\\.\\./")
    message(WARNING "The bin and lib folders are not both under CMAKE_INSTALL_PREFIX, so the build tree "
        "cannot copy their layout: the build-tree sysrun gets CMake's padded RUNPATH.")
    if(TARGET sysrun)
        set_target_properties(sysrun PROPERTIES INSTALL_RPATH "${_sysspawn_bin_to_lib}")
    endif()
    return()
endif()
set_target_properties(sysspawn PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${_sysspawn_lib})
if(TARGET sysrun)
    set_target_properties(sysrun PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${_sysspawn_bin}
        INSTALL_RPATH "${_sysspawn_bin_to_lib}"
        BUILD_WITH_INSTALL_RPATH ON)
endif()
