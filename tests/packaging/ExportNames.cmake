# The 25 names the shared library exports, and no other: read by the export-table checks of the
# ELF and the PE build.
set(expected
  DeleteHandItem FillMem InitMemoryMgr InsertHandItem MemoryTerminate MxBlockMove MxDisposeHandle
  MxDisposePtr MxEmptyHandle MxGetHandleSize MxGetPtrSize MxHLock MxHLockHi MxHUnlock MxHandToHand
  MxNewHandle MxNewHandleClear MxNewPtr MxNewPtrClear MxReallocateHandle MxSetHandleSize
  MxSetPtrSize NilHandle PackHandle UnpackHandle)
