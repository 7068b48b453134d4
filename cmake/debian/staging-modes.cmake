# SPDX-License-Identifier: MIT
# Run by cpack between its staging install and the packing: it makes the
# staging folders with the umask's mode, and a package keeps what it finds.
if(NOT IS_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}")
    message(FATAL_ERROR "staging-modes.cmake: no staging folder (CPACK_TEMPORARY_DIRECTORY)")
endif()
# Folders only, found by hand: file(CHMOD_RECURSE) follows the namelink, which
# points into another package's staging folder.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
set(folders "${CPACK_TEMPORARY_DIRECTORY}")
foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
        list(APPEND folders "${entry}")
    endif()
endforeach()
file(CHMOD ${folders} DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
