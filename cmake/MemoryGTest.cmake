# GoogleTest and GoogleMock for the tests: the installed package where it matches the target, or,
# with MEMORY_GTEST_FROM_SOURCE (the 32-bit targets, for which the distribution ships no libraries),
# built here from the sources under MEMORY_GTEST_SOURCE_DIR. Either way the targets are
# GTest::gtest, GTest::gtest_main and GTest::gmock, and the GoogleTest module is loaded.
option(MEMORY_GTEST_FROM_SOURCE "Build GoogleTest from source instead of using the installed package" OFF)
set(MEMORY_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for MEMORY_GTEST_FROM_SOURCE")

if(MEMORY_GTEST_FROM_SOURCE)
  if(NOT EXISTS ${MEMORY_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "MEMORY_GTEST_FROM_SOURCE is on but ${MEMORY_GTEST_SOURCE_DIR} holds no GoogleTest sources")
  endif()
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Static libraries, whatever the project builds by default, so that no test needs a gtest DLL.
  set(BUILD_SHARED_LIBS OFF)
  # SYSTEM: their headers are outside our warning flags, as installed headers would be.
  add_subdirectory(${MEMORY_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)
# A cross build cannot list a test program's cases while it builds (that runs the program, under the
# emulator): they are listed when ctest runs, just before the tests.
if(CMAKE_CROSSCOMPILING)
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
