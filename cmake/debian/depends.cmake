# SPDX-License-Identifier: MIT
# Read by cpack: the Depends of the library and sysrun packages, from
# dpkg-shlibdeps run on the built files. Our own shlibs line stands in for
# the library, which is not installed on the machine that packages it.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()
set(_work ${SYSSPAWN_DEB_DIR}/shlibdeps)
file(REMOVE_RECURSE ${_work})
file(MAKE_DIRECTORY ${_work}/debian)
file(WRITE ${_work}/debian/control "")
file(COPY_FILE ${SYSSPAWN_SHLIBS_FILE} ${_work}/debian/shlibs.local)

function(sysspawn_shlibdeps binary out)
    get_filename_component(_libdir ${SYSSPAWN_LIBRARY} DIRECTORY)
    execute_process(COMMAND dpkg-shlibdeps -O -l${_libdir} ${binary}
        WORKING_DIRECTORY ${_work} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err
        OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT _rc EQUAL 0 OR NOT _out MATCHES "^shlibs:Depends=([^\n]+)$")
        message(FATAL_ERROR "dpkg-shlibdeps ${binary} failed (${_rc}):\n${_err}")
    endif()
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
sysspawn_shlibdeps(${SYSSPAWN_LIBRARY} CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS)
if(SYSSPAWN_SYSRUN)
    sysspawn_shlibdeps(${SYSSPAWN_SYSRUN} CPACK_DEBIAN_SYSRUN_PACKAGE_DEPENDS)
endif()
