# Reads the import table of Memory.dll and fails unless what it takes from halyardcore.dll is within
# the interface of the host's core runtime library: RecursiveMutex's constructor, destructor, Lock
# and Unlock, and SmallBlockAllocator's Allocate and Dispose. A host's own halyardcore.dll exports
# those and nothing the library may count on beyond them, so any other import keeps the DLL from
# loading there.
# Run as: cmake -DOBJDUMP=<objdump for the target> -DLIBRARY=<path of the DLL> -P CheckPeImports.cmake
set(allowed
  _ZN7halyard7threads14RecursiveMutexC1Ev _ZN7halyard7threads14RecursiveMutexC2Ev
  _ZN7halyard7threads14RecursiveMutexD1Ev _ZN7halyard7threads14RecursiveMutexD2Ev
  _ZNK7halyard7threads14RecursiveMutex4LockEPKc _ZNK7halyard7threads14RecursiveMutex6UnlockEv
  _ZN7halyard7utility19SmallBlockAllocator8AllocateEj _ZN7halyard7utility19SmallBlockAllocator7DisposeEPvj)

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE headers RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${LIBRARY}: ${errors}")
endif()
string(REPLACE "\n" ";" headers "${headers}")

# The entries under "DLL Name: halyardcore.dll" ("<vma> <hint> <name>"), up to the blank line that
# ends its table.
set(imports)
set(in_core FALSE)
foreach(line IN LISTS headers)
  if(line MATCHES "DLL Name: (.*)$")
    string(TOLOWER "${CMAKE_MATCH_1}" dll)
    set(in_core FALSE)
    if(dll STREQUAL "halyardcore.dll")
      set(in_core TRUE)
    endif()
  elseif(in_core AND line STREQUAL "")
    set(in_core FALSE)
  elseif(in_core AND line MATCHES "^[ \t]+[0-9a-fA-F]+[ \t]+[0-9]+[ \t]+([A-Za-z_][^ \t]*)$")
    list(APPEND imports ${CMAKE_MATCH_1})
  endif()
endforeach()
if(NOT imports)
  message(FATAL_ERROR "no import from halyardcore.dll found in ${LIBRARY}")
endif()

set(unexpected ${imports})
list(REMOVE_ITEM unexpected ${allowed})
if(unexpected)
  message(SEND_ERROR "imported from halyardcore.dll outside its interface: ${unexpected}")
endif()
list(LENGTH imports count)
message(STATUS "${LIBRARY} imports ${count} names from halyardcore.dll")
