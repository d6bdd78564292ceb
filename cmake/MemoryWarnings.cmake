# memory_warnings: the warning flags every target of the project builds with.
add_library(memory_warnings INTERFACE)
if(MSVC)
  target_compile_options(memory_warnings INTERFACE /W4 $<$<BOOL:${MEMORY_WARNINGS_AS_ERRORS}>:/WX>)
else()
  target_compile_options(memory_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wcast-align
    $<$<COMPILE_LANG_AND_ID:CXX,Clang,AppleClang>:-Wshorten-64-to-32>
    $<$<BOOL:${MEMORY_WARNINGS_AS_ERRORS}>:-Werror>)
endif()
