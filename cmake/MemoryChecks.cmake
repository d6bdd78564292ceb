# The library's debug tiers. MEMORY_ASSERT is on wherever NDEBUG is not defined (the Debug builds of
# every preset but release and host) and compiled out otherwise. MEMORY_EXPENSIVE_CHECKS adds the
# storage checker and the heap checker after every locked operation, in the shipped library and in
# the internal test build alike; the sanitizer presets turn it on.
option(MEMORY_EXPENSIVE_CHECKS "Check every storage and heap invariant after each locked operation" OFF)

# memory_debug_checks(<target> <PUBLIC|PRIVATE>): builds the expensive level into <target> when it
# is on; PUBLIC lets the code linked with the target (the unit tests) see that it is.
function(memory_debug_checks target scope)
  if(MEMORY_EXPENSIVE_CHECKS)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/Src/StorageCheck.cpp)
    target_compile_definitions(${target} ${scope} MEMORY_EXPENSIVE_CHECKS)
  endif()
endfunction()
