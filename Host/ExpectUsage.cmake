# Runs HOST (through EMULATOR when cross-built) with one ARGUMENT and expects exit status STATUS and
# the usage on the stream STREAM (out or err), so that an option is never taken for a library path.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${EMULATOR} ${HOST} ${ARGUMENT}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL STATUS)
  message(FATAL_ERROR "memory-host ${ARGUMENT} exited with ${result}, not ${STATUS}:\n${out}${err}")
endif()
# Found anywhere: an emulator may write lines of its own on the error stream first.
string(FIND "${${STREAM}}" "usage: " at)
if(at EQUAL -1)
  message(FATAL_ERROR "memory-host ${ARGUMENT} printed no usage on its ${STREAM} stream:\n${out}${err}")
endif()
