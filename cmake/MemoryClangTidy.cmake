# MEMORY_CLANG_TIDY: clang-tidy runs on every C and C++ source of the project as it is compiled, with
# the checks of .clang-tidy (warnings are errors there) and the headers of the project's own
# folders; the clang preset turns it on.
option(MEMORY_CLANG_TIDY "Run clang-tidy on the project's sources while building them" OFF)
if(MEMORY_CLANG_TIDY)
  find_program(MEMORY_CLANG_TIDY_PROGRAM NAMES clang-tidy-14 clang-tidy REQUIRED)
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" memory_source_pattern "${PROJECT_SOURCE_DIR}")
  set(memory_clang_tidy ${MEMORY_CLANG_TIDY_PROGRAM} --quiet
    "--header-filter=^${memory_source_pattern}/(Src|include|StandIns|Host|tests|bench)/")
  set(CMAKE_C_CLANG_TIDY ${memory_clang_tidy})
  set(CMAKE_CXX_CLANG_TIDY ${memory_clang_tidy})
endif()
