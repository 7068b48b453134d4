# SPDX-License-Identifier: MIT
# Checks that the shared library defines exactly its nineteen functions, under
# their C++ names, in its dynamic symbol table, and carries the versioned SONAME.
# Run as: cmake -DLIB=<libsysspawn.so> -DNM=<nm> -DREADELF=<readelf> -P test_exports.cmake
set(expected
    _Z12SYS_run_jobsPK12SYS_job_specmPK15SYS_run_optionsP16SYS_spawn_result
    _Z12SYS_wait_anyPKP16SYS_spawn_resultmiPm
    _Z14SYS_no_zombiesv
    _Z14SYS_wait_endedPKP16SYS_spawn_resultmiPmmS3_
    _Z16SYS_copy_to_hostPKcS0_S0_PK17SYS_spawn_optionsP16SYS_spawn_result
    _Z16SYS_run_on_hostsPKPKcmS2_PK17SYS_spawn_optionsPK15SYS_run_optionsP16SYS_spawn_resultP16SYS_hosts_report
    _Z16SYS_wait_processiiiP16SYS_spawn_result
    _Z17SYS_cmd_line_subsPKc
    _Z17SYS_spawn_processPKcS0_Pi
    _Z18SYS_copy_from_hostPKcS0_S0_PK17SYS_spawn_optionsP16SYS_spawn_result
    _Z18SYS_get_rmt_cp_cmdv
    _Z18SYS_get_rmt_sh_cmdv
    _Z19SYS_spawn_argv_optsPKPKcPK17SYS_spawn_optionsP16SYS_spawn_result
    _Z20SYS_build_spawn_argsPKcPPc
    _Z21SYS_spawn_remote_optsPKcPKS0_PK17SYS_spawn_optionsP16SYS_spawn_result
    _Z22SYS_spawn_process_optsPKcPK17SYS_spawn_optionsP16SYS_spawn_result
    _Z24SYS_spawn_result_releaseP16SYS_spawn_result
    _Z27SYS_spawn_process_non_blockPKcPcPiS2_
    _Z31SYS_spawn_process_non_block_pidPKcS0_PiS1_S1_)

execute_process(COMMAND ${NM} -D --defined-only ${LIB}
    OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIB}: ${nm_rc}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${nm_out}")
set(defined)
foreach(line IN LISTS lines)
    # "<address> <type> <name>[@version]"
    if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^@ ]+)")
        list(APPEND defined ${CMAKE_MATCH_1})
    endif()
endforeach()
list(SORT defined)
if(NOT defined STREQUAL expected)
    string(REPLACE ";" "\n  " got "${defined}")
    string(REPLACE ";" "\n  " want "${expected}")
    message(FATAL_ERROR "defined dynamic symbols of ${LIB}:\n  ${got}\nexpected exactly:\n  ${want}")
endif()

execute_process(COMMAND ${READELF} -d ${LIB}
    OUTPUT_VARIABLE dyn_out RESULT_VARIABLE readelf_rc)
if(NOT readelf_rc EQUAL 0)
    message(FATAL_ERROR "${READELF} failed on ${LIB}: ${readelf_rc}")
endif()
if(NOT dyn_out MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]*)\\]")
    message(FATAL_ERROR "${LIB} has no SONAME")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL "libsysspawn.so.1")
    message(FATAL_ERROR "SONAME of ${LIB} is ${CMAKE_MATCH_1}, expected libsysspawn.so.1")
endif()
message(STATUS "nineteen exported functions, SONAME libsysspawn.so.1")
