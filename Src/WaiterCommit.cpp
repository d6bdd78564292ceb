// The handover of a commit to a waiter of ModuleLock: a few ranges at a time, each in an atomic
// word that the owner of the lock fills and the waiter empties.
#include "WaiterCommit.h"

#include "ModuleFrame.h"
#include "Platform/PlatformMemory.h"

#include <atomic>
#include <cstddef>
#include <thread>

namespace Memory {

// On Windows the system heap commits its own pages (kHeapCommitsOnTouch is false) and no waiter of
// the lock spins, so nothing is handed over there, and the DLL imports nothing from the core runtime
// library beyond what its interface gives (the mutex's Lock and Unlock, the allocator).
#if !defined(_WIN32)
namespace {

// The ranges handed over, each in a word of its own: its first page's address, 4 KiB aligned, with
// the number of 4 KiB pages in the low bits; 0 for none. A few, so that the owner can hand over
// more while the waiter commits: a commit takes some tens of microseconds. A commit rounds to the
// system's pages in its turn.
constexpr uintptr_t kGranule = 4096;
constexpr uint32_t kMaxGranules = kGranule - 1u;
constexpr std::size_t kSlots = 4;
constinit std::atomic<uintptr_t> handedOver[kSlots] = {};
// Waiters inside a commit they took from a slot (see ForgetHandedOverCommits).
constinit std::atomic<uint32_t> committing{0};

uintptr_t StartOf(uintptr_t range) { return range & ~(kGranule - 1u); }
uintptr_t EndOf(uintptr_t range) { return StartOf(range) + (range & (kGranule - 1u)) * kGranule; }

// The waiter work: commits what was handed over, if anything.
void CommitHandedOver()
{
    for (std::atomic<uintptr_t>& slot : handedOver) {
        // Sequentially consistent, after the spinner's clearing of its bit (see HandPagesToWaiter).
        if (slot.load(std::memory_order_seq_cst) == 0) {
            continue;
        }
        // Counted before the slot is emptied: a destruction that finds the slot empty then sees
        // the count, and waits for this commit.
        committing.fetch_add(1, std::memory_order_seq_cst);
        const uintptr_t range = slot.exchange(0, std::memory_order_seq_cst);
        if (range != 0) {
            // NOLINTNEXTLINE(performance-no-int-to-ptr): the address was a pointer the owner handed over
            auto* at = reinterpret_cast<char*>(StartOf(range));
            Platform::PlatformCommitPagesAhead(at, static_cast<uint32_t>(EndOf(range) - StartOf(range)));
        }
        committing.fetch_sub(1, std::memory_order_release);
    }
}

} // namespace
#endif

constinit bool WaiterCommitInUse = false;

#if !defined(_WIN32)
void ForgetCommitsAfterFork() { committing.store(0, std::memory_order_relaxed); }
#endif

bool AWaiterSpins()
{
#if defined(_WIN32)
    return false;
#else
    return ModuleLock.HasSpinningWaiter();
#endif
}

bool HandPagesToWaiter(char* at, uint32_t bytes)
{
    MEMORY_ASSERT_LOCK_HELD();
#if defined(_WIN32)
    static_cast<void>(at); // no waiter spins here
    static_cast<void>(bytes);
#else
    if (ModuleLock.HasSpinningWaiter()) {
        const auto start = reinterpret_cast<uintptr_t>(at);
        const uintptr_t first = (start + kGranule - 1u) & ~(kGranule - 1u);
        const uintptr_t end = (start + bytes) & ~(kGranule - 1u);
        if (end <= first) {
            return true; // no whole page: nothing to commit
        }
        const uintptr_t granules = (end - first) / kGranule;
        if (granules <= kMaxGranules) {
            if (!WaiterCommitInUse) {
                ModuleLock.SetWaiterWork(&CommitHandedOver);
                WaiterCommitInUse = true;
            }
            const uintptr_t range = first | granules;
            for (std::atomic<uintptr_t>& slot : handedOver) {
                uintptr_t none = 0;
                if (slot.load(std::memory_order_relaxed) == 0 &&
                    slot.compare_exchange_strong(none, range, std::memory_order_seq_cst, std::memory_order_relaxed)) {
                    // The waiter may have stopped spinning after it last looked at the slots and
                    // before the range was put here. Asked again after the range is in (both
                    // sequentially consistent, as the waiter's clearing of its bit and its last
                    // look): still spinning, the waiter sees the range; stopped, it may not, and
                    // the range is taken back unless a waiter has taken it already.
                    if (ModuleLock.HasSpinningWaiter()) {
                        return true;
                    }
                    uintptr_t mine = range;
                    return !slot.compare_exchange_strong(mine, 0, std::memory_order_seq_cst, std::memory_order_relaxed);
                }
            }
        }
    }
#endif
    return false;
}

void CommitPagesSoon(char* at, uint32_t bytes)
{
    MEMORY_ASSERT_LOCK_HELD();
    if (!HandPagesToWaiter(at, bytes)) {
        Platform::PlatformCommitPagesAhead(at, bytes);
    }
}

void ForgetHandedOverCommits(const char* from, const char* to)
{
    MEMORY_ASSERT_LOCK_HELD();
#if defined(_WIN32)
    static_cast<void>(from); // nothing is ever handed over here
    static_cast<void>(to);
#else
    const auto low = reinterpret_cast<uintptr_t>(from);
    const auto high = reinterpret_cast<uintptr_t>(to);
    for (std::atomic<uintptr_t>& slot : handedOver) {
        // Sequentially consistent, as the waiter's count and exchange: a slot found emptied by a
        // waiter means that waiter's count is seen below.
        uintptr_t range = slot.load(std::memory_order_seq_cst);
        if (range != 0 && StartOf(range) < high && EndOf(range) > low) {
            static_cast<void>(slot.compare_exchange_strong(range, 0, std::memory_order_seq_cst));
        }
    }
    // A commit taken before the slot was emptied may still run; it is waited for (some tens of
    // microseconds at most), whatever range it covers.
    while (committing.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::yield();
    }
#endif
}

} // namespace Memory
