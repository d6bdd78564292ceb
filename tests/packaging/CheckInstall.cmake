# Installs the build tree into a fresh prefix, moves the installed tree to another folder, checks
# what it holds, then builds and runs the C consumer against it through find_package(Memory CONFIG)
# (CONSUMER=cmake, with VERSION the project's version) or through pkg-config (CONSUMER=pkg-config,
# with PKG_CONFIG the program; without one the check reports itself skipped). CONSUMER=none checks
# what the tree holds and runs nothing, for a cross build; WINDOWS=ON when the build is for Windows.
# Run as: cmake -DCONSUMER=cmake|pkg-config|none [-DWINDOWS=ON] [-DPKG_CONFIG=..] -DVERSION=..
#   -DBUILD_DIR=.. -DWORK_DIR=.. -DCONSUMER_SOURCE=.. -DCONSUMER_PROJECT=.. -DC_COMPILER=..
#   [-DC_FLAGS=..] -DGENERATOR=.. -DMAKE_PROGRAM=.. -P CheckInstall.cmake
# C_FLAGS are the build's own C flags (-m32 on the 32-bit target), so the consumers match the library;
# GENERATOR and MAKE_PROGRAM are the build's own, so the consumer needs no other build tool.
include(${CMAKE_CURRENT_LIST_DIR}/RunStep.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ExportNames.cmake) # memory_compare_exports

if(CONSUMER STREQUAL "pkg-config" AND NOT PKG_CONFIG)
  # The test's SKIP_REGULAR_EXPRESSION matches this line.
  message(STATUS "pkg-config not found: the pkg-config consumer is skipped (install pkg-config)")
  return()
endif()

file(REMOVE_RECURSE ${WORK_DIR})
# The tree is used from another place than the one it was installed to, as a packaged or copied
# install is: each of its parts finds the others from its own place, none by the install prefix.
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/installed)
file(RENAME ${WORK_DIR}/installed ${prefix})

file(GLOB_RECURSE config_file ${prefix}/*/MemoryConfig.cmake)
file(GLOB_RECURSE pc_file ${prefix}/*/Memory.pc)
if(NOT config_file OR NOT pc_file)
  message(FATAL_ERROR "the install lacks MemoryConfig.cmake or Memory.pc")
endif()
get_filename_component(libdir ${pc_file} DIRECTORY)
get_filename_component(libdir ${libdir} DIRECTORY)

# Memory.h is the one header a caller includes; the host libraries' stand-ins ship as run-time
# files only, with no header and no name to link against.
file(GLOB_RECURSE headers RELATIVE ${prefix} ${prefix}/include/*)
if(NOT headers STREQUAL "include/Memory.h")
  message(FATAL_ERROR "the install's headers are '${headers}', not include/Memory.h alone")
endif()
if(WINDOWS)
  # The DLLs are in bin/, the import library in lib/ with the module-definition file, from which a
  # host whose linker does not read the GNU import library makes its own.
  foreach(file bin/Memory.dll lib/Memory.lib lib/Memory.def)
    if(NOT EXISTS ${prefix}/${file})
      message(FATAL_ERROR "the install lacks ${file}")
    endif()
  endforeach()
  file(STRINGS ${prefix}/lib/Memory.def def_lines REGEX "^[ \t]+[A-Za-z]")
  list(TRANSFORM def_lines STRIP)
  memory_compare_exports("${def_lines}")
  file(GLOB link_names ${libdir}/*halyardcore* ${libdir}/*PlinthFoundation* ${libdir}/*halyardunittesting*)
else()
  file(GLOB link_names ${libdir}/libhalyardcore.so ${libdir}/libPlinthFoundation.so ${libdir}/libhalyardunittesting.so)
endif()
if(link_names)
  message(FATAL_ERROR "the install offers stand-ins to link against: ${link_names}")
endif()

# The Memory component, which a host that has its own core libraries installs alone, is the whole
# tree less our stand-ins of those libraries and memory-host, which needs them.
set(component_prefix ${WORK_DIR}/component)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${component_prefix} --component Memory)
file(GLOB_RECURSE whole RELATIVE ${prefix} ${prefix}/*)
file(GLOB_RECURSE component RELATIVE ${component_prefix} ${component_prefix}/*)
set(stand_in_pattern "(halyardcore|PlinthFoundation|halyardunittesting|memory-host)[^/]*$")
set(expected_component ${whole})
list(FILTER expected_component EXCLUDE REGEX ${stand_in_pattern})
if(NOT component STREQUAL expected_component)
  message(FATAL_ERROR "the Memory component holds '${component}', not '${expected_component}'")
endif()

if(CONSUMER STREQUAL "none")
  return()
endif()

# The installed host program finds the installed library, and the library its host libraries,
# with no search path set.
unset(ENV{LD_LIBRARY_PATH})
run(${prefix}/bin/memory-host)
message(STATUS "installed memory-host: ${last_output}")

if(CONSUMER STREQUAL "cmake")
  # CMake gives the program a run path to the installed library it links: no search path is set.
  run(${CMAKE_COMMAND} -S ${CONSUMER_PROJECT} -B ${WORK_DIR}/cmake-consumer -G ${GENERATOR}
    -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_PREFIX_PATH=${prefix} -DMEMORY_VERSION=${VERSION}
    -DCONSUMER_SOURCE=${CONSUMER_SOURCE} -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}")
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-consumer)
  run(${WORK_DIR}/cmake-consumer/MemoryConsumer)
  message(STATUS "find_package consumer: ${last_output}")
elseif(CONSUMER STREQUAL "pkg-config")
  # A program linked through pkg-config has no run path of its own: it runs with the library's
  # folder as its search path, one of the two ways the README gives.
  set(ENV{LD_LIBRARY_PATH} ${libdir})
  get_filename_component(pc_dir ${pc_file} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  run(${PKG_CONFIG} --cflags --libs Memory)
  string(STRIP "${last_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  separate_arguments(build_flags UNIX_COMMAND "${C_FLAGS}")
  run(${C_COMPILER} ${build_flags} ${CONSUMER_SOURCE} ${flags} -o ${WORK_DIR}/pkg-consumer)
  run(${WORK_DIR}/pkg-consumer)
  message(STATUS "pkg-config consumer: ${last_output}")
else()
  message(FATAL_ERROR "CONSUMER must be cmake or pkg-config, not '${CONSUMER}'")
endif()
