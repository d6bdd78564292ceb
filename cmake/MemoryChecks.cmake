# The library's debug tiers. MEMORY_ASSERT is on wherever NDEBUG is not defined (the Debug builds of
# every preset but release and host) and compiled out otherwise. MEMORY_EXPENSIVE_CHECKS adds the
# storage checker and the heap checker after every locked operation, in the shipped library and in
# the internal test build alike; the sanitizer presets turn it on.
option(MEMORY_EXPENSIVE_CHECKS "Check every storage and heap invariant after each locked operation" OFF)
# What each operation may spend on the full check, in record visits, before the check is spread
# over several operations (see Src/StorageCheck.h); 0 checks fully after every operation. The tsan
# preset halves it: a visit costs about three times as much there as under AddressSanitizer.
set(MEMORY_CHECK_BUDGET 4096 CACHE STRING "Record visits per operation for the expensive checks; 0: no limit")
if(NOT MEMORY_CHECK_BUDGET MATCHES "^[0-9]+$")
  message(FATAL_ERROR "MEMORY_CHECK_BUDGET must be a whole number of record visits, not '${MEMORY_CHECK_BUDGET}'")
endif()

# memory_debug_checks(<target> <PUBLIC|PRIVATE>): builds the expensive level into <target> when it
# is on; PUBLIC lets the code linked with the target (the unit tests) see that it is.
function(memory_debug_checks target scope)
  if(MEMORY_EXPENSIVE_CHECKS)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/Src/StorageCheck.cpp)
    target_compile_definitions(${target} ${scope} MEMORY_EXPENSIVE_CHECKS MEMORY_CHECK_BUDGET=${MEMORY_CHECK_BUDGET})
  endif()
endfunction()
