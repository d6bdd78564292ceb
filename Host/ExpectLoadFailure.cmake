# Runs HOST (through EMULATOR when cross-built) with a LIBRARY path that cannot be loaded and expects
# a non-zero exit and a message on the error stream that names that path.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${EMULATOR} ${HOST} ${LIBRARY}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0)
  message(FATAL_ERROR "memory-host succeeded with ${LIBRARY}:\n${out}")
endif()
string(FIND "${err}" "cannot load the library ${LIBRARY}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "memory-host exited with ${result} but did not name ${LIBRARY}:\n${err}")
endif()
