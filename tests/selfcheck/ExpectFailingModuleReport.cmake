# Runs HOST on FailingModule (LIBRARY) and expects exit status 1 and each line of its report.
# EMULATOR, when set, runs HOST (Wine for a Windows build).
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${EMULATOR} ${HOST} ${LIBRARY}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 1)
  message(FATAL_ERROR "memory-host exited with ${result}, expected 1:\n${out}\n${err}")
endif()
set(expected
  "Failing.Module / passes: passed"
  "Failing.Module / fails: failed: \"x == 1\" in Checks::Fails at a\\b line 7"
  "Empty.Factory: failed: the factory built no test"
  "1 passed, 2 failed")
string(REPLACE "\n" ";" got "${out}")
foreach(line IN LISTS expected)
  if(NOT line IN_LIST got)
    message(FATAL_ERROR "memory-host did not print the line\n  ${line}\nbut:\n${out}")
  endif()
endforeach()
