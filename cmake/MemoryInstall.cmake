# Install rules: the public header, the library with the host-library stand-ins it needs at run
# time, a CMake package (find_package(Memory CONFIG) gives Memory::Memory) and a pkg-config file.
include(CMakePackageConfigHelpers)

install(FILES ${PROJECT_SOURCE_DIR}/include/Memory.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS Memory halyardcore PlinthFoundation halyardunittesting
  EXPORT MemoryTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(memory_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Memory)
install(EXPORT MemoryTargets NAMESPACE Memory:: DESTINATION ${memory_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/MemoryConfig.cmake.in
  ${PROJECT_BINARY_DIR}/MemoryConfig.cmake INSTALL_DESTINATION ${memory_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/MemoryConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/MemoryConfig.cmake ${PROJECT_BINARY_DIR}/MemoryConfigVersion.cmake
  DESTINATION ${memory_cmake_dir})

# The pkg-config file finds its prefix from its own place, so an install moved with --prefix works.
file(RELATIVE_PATH memory_pc_prefix "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" memory_pc_prefix "${memory_pc_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/Memory.pc.in ${PROJECT_BINARY_DIR}/Memory.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/Memory.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
