# Builds and runs the C consumer in a project that pulls Memory in with add_subdirectory, from the
# source tree, with the build's own compilers, flags and generator.
# Run as: cmake -DSOURCE_DIR=.. -DWORK_DIR=.. -DCONSUMER_SOURCE=.. -DCONSUMER_PROJECT=.. -DC_COMPILER=..
#   -DCXX_COMPILER=.. [-DC_FLAGS=..] [-DCXX_FLAGS=..] -DGENERATOR=.. -DMAKE_PROGRAM=.. -P CheckSubdirectory.cmake
include(${CMAKE_CURRENT_LIST_DIR}/RunStep.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} -S ${CONSUMER_PROJECT} -B ${WORK_DIR} -G ${GENERATOR}
    -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DMEMORY_SOURCE_DIR=${SOURCE_DIR}
    -DCONSUMER_SOURCE=${CONSUMER_SOURCE}
    -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}"
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR})
run(${WORK_DIR}/MemoryConsumer)
message(STATUS "add_subdirectory consumer: ${last_output}")

# The project's ctest runs its own test and none of Memory's.
run(${CMAKE_CTEST_COMMAND} --test-dir ${WORK_DIR} --show-only=json-v1)
string(JSON test_count LENGTH "${last_output}" tests)
set(test_names "")
if(test_count GREATER 0)
  math(EXPR last "${test_count} - 1")
  foreach(index RANGE ${last})
    string(JSON name GET "${last_output}" tests ${index} name)
    list(APPEND test_names ${name})
  endforeach()
endif()
if(NOT test_names STREQUAL "consumer")
  message(FATAL_ERROR "the project's tests are '${test_names}', not its own 'consumer' alone")
endif()
