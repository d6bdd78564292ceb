# The functions the shared library exports, and nothing else: the one list from which the build
# writes the ELF version script and the Windows module-definition file. The export-table tests keep
# a copy of their own (tests/packaging/ExportNames.cmake), so that a slip in either list shows.
set(MEMORY_EXPORTED_FUNCTIONS
  # handle operations
  MxNewHandle MxNewHandleClear MxDisposeHandle NilHandle MxEmptyHandle
  MxHLock MxHLockHi MxHUnlock MxGetHandleSize MxHandToHand
  # resizing
  MxSetHandleSize MxReallocateHandle
  # item arrays, cursors and byte utilities
  InsertHandItem DeleteHandItem PackHandle UnpackHandle MxBlockMove FillMem
  # pointer blocks
  MxNewPtr MxNewPtrClear MxDisposePtr MxGetPtrSize MxSetPtrSize
  # start and stop
  InitMemoryMgr MemoryTerminate)

# memory_configure_export_file(<template> <output> <line format>): writes <output> from <template>,
# whose @MEMORY_EXPORT_LINES@ becomes one line per export, <line format> with NAME replaced by the
# export's name. The file is rewritten only when its text changes.
function(memory_configure_export_file template output line_format)
  set(lines "")
  foreach(name IN LISTS MEMORY_EXPORTED_FUNCTIONS)
    string(REPLACE "NAME" "${name}" line "${line_format}")
    string(APPEND lines "${line}\n")
  endforeach()
  string(REGEX REPLACE "\n$" "" MEMORY_EXPORT_LINES "${lines}")
  configure_file(${template} ${output} @ONLY)
endfunction()
