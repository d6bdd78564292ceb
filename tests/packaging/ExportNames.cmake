# The 25 names the shared library exports, and no other, and the comparison of a library's table
# with them: shared by the export-table checks of the ELF and the PE build. Kept apart from the
# build's own list (cmake/MemoryExports.cmake) on purpose, so that a name added to, lost from or
# misspelt in that list fails the checks.
set(expected
  DeleteHandItem FillMem InitMemoryMgr InsertHandItem MemoryTerminate MxBlockMove MxDisposeHandle
  MxDisposePtr MxEmptyHandle MxGetHandleSize MxGetPtrSize MxHLock MxHLockHi MxHUnlock MxHandToHand
  MxNewHandle MxNewHandleClear MxNewPtr MxNewPtrClear MxReallocateHandle MxSetHandleSize
  MxSetPtrSize NilHandle PackHandle UnpackHandle)

# Reports every name of `found` outside the export table and every export missing from `found`.
function(memory_compare_exports found)
  set(unexpected ${found})
  list(REMOVE_ITEM unexpected ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${found})
  if(unexpected)
    message(SEND_ERROR "exported outside the export table: ${unexpected}")
  endif()
  if(missing)
    message(SEND_ERROR "exports missing: ${missing}")
  endif()
endfunction()
