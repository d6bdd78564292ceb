# The part of the mingw-w64 cross builds that both Windows toolchain files share, for the triple in
# `memory_mingw_triple`: the posix thread model of mingw-w64 (which gives the standard threads and
# mutexes), the target's root for headers, libraries and packages, and Wine as the emulator that
# ctest runs the programs with (see PrepareWine.cmake).
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${memory_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${memory_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${memory_mingw_triple}-windres)

# Headers, libraries and packages come from the target's root only; build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${memory_mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# `wine` starts 32-bit and 64-bit programs alike (the latter with wine64) in the same prefix.
find_program(MEMORY_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MEMORY_WINE})
