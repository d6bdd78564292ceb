// The platform failures after which the library must give memory back rather than lose it, driven
// through the internal build's fault seam. Under Valgrind's memcheck with leak checking the run
// must end with no definite leak and no error: a global object whose lock fails right after its
// allocation is released; one whose lock fails twice after a resize is released and its handle
// left empty; a block whose release the heap refuses leaves its handle parked empty, and the
// zone goes with every block still in it. Exits non-zero when a result or code is not the promised
// one.
#include "Memory.h"
#include "ModuleFrame.h"
#include "Platform/FaultInjection.h"

#include <cstdio>

namespace {

using Memory::Platform::ClearPlatformFaults;
using Memory::Platform::FailPlatformCall;
using Memory::Platform::PlatformCall;

int failures = 0;

void Expect(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "HandleFaults: %s\n", what);
        ++failures;
    }
}

// Global objects of this size live on the C allocator, where memcheck counts every byte.
constexpr uint32_t kGlobalSize = 20000;

void LockFailsAfterAllocation()
{
    FailPlatformCall(PlatformCall::MovableLock);
    Expect(MxNewHandle(kGlobalSize) == nullptr, "a global handle whose lock fails is refused");
    Expect(Memory::GetLastMemoryError() == kErrMemFull, "kErrMemFull after a failed lock");
    ClearPlatformFaults();
}

void LockFailsTwiceAfterResize()
{
    Handle h = MxNewHandle(kGlobalSize);
    Expect(h != nullptr && *h != nullptr, "a global handle");
    FailPlatformCall(PlatformCall::MovableLock, 0, 2); // the lock and its retry after a purge
    Expect(MxSetHandleSize(h, kGlobalSize + 5000) == 1, "a resize whose lock fails twice fails");
    ClearPlatformFaults();
    Expect(*h == nullptr && MxGetHandleSize(h) == 0, "the handle is left empty");
    MxDisposeHandle(h);
    Expect(Memory::GetLastMemoryError() == kErrNone, "the emptied handle is disposed of");
}

void ReleaseRefusedAtDisposal()
{
    Handle keep = MxNewHandle(100);
    Handle h = MxNewHandle(100);
    FailPlatformCall(PlatformCall::HeapRelease);
    MxDisposeHandle(h);
    ClearPlatformFaults();
    Expect(Memory::GetLastMemoryError() == kErrBlock, "kErrBlock when the release is refused");
    Expect(*h == nullptr && MxGetHandleSize(h) == 0, "the handle is parked empty");
    MxDisposeHandle(h);
    Expect(Memory::GetLastMemoryError() == kErrNone, "the parked handle is disposed of");
    MxDisposeHandle(keep); // the zone goes, with the block its heap kept
}

} // namespace

int main()
{
    for (int round = 0; round < 3; ++round) {
        LockFailsAfterAllocation();
        LockFailsTwiceAfterResize();
        ReleaseRefusedAtDisposal();
    }
    if (failures != 0) {
        std::fprintf(stderr, "HandleFaults: %d failures\n", failures);
        return 1;
    }
    return 0;
}
