# SPDX-License-Identifier: MIT
# Installs the build tree into PREFIX afresh, under umask 077, and checks that
# no installed text file names the build machine's paths (the tree must work
# wherever it is put) and that other users can read it (folders 0755).
foreach(var BUILD_DIR PREFIX SOURCE_DIR CONFIG)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "install-tree.cmake needs -D${var}=...")
    endif()
endforeach()

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND sh -c "umask 077 && exec \"$@\"" sh
        ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --config ${CONFIG}
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
execute_process(COMMAND find ${PREFIX} ( -type d ! -perm 755 ) -o ( -type f ! -perm 644 ! -perm 755 )
    OUTPUT_VARIABLE private RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT private STREQUAL "")
    message(FATAL_ERROR "installed under umask 077, these are not 0755 folders or 0644/0755 files:\n${private}")
endif()

file(GLOB_RECURSE text_files ${PREFIX}/*.cmake ${PREFIX}/*.pc)
foreach(file ${text_files})
    file(READ ${file} content)
    foreach(path ${PREFIX} ${BUILD_DIR} ${SOURCE_DIR})
        string(FIND "${content}" "${path}" at)
        if(NOT at EQUAL -1)
            message(FATAL_ERROR "${file} names ${path}")
        endif()
    endforeach()
endforeach()
