# GoogleTest and GoogleMock for the tests: the installed package where there is one that matches the
# target, otherwise built here from the sources under MEMORY_GTEST_SOURCE_DIR (Debian's `googletest`
# package puts them in /usr/src/googletest). MEMORY_GTEST_FROM_SOURCE skips the package search.
# Either way the targets are GTest::gtest, GTest::gtest_main and GTest::gmock, and the GoogleTest
# module is loaded.
option(MEMORY_GTEST_FROM_SOURCE "Build GoogleTest from source instead of using the installed package" OFF)
set(MEMORY_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, used when no installed package fits")

if(NOT MEMORY_GTEST_FROM_SOURCE)
  # Not REQUIRED, so that CMAKE_DISABLE_FIND_PACKAGE_GTest and a machine without the package both
  # fall through to the sources. The package's version file refuses a build of another pointer size
  # (the 32-bit targets on a 64-bit machine).
  find_package(GTest)
  if(GTest_FOUND AND NOT TARGET GTest::gmock)
    message(STATUS "The installed GoogleTest has no GoogleMock: building both from source")
    set(GTest_FOUND FALSE)
  endif()
endif()

if(NOT GTest_FOUND)
  if(NOT EXISTS ${MEMORY_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "The tests need GoogleTest and GoogleMock: no installed package was found and "
      "${MEMORY_GTEST_SOURCE_DIR} holds no sources. Install `googletest` (sources) or `libgtest-dev "
      "libgmock-dev`, point MEMORY_GTEST_SOURCE_DIR at a GoogleTest source tree, or configure with "
      "-DMEMORY_BUILD_TESTS=OFF.")
  endif()
  message(STATUS "Building GoogleTest and GoogleMock from ${MEMORY_GTEST_SOURCE_DIR}")
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Static libraries, whatever the project builds by default, so that no test needs a gtest DLL.
  set(BUILD_SHARED_LIBS OFF)
  # SYSTEM: their headers are outside our warning flags, as installed headers would be. The sources
  # define the GTest:: names themselves.
  add_subdirectory(${MEMORY_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # No static analysis of code that is not ours.
  set_target_properties(gtest gtest_main gmock gmock_main PROPERTIES CXX_CLANG_TIDY "")
endif()

include(GoogleTest)
# A cross build cannot list a test program's cases while it builds (that runs the program, under the
# emulator): they are listed when ctest runs, just before the tests.
if(CMAKE_CROSSCOMPILING)
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
