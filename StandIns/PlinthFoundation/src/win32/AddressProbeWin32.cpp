// The Windows probe: VirtualQuery tells the state and protection of the page that holds the
// address, which is enough to know whether reading (or writing) it would fault.
#include "../AddressProbe.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace Plinth::detail {

namespace {

constexpr DWORD kReadableProtections = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                                       PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD kWritableProtections =
    PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

} // namespace

bool ProbeAddress(const void* address, bool writable) noexcept
{
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(address, &info, sizeof info) == 0) {
        return false; // above the highest user address
    }
    if (info.State != MEM_COMMIT) {
        return false; // free or only reserved
    }
    // A guard page faults on first touch, and PAGE_NOACCESS always does.
    if ((info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) {
        return false;
    }
    const DWORD required = writable ? kWritableProtections : kReadableProtections;
    return (info.Protect & required) != 0;
}

} // namespace Plinth::detail
