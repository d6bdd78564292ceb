# Install rules: the public header, the library with the host-library stand-ins it needs at run
# time, a CMake package (find_package(Memory CONFIG) gives Memory::Memory) and a pkg-config file.
# Two components: `Memory`, what a host ships and builds against, and `StandIns`, our stand-ins of
# the host's own libraries with memory-host, which needs them. A host that has those libraries
# installs the first alone (cmake --install <build> --component Memory).
include(CMakePackageConfigHelpers)

install(FILES ${PROJECT_SOURCE_DIR}/include/Memory.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT Memory)
# The package holds Memory::Memory only; its include folder comes from the target's own
# INSTALL_INTERFACE.
install(TARGETS Memory
  EXPORT MemoryTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Memory
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Memory
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Memory)
# The stand-ins are private dependencies of the shared library (and the check framework one of
# memory-host): installed as the files the loader needs at run time, beside libMemory, with no
# link-time name, import library, header or package target of their own.
install(TARGETS halyardcore PlinthFoundation halyardunittesting
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT StandIns
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT StandIns NAMELINK_SKIP
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT StandIns EXCLUDE_FROM_ALL)

set(memory_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Memory)
install(EXPORT MemoryTargets NAMESPACE Memory:: DESTINATION ${memory_cmake_dir} COMPONENT Memory)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/MemoryConfig.cmake.in
  ${PROJECT_BINARY_DIR}/MemoryConfig.cmake INSTALL_DESTINATION ${memory_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/MemoryConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/MemoryConfig.cmake ${PROJECT_BINARY_DIR}/MemoryConfigVersion.cmake
  DESTINATION ${memory_cmake_dir} COMPONENT Memory)

# The pkg-config file finds its prefix from its own place, so an install moved with --prefix works.
file(RELATIVE_PATH memory_pc_prefix "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" memory_pc_prefix "${memory_pc_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/Memory.pc.in ${PROJECT_BINARY_DIR}/Memory.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/Memory.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT Memory)
