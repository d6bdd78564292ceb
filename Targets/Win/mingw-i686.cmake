# Cross build for 32-bit Windows with the i686 mingw-w64 toolchain in its posix thread model, which
# gives the standard threads and mutexes. Programs built here run under Wine, which ctest uses as the
# cross-compiling emulator (see PrepareWine.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(memory_mingw_triple i686-w64-mingw32)
set(CMAKE_C_COMPILER ${memory_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${memory_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${memory_mingw_triple}-windres)

# Headers, libraries and packages come from the target's root only; build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${memory_mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(MEMORY_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MEMORY_WINE})
