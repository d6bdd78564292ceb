/* Misuses a handle's bytes in one of several ways, chosen by name, as a careless host would. Run
 * under Valgrind's memcheck, each misuse must be reported: the library announces its blocks to
 * memcheck, so a handle's bytes are watched as closely as a block of the C allocator. Outside
 * Valgrind the program merely does the misuse and exits 0 (or 2 for an unknown name). */
#include <Memory.h>

#include <stdio.h>
#include <string.h>

/* volatile, so that the compiler keeps each faulty access as written. */
static void WriteByte(char* data, long offset) { ((volatile char*)data)[offset] = 1; }
static char ReadByte(const char* data, long offset) { return ((const volatile char*)data)[offset]; }

static int sink; /* the misuses' reads end here, so they are not optimised away */

/* One byte past the bytes asked for; a neighbour follows the block in its zone. */
static void WritePast(uint32_t size)
{
    Handle h = MxNewHandle(size);
    Handle neighbour = MxNewHandle(size);
    WriteByte(*h, (long)size);
    MxDisposeHandle(neighbour);
    MxDisposeHandle(h);
}

static void WritePastSmall(void) { WritePast(100); }
static void WritePastLargestZoneBlock(void) { WritePast(8192); }
static void WritePastRegionBlock(void) { WritePast(100000); }

/* A zone block grown where it lies: the bytes past its new size are still out of bounds. */
static void WritePastGrownBlock(void)
{
    Handle h = MxNewHandle(100);
    MxSetHandleSize(h, 200);
    WriteByte(*h, 200);
    MxDisposeHandle(h);
}

/* A zone block resized within the units it already takes: only its size changes, and the bytes
 * past it are out of bounds. */
static void WritePastBlockResizedWithinItsUnits(void)
{
    Handle h = MxNewHandle(100);
    MxSetHandleSize(h, 104);
    WriteByte(*h, 104);
    MxDisposeHandle(h);
}

/* A movable object grown within its region, in place, step by step: its last byte may be written,
 * the byte past it is out of bounds (the one error reported). A growth that moved the object makes
 * no misuse, so that no report comes. */
static void WritePastRegionBlockGrownInSteps(void)
{
    Handle h = MxNewHandle(100000);
    char* data = *h;
    uint32_t size;
    for (size = 100250; size <= 101000; size += 250) {
        MxSetHandleSize(h, size);
    }
    if (*h == data && MxGetHandleSize(h) == 101000) {
        WriteByte(*h, 100999);
        WriteByte(*h, 101000);
    } else {
        fprintf(stderr, "the object moved or did not grow\n");
    }
    MxDisposeHandle(h);
}

/* Another handle keeps the zone alive, so only the block is released. */
static void ReadAfterDispose(void)
{
    Handle keep = MxNewHandle(64);
    Handle h = MxNewHandle(64);
    char* data = *h;
    MxDisposeHandle(h);
    sink += ReadByte(data, 0);
    MxDisposeHandle(keep);
}

/* The handle was its zone's last block, so the whole zone went with it. */
static void ReadAfterDisposeOfLastBlock(void)
{
    Handle h = MxNewHandle(64);
    char* data = *h;
    MxDisposeHandle(h);
    sink += ReadByte(data, 0);
}

/* A movable object in a region of its own: the region is kept for reuse, out of reach. */
static void ReadAfterDisposeOfRegionBlock(void)
{
    Handle h = MxNewHandle(100000);
    char* data = *h;
    MxDisposeHandle(h);
    sink += ReadByte(data, 0);
}

/* A zone block never shrinks where it lies: the old address is released by the move. */
static void ReadAfterMove(void)
{
    Handle keep = MxNewHandle(64);
    Handle h = MxNewHandle(100);
    char* old = *h;
    MxSetHandleSize(h, 40);
    sink += ReadByte(old, 0);
    MxDisposeHandle(h);
    MxDisposeHandle(keep);
}

/* The byte before a handle's data is the heap's bookkeeping, never the caller's. */
static void ReadBookkeeping(void)
{
    Handle h = MxNewHandle(100);
    sink += ReadByte(*h, -1);
    MxDisposeHandle(h);
}

/* Growth in place adds bytes that nobody wrote: deciding on one is reported. */
static void BranchOnGrownBytes(void)
{
    Handle h = MxNewHandle(100);
    MxSetHandleSize(h, 200);
    if (ReadByte(*h, 150) == 7) {
        sink += 1;
    }
    MxDisposeHandle(h);
}

struct Misuse {
    const char* name;
    void (*run)(void);
};

static const struct Misuse misuses[] = {
    {"write-past-small", WritePastSmall},
    {"write-past-largest-zone-block", WritePastLargestZoneBlock},
    {"write-past-region-block", WritePastRegionBlock},
    {"write-past-grown-block", WritePastGrownBlock},
    {"write-past-block-resized-within-its-units", WritePastBlockResizedWithinItsUnits},
    {"write-past-region-block-grown-in-steps", WritePastRegionBlockGrownInSteps},
    {"read-after-dispose", ReadAfterDispose},
    {"read-after-dispose-of-last-block", ReadAfterDisposeOfLastBlock},
    {"read-after-dispose-of-region-block", ReadAfterDisposeOfRegionBlock},
    {"read-after-move", ReadAfterMove},
    {"read-bookkeeping", ReadBookkeeping},
    {"branch-on-grown-bytes", BranchOnGrownBytes},
};

int main(int argc, char** argv)
{
    size_t i;
    for (i = 0; argc == 2 && i < sizeof misuses / sizeof misuses[0]; ++i) {
        if (strcmp(argv[1], misuses[i].name) == 0) {
            misuses[i].run();
            return 0;
        }
    }
    fprintf(stderr, "usage: HandleMisuse <misuse>; misuses:");
    for (i = 0; i < sizeof misuses / sizeof misuses[0]; ++i) {
        fprintf(stderr, " %s", misuses[i].name);
    }
    fprintf(stderr, "\n");
    return 2;
}
