/* A C caller of the library: includes the public header as C and calls every export once, so the
 * header's C form, the export names and the linkage are checked together. The build also compiles
 * it as C++ (memory-cxx-consumer), so it keeps to the C that is C++ as well. Exits non-zero with a
 * message on the first wrong result. */
#include <Memory.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void Expect(int condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "MemoryConsumer: %s\n", what);
        ++failures;
    }
}

int main(void)
{
    Handle h;
    Handle copy;
    int16_t cursor = 0;
    char bytes[4] = {'a', 'b', 'c', 'd'};
    char back[4] = {0, 0, 0, 0};
    void* p;
    int32_t item = 7;

    Expect(InitMemoryMgr() == 0, "InitMemoryMgr returns 0");

    h = MxNewHandleClear(8);
    Expect(h != NULL && *h != NULL && (*h)[7] == 0, "MxNewHandleClear gives zeroed bytes");
    MxHLock(h);
    MxHLockHi(h);
    MxHUnlock(h);
    Expect(MxSetHandleSize(h, 16) == 0 && MxGetHandleSize(h) == 16, "MxSetHandleSize grows");
    Expect(MxReallocateHandle(h, 4) == 0 && MxGetHandleSize(h) == 4, "MxReallocateHandle shrinks");
    PackHandle(h, &cursor, 4, bytes);
    cursor = 0;
    UnpackHandle(h, &cursor, 4, back);
    Expect(cursor == 4 && memcmp(bytes, back, 4) == 0, "PackHandle and UnpackHandle round-trip");

    copy = h;
    Expect(MxHandToHand(&copy) == kErrNone && copy != h && memcmp(*copy, *h, 4) == 0, "MxHandToHand copies");
    InsertHandItem(-1, copy, (int16_t)sizeof item, &item);
    Expect(MxGetHandleSize(copy) == 8, "InsertHandItem appends");
    Expect(DeleteHandItem(0, copy, (int16_t)sizeof item) == 0 && MxGetHandleSize(copy) == 4, "DeleteHandItem removes");
    MxEmptyHandle(copy);
    Expect(*copy == NULL, "MxEmptyHandle empties");
    Expect(NilHandle(copy) == NULL, "NilHandle returns null");
    MxDisposeHandle(h);

    h = MxNewHandle(0);
    Expect(h != NULL && *h == NULL && MxGetHandleSize(h) == 0, "MxNewHandle(0) is an empty handle");
    MxDisposeHandle(h);

    p = MxNewPtrClear(6);
    Expect(p != NULL && MxGetPtrSize(p) == 6, "MxNewPtrClear keeps its size");
    FillMem(p, 6, 0x5A);
    MxSetPtrSize(&p, 3);
    Expect(p != NULL && MxGetPtrSize(p) == 3 && ((unsigned char*)p)[2] == 0x5A, "MxSetPtrSize keeps the prefix bytes");
    MxBlockMove(bytes, p, 3);
    Expect(memcmp(p, "abc", 3) == 0, "MxBlockMove copies");
    MxDisposePtr(p);
    p = MxNewPtr(0);
    Expect(p != NULL && MxGetPtrSize(p) == 0, "MxNewPtr(0) gives a size-0 block");
    MxDisposePtr(p);

    MemoryTerminate();
    if (failures == 0) {
        printf("MemoryConsumer: all exports answered\n");
    }
    return failures == 0 ? 0 : 1;
}
