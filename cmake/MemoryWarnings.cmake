# memory_warnings: the warning flags every target of the project builds with. C sources, such as the
# consumers that include Memory.h as a host's C would, also get the prototype warnings that C hosts
# turn on.
add_library(memory_warnings INTERFACE)
if(MSVC)
  target_compile_options(memory_warnings INTERFACE /W4 $<$<BOOL:${MEMORY_WARNINGS_AS_ERRORS}>:/WX>)
else()
  target_compile_options(memory_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wcast-align
    $<$<COMPILE_LANG_AND_ID:CXX,Clang,AppleClang>:-Wshorten-64-to-32>
    $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes -Wold-style-definition -Wmissing-prototypes>
    $<$<BOOL:${MEMORY_WARNINGS_AS_ERRORS}>:-Werror>)
endif()
