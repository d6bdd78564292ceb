# Cross build for 32-bit Windows with the i686 mingw-w64 toolchain; programs run under Wine.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(memory_mingw_triple i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/MinGWToolchain.cmake)
