# The Windows build of the shared library: Memory.dll with its import library Memory.lib, exporting
# exactly the names of the module-definition file written from cmake/MemoryExports.cmake, with
# DllMain as its entry point. Included for the `Memory` target only: the static MemoryInternal of
# the tests has no DllMain.
memory_configure_export_file(${CMAKE_CURRENT_LIST_DIR}/Memory.def.in ${CMAKE_CURRENT_BINARY_DIR}/Memory.def
  "    NAME")
target_sources(Memory PRIVATE
  ${PROJECT_SOURCE_DIR}/Src/Platform/Win32/DllMain.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/Memory.def)
set_target_properties(Memory PROPERTIES
  PREFIX ""
  OUTPUT_NAME Memory
  IMPORT_PREFIX ""
  IMPORT_SUFFIX ".lib")
# The module-definition file is installed beside the import library: a host whose linker does not
# read the GNU import library (Memory.lib of a mingw-w64 build) makes its own from it
# (lib /def:Memory.def).
if(MEMORY_INSTALL)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/Memory.def DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT Memory)
endif()
# Only the toolchain-specific part is conditional, so that an MSVC build stays possible.
if(MINGW)
  target_sources(Memory PRIVATE ${CMAKE_CURRENT_LIST_DIR}/MinGWNoStaticTls.c)
  include(${CMAKE_CURRENT_LIST_DIR}/MinGWRuntime.cmake)
endif()
