# Runs one program under Valgrind's memcheck and checks the outcome.
#   -DVALGRIND=<valgrind> -DPROGRAM=<program> [-DARGUMENTS=<a;b>] [-DLEAKS=ON]
#   -DEXPECT=report: memcheck must report an error (exit code 99) whose text matches every regular
#     expression of -DREPORT=<re|re>.
#   -DEXPECT=clean: memcheck must report nothing (exit code 0, "ERROR SUMMARY: 0 errors"); with
#     LEAKS, a definite leak counts as an error.
cmake_policy(VERSION 3.25)
set(memcheck_options --error-exitcode=99 --num-callers=12)
if(LEAKS)
  list(APPEND memcheck_options --leak-check=full --errors-for-leak-kinds=definite)
else()
  list(APPEND memcheck_options --leak-check=no)
endif()
execute_process(COMMAND ${VALGRIND} ${memcheck_options} ${PROGRAM} ${ARGUMENTS}
  RESULT_VARIABLE exit_code OUTPUT_VARIABLE out ERROR_VARIABLE memcheck_text)

if(NOT memcheck_text MATCHES "ERROR SUMMARY: ")
  message(FATAL_ERROR "memcheck did not run to its summary (exit ${exit_code}):\n${out}${memcheck_text}")
endif()
if(EXPECT STREQUAL "report")
  if(NOT exit_code EQUAL 99)
    message(FATAL_ERROR "memcheck reported nothing (exit ${exit_code}) for ${ARGUMENTS}:\n${out}${memcheck_text}")
  endif()
  string(REPLACE "|" ";" expected_texts "${REPORT}")
  foreach(expected IN LISTS expected_texts)
    if(NOT memcheck_text MATCHES "${expected}")
      message(FATAL_ERROR "the report lacks \"${expected}\":\n${memcheck_text}")
    endif()
  endforeach()
elseif(EXPECT STREQUAL "clean")
  if(NOT exit_code EQUAL 0 OR NOT memcheck_text MATCHES "ERROR SUMMARY: 0 errors")
    message(FATAL_ERROR "memcheck found errors (exit ${exit_code}):\n${out}${memcheck_text}")
  endif()
else()
  message(FATAL_ERROR "EXPECT must be report or clean")
endif()
