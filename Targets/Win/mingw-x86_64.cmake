# Cross build for 64-bit Windows with the x86_64 mingw-w64 toolchain; programs run under 64-bit
# Wine.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(memory_mingw_triple x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/MinGWToolchain.cmake)
