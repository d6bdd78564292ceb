# Reads the dynamic symbol table of the built library and fails unless the symbols it defines are
# exactly the 25 exports. Run as: cmake -DNM=<nm> -DLIBRARY=<path> -P CheckExports.cmake
include(${CMAKE_CURRENT_LIST_DIR}/ExportNames.cmake) # sets `expected`

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE table RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()

set(defined)
string(REPLACE "\n" ";" lines "${table}")
foreach(line IN LISTS lines)
  # "<address> <type> <name>[@version]"
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^@ ]+)")
    set(type ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    if(type STREQUAL "A")
      continue() # version-node markers are not symbols of the library
    endif()
    if(NOT type STREQUAL "T")
      message(SEND_ERROR "${name} is defined with type ${type}: the library exports functions only")
    endif()
    list(APPEND defined ${name})
  endif()
endforeach()

memory_compare_exports("${defined}")
list(LENGTH defined count)
message(STATUS "${LIBRARY} defines ${count} symbols")
