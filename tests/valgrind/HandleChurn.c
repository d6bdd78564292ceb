/* A seeded churn of handles and pointer blocks through every kind of export, each handle's bytes
 * checked against a copy kept beside it, and every handle and block disposed of at the end. Under
 * Valgrind's memcheck it must run without a single report and leave no handle data leaked: every
 * byte it reads was written by it or promised zero by the library (so zero-filled bytes must be
 * known as defined), and every block the library handed out must have been taken back. Exits
 * non-zero on a wrong byte, size or result. */
#include <Memory.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kSlots = 48, kSteps = 20000 };

struct Slot {
    Handle h;            /* null while the slot is unused */
    unsigned char* copy; /* what the handle's bytes must be */
    uint32_t size;
};

static struct Slot slots[kSlots];
static void* pointers[kSlots];
static uint32_t state = 12345u;
static int failures = 0;

static uint32_t Next(void)
{
    state = state * 1103515245u + 12345u;
    return state >> 8;
}

static void Fail(const char* what, int step)
{
    if (failures++ < 10) {
        fprintf(stderr, "HandleChurn: step %d: %s\n", step, what);
    }
}

/* Sizes around the limits that decide where a block lives. */
static uint32_t PickSize(void)
{
    static const uint32_t sizes[] = {0, 1, 7, 16, 100, 250, 1000, 4096, 8191, 8192, 8193, 20000, 70000};
    const uint32_t pick = Next() % (sizeof sizes / sizeof sizes[0] + 2);
    return pick < sizeof sizes / sizeof sizes[0] ? sizes[pick] : Next() % 9000;
}

static void Resize(struct Slot* slot, uint32_t size)
{
    unsigned char* copy = (unsigned char*)realloc(slot->copy, size + 1);
    if (copy == NULL) {
        abort();
    }
    slot->copy = copy;
    slot->size = size;
}

/* Writes fresh bytes over [from, to) of the handle and its copy. */
static void Scribble(struct Slot* slot, uint32_t from, uint32_t to)
{
    uint32_t i;
    for (i = from; i < to; ++i) {
        const unsigned char byte = (unsigned char)Next();
        (*slot->h)[i] = (char)byte;
        slot->copy[i] = byte;
    }
}

static void Check(const struct Slot* slot, int step)
{
    if (MxGetHandleSize(slot->h) != slot->size) {
        Fail("size differs from the copy's", step);
    } else if (slot->size != 0 && memcmp(*slot->h, slot->copy, slot->size) != 0) {
        Fail("bytes differ from the copy's", step);
    }
}

/* A new handle: bytes up to 8192 come zero-filled and are checked as such (a branch on each). */
static void Create(struct Slot* slot, int step, int clear)
{
    const uint32_t size = PickSize();
    uint32_t i;
    slot->h = clear ? MxNewHandleClear(size) : MxNewHandle(size);
    if (slot->h == NULL) {
        Fail("no handle", step);
        return;
    }
    Resize(slot, size);
    if (clear || size <= 8192) {
        for (i = 0; i < size; ++i) {
            if ((*slot->h)[i] != 0) {
                Fail("a promised zero byte is not zero", step);
                break;
            }
        }
        memset(slot->copy, 0, size);
    } else {
        Scribble(slot, 0, size);
    }
}

static void Dispose(struct Slot* slot)
{
    MxDisposeHandle(slot->h);
    slot->h = NULL;
    free(slot->copy);
    slot->copy = NULL;
    slot->size = 0;
}

static void Step(int step)
{
    struct Slot* slot = &slots[Next() % kSlots];
    const uint32_t op = Next() % 12;
    if (slot->h == NULL) {
        Create(slot, step, op % 2 == 0);
        return;
    }
    Check(slot, step);
    switch (op) {
    case 0:
        Dispose(slot);
        break;
    case 1: { /* resize, keeping the first min(old, new) bytes; new bytes are written first */
        const uint32_t old = slot->size;
        const uint32_t size = PickSize();
        if (MxSetHandleSize(slot->h, size) != 0) {
            Fail("resize failed", step);
            break;
        }
        Resize(slot, size);
        if (size > old) {
            Scribble(slot, old, size);
        }
        break;
    }
    case 2: { /* append an item from a buffer of the caller */
        int32_t item = (int32_t)Next();
        const uint32_t count = slot->size / 4;
        InsertHandItem(-1, slot->h, 4, &item);
        Resize(slot, (count + 1) * 4);
        memcpy(slot->copy + count * 4, &item, 4);
        break;
    }
    case 3: /* insert at the front an item taken from the handle's own bytes */
        if (slot->size >= 4) {
            const uint32_t count = slot->size / 4;
            unsigned char item[4];
            memcpy(item, slot->copy + (count - 1) * 4, 4);
            InsertHandItem(0, slot->h, 4, *slot->h + (count - 1) * 4);
            Resize(slot, (count + 1) * 4);
            memmove(slot->copy + 4, slot->copy, count * 4);
            memcpy(slot->copy, item, 4);
        }
        break;
    case 4: /* delete the first item */
        if (slot->size >= 4) {
            const uint32_t count = slot->size / 4;
            if (DeleteHandItem(0, slot->h, 4) != 0) {
                Fail("deletion failed", step);
                break;
            }
            memmove(slot->copy, slot->copy + 4, (count - 1) * 4);
            Resize(slot, (count - 1) * 4);
        }
        break;
    case 5: /* a stream written and read back through a cursor */
        if (slot->size >= 8 && slot->size <= 32767) {
            unsigned char out[8];
            unsigned char back[8];
            int16_t cursor = (int16_t)(slot->size - 8);
            uint32_t i;
            for (i = 0; i < 8; ++i) {
                out[i] = (unsigned char)Next();
            }
            PackHandle(slot->h, &cursor, 8, out);
            memcpy(slot->copy + slot->size - 8, out, 8);
            cursor = (int16_t)(slot->size - 8);
            UnpackHandle(slot->h, &cursor, 8, back);
            if (memcmp(out, back, 8) != 0 || cursor != (int16_t)slot->size) {
                Fail("cursor round trip differs", step);
            }
        }
        break;
    case 6: { /* duplicate into another unused slot, or check the copy and dispose of it */
        struct Slot* other = &slots[Next() % kSlots];
        Handle copy = slot->h;
        if (MxHandToHand(&copy) != kErrNone) {
            Fail("duplication failed", step);
            break;
        }
        if (MxGetHandleSize(copy) != slot->size || (slot->size != 0 && memcmp(*copy, slot->copy, slot->size) != 0)) {
            Fail("duplicate differs", step);
        }
        if (other->h == NULL) {
            other->h = copy;
            Resize(other, slot->size);
            if (slot->size != 0) {
                memcpy(other->copy, slot->copy, slot->size);
            }
        } else {
            copy = NilHandle(copy);
        }
        break;
    }
    case 7: /* empty, then perhaps give it a block again */
        MxEmptyHandle(slot->h);
        Resize(slot, 0);
        break;
    case 8:
        MxHLock(slot->h);
        Scribble(slot, 0, slot->size < 16 ? slot->size : 16);
        MxHUnlock(slot->h);
        break;
    case 9: { /* pointer blocks beside the handles */
        void** p = &pointers[Next() % kSlots];
        const uint32_t size = Next() % 3000;
        if (*p == NULL) {
            *p = Next() % 2 ? MxNewPtrClear(size) : MxNewPtr(size);
            if (*p != NULL) {
                FillMem(*p, size, 0x5A);
            }
        } else if (Next() % 2) {
            const uint32_t old = MxGetPtrSize(*p);
            MxSetPtrSize(p, size);
            if (size > old) {
                FillMem((char*)*p + old, size - old, 0x5A);
            }
        } else {
            MxDisposePtr(*p);
            *p = NULL;
        }
        break;
    }
    default: /* overlapping move within the handle */
        if (slot->size >= 2) {
            const uint32_t n = slot->size / 2;
            MxBlockMove(*slot->h, *slot->h + 1, n);
            memmove(slot->copy + 1, slot->copy, n);
        }
        break;
    }
}

int main(void)
{
    int step;
    int i;
    for (step = 0; step < kSteps; ++step) {
        Step(step);
    }
    for (i = 0; i < kSlots; ++i) {
        if (slots[i].h != NULL) {
            Check(&slots[i], kSteps);
            Dispose(&slots[i]);
        }
        MxDisposePtr(pointers[i]);
    }
    MemoryTerminate();
    if (failures != 0) {
        fprintf(stderr, "HandleChurn: %d failures\n", failures);
        return 1;
    }
    return 0;
}
