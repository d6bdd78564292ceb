# The GCC runtime DLLs of a mingw-w64 build, placed beside Memory.dll in the build tree and in the
# install. They are shared, not linked into each module, because C++ exceptions cross module
# boundaries here (an imported service's exception passes through an export; a failed check throws
# from the framework's DLL through the suite): with the DWARF unwinder of the x86 toolchain each
# static copy of libgcc knows only its own module's frames, so such an exception would end the
# process. The x64 build (SEH unwinder) keeps the same arrangement: one runtime for every module.
set(memory_mingw_runtime_dlls)
foreach(dll libgcc_s_dw2-1.dll libgcc_s_seh-1.dll libgcc_s_sjlj-1.dll libstdc++-6.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  # The compiler echoes the bare name for a file it does not have (the other exception models).
  if(IS_ABSOLUTE "${path}" AND EXISTS "${path}")
    file(REAL_PATH "${path}" path)
    list(APPEND memory_mingw_runtime_dlls "${path}")
  endif()
endforeach()

add_custom_target(MemoryMinGWRuntime ALL
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${memory_mingw_runtime_dlls} $<TARGET_FILE_DIR:Memory>
  COMMENT "Placing the GCC runtime DLLs beside Memory.dll"
  VERBATIM)
if(MEMORY_INSTALL)
  install(FILES ${memory_mingw_runtime_dlls} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Memory)
endif()
