// The workloads, written once over a table of calls (the shipped library's exports or the reference
// handles') and run by one timing frame: set up untimed, warm up, time a fixed number of steps (on
// each thread of a threaded row, all released together), tear down untimed. Every step touches
// the bytes it gets as a caller would, and folds sizes and bytes read back into a checksum that
// must come out the same for every implementation.
#include "Workloads.h"

#include "Cpus.h"
#include "Random.h"
#include "ReferenceMemory.h"

#include <Memory.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace Peer {

namespace {

// 4 KiB handles that fill one zone of the library: (261,120 - 40) / (4096 + 16) = 63.
constexpr uint32_t kBaseHandleSize = 4096;
constexpr uint32_t kBaseHandlesPerZone = 63;

uint64_t Mix(uint64_t sum, uint64_t value) { return (sum ^ value) * 0x100000001B3ull; }

char TagOf(uint32_t size) { return static_cast<char>(size * 131u + 7u); }

uint8_t ByteAt(const char* data, uint32_t offset) { return static_cast<uint8_t>(data[offset]); }

// Record-shaped zeros: a value no creation gave, whose signature field holds nothing.
Reference::Record gForeignRecords[4]{};

Handle ForeignValue() { return &gForeignRecords[0].block; }

bool ForeignValueUntouched()
{
    static const Reference::Record zeros[4]{};
    return std::memcmp(gForeignRecords, zeros, sizeof zeros) == 0;
}

struct LibraryCalls {
    static Handle NewHandle(uint32_t size) { return ::MxNewHandle(size); }
    static void DisposeHandle(Handle h) { ::MxDisposeHandle(h); }
    static uint32_t GetHandleSize(Handle h) { return ::MxGetHandleSize(h); }
    static void HLock(Handle h) { ::MxHLock(h); }
    static void HUnlock(Handle h) { ::MxHUnlock(h); }
    static int16_t SetHandleSize(Handle h, uint32_t size) { return ::MxSetHandleSize(h, size); }
    static void InsertItem(int32_t index, Handle h, int16_t itemSize, const void* item)
    {
        ::InsertHandItem(index, h, itemSize, item);
    }
    static void* NewPtr(uint32_t size) { return ::MxNewPtr(size); }
    static void DisposePtr(void* p) { ::MxDisposePtr(p); }
    static uint32_t GetPtrSize(const void* p) { return ::MxGetPtrSize(p); }
    // A handle disposed of: its record waits in the library's pool, signature intact.
    static Handle DisposedHandle()
    {
        Handle h = ::MxNewHandle(100);
        ::MxDisposeHandle(h);
        return h;
    }
};

struct ReferenceCalls {
    static Handle NewHandle(uint32_t size) { return Reference::MxNewHandle(size); }
    static void DisposeHandle(Handle h) { Reference::MxDisposeHandle(h); }
    static uint32_t GetHandleSize(Handle h) { return Reference::MxGetHandleSize(h); }
    static void HLock(Handle h) { Reference::MxHLock(h); }
    static void HUnlock(Handle h) { Reference::MxHUnlock(h); }
    static int16_t SetHandleSize(Handle h, uint32_t size) { return Reference::MxSetHandleSize(h, size); }
    static void InsertItem(int32_t index, Handle h, int16_t itemSize, const void* item)
    {
        Reference::InsertHandItem(index, h, itemSize, item);
    }
    static void* NewPtr(uint32_t size) { return Reference::MxNewPtr(size); }
    static void DisposePtr(void* p) { Reference::MxDisposePtr(p); }
    static uint32_t GetPtrSize(const void* p) { return Reference::MxGetPtrSize(p); }
    // A reference record goes back to the allocator when disposed of; what it held just before
    // is a record without its signature, which is what the reference is given here.
    static Handle DisposedHandle() { return ForeignValue(); }
};

// --- Workers: Setup, then Step per timed operation, then Teardown; all on one thread ------------

// Handles of sizes drawn from the row's range, `live` held; live 0 is the lone handle made and
// disposed of at every step.
template <class Api>
class HandleChurn {
public:
    HandleChurn(const Workload& workload, uint64_t seed)
        : random_(seed), sizes_(workload.minSize, workload.maxSize), live_(workload.live, nullptr)
    {
    }

    bool Setup()
    {
        for (Handle& slot : live_) {
            slot = Create();
            if (slot == nullptr) {
                return false;
            }
        }
        return true;
    }

    bool Step()
    {
        if (live_.empty()) {
            Handle h = Create();
            if (h == nullptr) {
                return false;
            }
            Retire(h);
            return true;
        }
        Handle& slot = live_[random_.Below(static_cast<uint32_t>(live_.size()))];
        Retire(slot);
        slot = Create();
        return slot != nullptr;
    }

    bool Teardown()
    {
        for (Handle& slot : live_) {
            if (slot != nullptr) {
                Retire(slot);
                slot = nullptr;
            }
        }
        return true;
    }

    uint64_t Checksum() const { return checksum_; }

private:
    Handle Create()
    {
        const uint32_t size = sizes_.Draw(random_);
        Handle h = Api::NewHandle(size);
        if (h == nullptr) {
            return nullptr;
        }
        char* data = *h;
        if (size <= Reference::kZeroFilledLimit) {
            checksum_ = Mix(checksum_, ByteAt(data, size / 2)); // zero-filled by both
        }
        data[0] = TagOf(size);
        data[size - 1] = TagOf(size);
        return h;
    }

    void Retire(Handle h)
    {
        const uint32_t size = Api::GetHandleSize(h);
        const char* data = *h;
        checksum_ = Mix(Mix(Mix(checksum_, size), ByteAt(data, 0)), ByteAt(data, size - 1));
        Api::DisposeHandle(h);
    }

    Random random_;
    LogUniformSizes sizes_;
    std::vector<Handle> live_;
    uint64_t checksum_ = 0;
};

// One handle grown from empty to maxSize bytes by 4-byte appends, then disposed of and begun again.
template <class Api>
class ItemGrowth {
public:
    explicit ItemGrowth(const Workload& workload) : items_(workload.maxSize / kItemSize) {}

    bool Setup()
    {
        h_ = Api::NewHandle(0);
        count_ = 0;
        return h_ != nullptr;
    }

    bool Step()
    {
        const uint32_t item = count_ * 2654435761u;
        Api::InsertItem(-1, h_, static_cast<int16_t>(kItemSize), &item);
        ++count_;
        if (count_ < items_) {
            return true;
        }
        return Finish() && Setup();
    }

    bool Teardown() { return Finish(); }

    uint64_t Checksum() const { return checksum_; }

private:
    static constexpr uint32_t kItemSize = 4;

    // Checks the size and samples the items, then disposes of the handle.
    bool Finish()
    {
        const uint32_t size = Api::GetHandleSize(h_);
        checksum_ = Mix(checksum_, size);
        bool intact = size == count_ * kItemSize;
        for (uint32_t k = 0; intact && k < count_; k += 4093) {
            uint32_t item = 0;
            std::memcpy(&item, *h_ + k * kItemSize, sizeof item);
            intact = item == k * 2654435761u;
            checksum_ = Mix(checksum_, item);
        }
        Api::DisposeHandle(h_);
        h_ = nullptr;
        return intact;
    }

    uint32_t items_;
    Handle h_ = nullptr;
    uint32_t count_ = 0;
    uint64_t checksum_ = 0;
};

// One handle grown from minSize to maxSize bytes by MxSetHandleSize steps of minSize, writing the
// last byte of each step, then checked, disposed of and begun again.
template <class Api>
class StepGrowth {
public:
    explicit StepGrowth(const Workload& workload) : step_(workload.minSize), limit_(workload.maxSize) {}

    bool Setup()
    {
        size_ = step_;
        h_ = Api::NewHandle(size_);
        if (h_ == nullptr) {
            return false;
        }
        (*h_)[size_ - 1] = TagOf(size_);
        return true;
    }

    bool Step()
    {
        size_ += step_;
        if (Api::SetHandleSize(h_, size_) != 0) {
            return false;
        }
        (*h_)[size_ - 1] = TagOf(size_);
        if (size_ < limit_) {
            return true;
        }
        return Finish() && Setup();
    }

    bool Teardown() { return Finish(); }

    uint64_t Checksum() const { return checksum_; }

private:
    bool Finish()
    {
        bool intact = Api::GetHandleSize(h_) == size_;
        for (uint32_t end = step_; intact && end <= size_; end += step_) {
            intact = (*h_)[end - 1] == TagOf(end);
        }
        checksum_ = Mix(checksum_, size_ + (intact ? 1u : 0u));
        Api::DisposeHandle(h_);
        h_ = nullptr;
        return intact;
    }

    uint32_t step_;
    uint32_t limit_;
    uint32_t size_ = 0;
    Handle h_ = nullptr;
    uint64_t checksum_ = 0;
};

// `live` handles resized in turn, at random, to uniform sizes in [minSize, maxSize]; the first
// byte, written after each resize, must survive the next one.
template <class Api>
class LiveResizing {
public:
    explicit LiveResizing(const Workload& workload)
        : random_(kSeed), minSize_(workload.minSize), span_(workload.maxSize - workload.minSize + 1),
          live_(workload.live, nullptr)
    {
    }

    bool Setup()
    {
        for (Handle& slot : live_) {
            const uint32_t size = DrawSize();
            slot = Api::NewHandle(size);
            if (slot == nullptr) {
                return false;
            }
            Write(slot, size);
        }
        return true;
    }

    bool Step()
    {
        Handle h = live_[random_.Below(static_cast<uint32_t>(live_.size()))];
        checksum_ = Mix(Mix(checksum_, Api::GetHandleSize(h)), ByteAt(*h, 0));
        const uint32_t size = DrawSize();
        if (Api::SetHandleSize(h, size) != 0) {
            return false;
        }
        Write(h, size);
        return true;
    }

    bool Teardown()
    {
        for (Handle& slot : live_) {
            if (slot != nullptr) {
                Api::DisposeHandle(slot);
                slot = nullptr;
            }
        }
        return true;
    }

    uint64_t Checksum() const { return checksum_; }

private:
    uint32_t DrawSize() { return minSize_ + random_.Below(span_); }

    static void Write(Handle h, uint32_t size)
    {
        (*h)[0] = TagOf(size);
        (*h)[size - 1] = TagOf(size);
    }

    Random random_;
    uint32_t minSize_;
    uint32_t span_;
    std::vector<Handle> live_;
    uint64_t checksum_ = 0;
};

// Pointer blocks of sizes drawn from the row's range, `live` held.
template <class Api>
class PointerChurn {
public:
    explicit PointerChurn(const Workload& workload)
        : random_(kSeed), sizes_(workload.minSize, workload.maxSize), live_(workload.live, nullptr)
    {
    }

    bool Setup()
    {
        for (char*& slot : live_) {
            slot = Create();
            if (slot == nullptr) {
                return false;
            }
        }
        return true;
    }

    bool Step()
    {
        char*& slot = live_[random_.Below(static_cast<uint32_t>(live_.size()))];
        Retire(slot);
        slot = Create();
        return slot != nullptr;
    }

    bool Teardown()
    {
        for (char*& slot : live_) {
            if (slot != nullptr) {
                Retire(slot);
                slot = nullptr;
            }
        }
        return true;
    }

    uint64_t Checksum() const { return checksum_; }

private:
    char* Create()
    {
        const uint32_t size = sizes_.Draw(random_);
        auto* p = static_cast<char*>(Api::NewPtr(size));
        if (p != nullptr) {
            p[0] = TagOf(size);
            p[size - 1] = TagOf(size);
        }
        return p;
    }

    void Retire(char* p)
    {
        const uint32_t size = Api::GetPtrSize(p);
        checksum_ = Mix(Mix(Mix(checksum_, size), ByteAt(p, 0)), ByteAt(p, size - 1));
        Api::DisposePtr(p);
    }

    Random random_;
    LogUniformSizes sizes_;
    std::vector<char*> live_;
    uint64_t checksum_ = 0;
};

// One call, repeated, with a value that is not a live handle. The call must leave the value alone;
// a size query of it folds its answer into the checksum.
template <class Api>
class BadValueCalls {
public:
    explicit BadValueCalls(const Workload& workload) : call_(workload.badCall) {}

    bool Setup()
    {
        const bool foreign = call_ == BadCall::DisposeForeign || call_ == BadCall::SizeOfForeign;
        value_ = foreign ? ForeignValue() : Api::DisposedHandle();
        return value_ != nullptr;
    }

    bool Step()
    {
        switch (call_) {
        case BadCall::DisposeForeign:
        case BadCall::DisposeDisposed:
            Api::DisposeHandle(value_);
            break;
        case BadCall::SizeOfForeign:
        case BadCall::SizeOfDisposed:
            checksum_ += Api::GetHandleSize(value_);
            break;
        }
        return true;
    }

    bool Teardown()
    {
        const bool untouched = ForeignValueUntouched();
        checksum_ = Mix(checksum_, untouched ? 1u : 0u);
        return untouched;
    }

    uint64_t Checksum() const { return checksum_; }

private:
    BadCall call_;
    Handle value_ = nullptr;
    uint64_t checksum_ = 0;
};

// --- The timing frame -------------------------------------------------------------------------

uint64_t WarmupSteps(uint64_t steps) { return std::min<uint64_t>(steps / 20, 2000); }

using Clock = std::chrono::steady_clock;

double SecondsBetween(Clock::time_point start, Clock::time_point end)
{
    return std::chrono::duration<double>(end - start).count();
}

Measurement Failed(const std::string& why)
{
    Measurement m;
    m.error = why;
    return m;
}

template <class Worker>
Measurement RunOnThisThread(Worker& worker, uint64_t steps)
{
    if (!worker.Setup()) {
        return Failed("setup failed");
    }
    for (uint64_t i = 0, warm = WarmupSteps(steps); i < warm; ++i) {
        if (!worker.Step()) {
            return Failed("warm-up step failed");
        }
    }
    const Clock::time_point start = Clock::now();
    for (uint64_t i = 0; i < steps; ++i) {
        if (!worker.Step()) {
            return Failed("step failed");
        }
    }
    const Clock::time_point end = Clock::now();
    if (!worker.Teardown()) {
        return Failed("teardown check failed");
    }
    Measurement m;
    m.ok = true;
    m.ops = steps;
    m.seconds = SecondsBetween(start, end);
    m.checksum = worker.Checksum();
    return m;
}

// Each worker on a thread of its own, pinned in turn to the allowed CPUs. All set up and warm up,
// then start together; the time runs from the start until the last of them has finished its steps,
// and teardown begins only after that.
template <class Worker>
Measurement RunOnThreads(std::vector<Worker>& workers, uint64_t stepsEach)
{
    const std::vector<int> cpus = AllowedCpus();
    const auto count = static_cast<uint32_t>(workers.size());
    std::atomic<uint32_t> ready{0};
    std::atomic<uint32_t> finished{0};
    std::atomic<bool> go{false};
    std::atomic<bool> tearDown{false};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < count; ++t) {
        threads.emplace_back([&, t] {
            if (!cpus.empty()) {
                PinThisThread(cpus[t % cpus.size()]);
            }
            Worker& worker = workers[t];
            bool ok = worker.Setup();
            for (uint64_t i = 0, warm = WarmupSteps(stepsEach); ok && i < warm; ++i) {
                ok = worker.Step();
            }
            ready.fetch_add(1);
            ready.notify_one();
            go.wait(false, std::memory_order_acquire);
            for (uint64_t i = 0; ok && i < stepsEach; ++i) {
                ok = worker.Step();
            }
            finished.fetch_add(1);
            finished.notify_one();
            // Asleep, not polling: a thread that is done must not take CPU time from those still
            // running on the same CPU.
            tearDown.wait(false, std::memory_order_acquire);
            ok = ok && worker.Teardown();
            if (!ok) {
                failed.store(true);
            }
        });
    }
    // The waits sleep in the kernel: this thread shares a CPU with a worker and must not take time
    // from it while the workers run.
    for (uint32_t seen = ready.load(); seen < count; seen = ready.load()) {
        ready.wait(seen);
    }
    const Clock::time_point start = Clock::now();
    go.store(true, std::memory_order_release);
    go.notify_all();
    for (uint32_t seen = finished.load(); seen < count; seen = finished.load()) {
        finished.wait(seen);
    }
    const Clock::time_point end = Clock::now();
    tearDown.store(true, std::memory_order_release);
    tearDown.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (failed.load()) {
        return Failed("a thread's step or check failed");
    }
    Measurement m;
    m.ok = true;
    m.ops = stepsEach * count;
    m.seconds = SecondsBetween(start, end);
    for (const Worker& worker : workers) {
        m.checksum += worker.Checksum(); // order-free: threads finish in any order
    }
    return m;
}

// 4 KiB handles, `zones` library zones' worth, created before the workload and held under it.
template <class Api>
class BaseHandles {
public:
    bool Create(uint32_t zones)
    {
        handles_.reserve(size_t{zones} * kBaseHandlesPerZone);
        for (uint32_t i = 0; i < zones * kBaseHandlesPerZone; ++i) {
            Handle h = Api::NewHandle(kBaseHandleSize);
            if (h == nullptr) {
                return false;
            }
            (*h)[0] = 1; // both pages of the block become resident, as a caller's data would
            (*h)[kBaseHandleSize - 1] = 1;
            handles_.push_back(h);
        }
        return true;
    }

    ~BaseHandles()
    {
        for (Handle h : handles_) {
            Api::DisposeHandle(h);
        }
    }

private:
    std::vector<Handle> handles_;
};

// `live` handles of sizes in [minSize, maxSize]; each step locks one, asks its size and unlocks
// it, the calls a caller makes around its use of a handle's bytes.
template <class Api>
class LiveQueries {
public:
    explicit LiveQueries(const Workload& workload)
        : random_(kSeed), sizes_(workload.minSize, workload.maxSize), live_(workload.live, nullptr)
    {
    }

    bool Setup()
    {
        for (Handle& slot : live_) {
            slot = Api::NewHandle(sizes_.Draw(random_));
            if (slot == nullptr) {
                return false;
            }
        }
        return true;
    }

    bool Step()
    {
        Handle h = live_[random_.Below(static_cast<uint32_t>(live_.size()))];
        Api::HLock(h);
        const uint32_t size = Api::GetHandleSize(h);
        Api::HUnlock(h);
        checksum_ = Mix(checksum_, size);
        return size != 0;
    }

    bool Teardown()
    {
        for (Handle& slot : live_) {
            if (slot != nullptr) {
                Api::DisposeHandle(slot);
                slot = nullptr;
            }
        }
        return true;
    }

    uint64_t Checksum() const { return checksum_; }

private:
    Random random_;
    LogUniformSizes sizes_;
    std::vector<Handle> live_;
    uint64_t checksum_ = 0;
};

template <class Api>
Measurement Run(const Workload& workload, uint64_t ops)
{
    BaseHandles<Api> base;
    if (!base.Create(workload.zones)) {
        return Failed("the 4 KiB handles under the workload could not be created");
    }
    switch (workload.kind) {
    case Kind::Churn:
        if (workload.threads > 1) {
            std::vector<HandleChurn<Api>> workers;
            workers.reserve(workload.threads);
            for (uint32_t t = 0; t < workload.threads; ++t) {
                workers.emplace_back(workload, kSeed + t);
            }
            return RunOnThreads(workers, std::max<uint64_t>(ops / workload.threads, 1));
        } else {
            HandleChurn<Api> worker(workload, kSeed);
            return RunOnThisThread(worker, ops);
        }
    case Kind::GrowByItems: {
        ItemGrowth<Api> worker(workload);
        return RunOnThisThread(worker, ops);
    }
    case Kind::GrowBySteps: {
        StepGrowth<Api> worker(workload);
        return RunOnThisThread(worker, ops);
    }
    case Kind::ResizeLive: {
        LiveResizing<Api> worker(workload);
        return RunOnThisThread(worker, ops);
    }
    case Kind::PointerChurn: {
        PointerChurn<Api> worker(workload);
        return RunOnThisThread(worker, ops);
    }
    case Kind::BadValue: {
        BadValueCalls<Api> worker(workload);
        return RunOnThisThread(worker, ops);
    }
    case Kind::QueryLive: {
        LiveQueries<Api> worker(workload);
        return RunOnThisThread(worker, ops);
    }
    }
    return Failed("unknown workload kind");
}

constexpr uint32_t KiB = 1024;
constexpr uint32_t MiB = 1024 * 1024;

// The rows, in the order of the table. Sizes log-uniform unless the kind says otherwise.
// clang-format off
const std::vector<Workload> kWorkloads = {
    // name, what, kind, live, zones, threads, minSize, maxSize, ops
    {"churn-10k", "dispose + create, 10,000 live handles of 16..8192 B", Kind::Churn, 10000, 0, 1,
     16, 8192, 100000, {}},
    {"lone-100", "create + dispose one 100-byte handle, nothing else live", Kind::Churn, 0, 0, 1,
     100, 100, 1000000, {}},
    {"churn-zones-1000", "churn-10k on top of 1,000 zones of 4 KiB handles (258 MB)", Kind::Churn,
     10000, 1000, 1, 16, 8192, 100000, {}},
    {"grow-items-1M", "grow one handle to 1 MiB by 4-byte InsertHandItem(-1) appends",
     Kind::GrowByItems, 0, 0, 1, 4, MiB, 1048576, {}},
    {"grow-steps-1M", "grow one handle to 1 MiB by 1 KiB MxSetHandleSize steps", Kind::GrowBySteps,
     0, 0, 1, KiB, MiB, 262144, {}},
    {"resize-1000", "MxSetHandleSize of 1,000 live handles to uniform 1..20000 B", Kind::ResizeLive,
     1000, 0, 1, 1, 20000, 400000, {}},
    {"ptr-churn-10k", "MxDisposePtr + MxNewPtr, 10,000 live blocks of 16..1024 B",
     Kind::PointerChurn, 10000, 0, 1, 16, 1024, 2000000, {}},
    {"churn-4t", "churn-10k on each of 4 threads, wall time over all operations", Kind::Churn,
     10000, 0, 4, 16, 8192, 20000, {}},
    {"churn-8t", "churn-10k on each of 8 threads, wall time over all operations", Kind::Churn,
     10000, 0, 8, 16, 8192, 20000, {}},
    {"large-16", "dispose + create, 16 live handles of 64 KiB..4 MiB", Kind::Churn, 16, 0, 1,
     64 * KiB, 4 * MiB, 40000, {}},
    // Cost flatness: the churn at other live counts and on other numbers of zones.
    {"sweep-live-1k", "churn of 1,000 live handles of 16..8192 B", Kind::Churn, 1000, 0, 1, 16,
     8192, 50000, {}},
    {"sweep-live-100k", "churn of 100,000 live handles of 16..8192 B", Kind::Churn, 100000, 0, 1,
     16, 8192, 50000, {}},
    {"sweep-zones-1", "churn-10k on top of 1 zone of 4 KiB handles", Kind::Churn, 10000, 1, 1, 16,
     8192, 50000, {}},
    {"sweep-zones-10", "churn-10k on top of 10 zones of 4 KiB handles", Kind::Churn, 10000, 10, 1,
     16, 8192, 50000, {}},
    {"sweep-zones-100", "churn-10k on top of 100 zones of 4 KiB handles", Kind::Churn, 10000, 100,
     1, 16, 8192, 50000, {}},
    // Threads: 8,000 live handles each, so that 16 threads stay within the record pool's limit.
    // Threaded rows take 20,000 operations in all: enough for the lock, short where it convoys.
    {"sweep-threads-1", "churn of 8,000 live handles on 1 thread", Kind::Churn, 8000, 0, 1, 16,
     8192, 20000, {}},
    {"sweep-threads-2", "churn of 8,000 live handles on each of 2 threads", Kind::Churn, 8000, 0,
     2, 16, 8192, 20000, {}},
    {"sweep-threads-4", "churn of 8,000 live handles on each of 4 threads", Kind::Churn, 8000, 0,
     4, 16, 8192, 20000, {}},
    {"sweep-threads-8", "churn of 8,000 live handles on each of 8 threads", Kind::Churn, 8000, 0,
     8, 16, 8192, 20000, {}},
    {"sweep-threads-16", "churn of 8,000 live handles on each of 16 threads", Kind::Churn, 8000, 0,
     16, 16, 8192, 20000, {}},
    // Values that are not live handles.
    {"bad-dispose-foreign", "MxDisposeHandle of a record-shaped value no creation gave",
     Kind::BadValue, 0, 0, 1, 0, 0, 200000, BadCall::DisposeForeign},
    {"bad-dispose-disposed", "MxDisposeHandle of a handle already disposed of", Kind::BadValue, 0,
     0, 1, 0, 0, 200000, BadCall::DisposeDisposed},
    {"bad-size-foreign", "MxGetHandleSize of a record-shaped value no creation gave",
     Kind::BadValue, 0, 0, 1, 0, 0, 2000000, BadCall::SizeOfForeign},
    {"bad-size-disposed", "MxGetHandleSize of a handle already disposed of", Kind::BadValue, 0, 0,
     1, 0, 0, 2000000, BadCall::SizeOfDisposed},
    // The live check on the calls a caller makes around every use of a handle's bytes.
    {"query-live-1000", "MxHLock + MxGetHandleSize + MxHUnlock of 1,000 live handles",
     Kind::QueryLive, 1000, 0, 1, 16, 8192, 2000000, {}},
};
// clang-format on

} // namespace

const std::vector<Workload>& AllWorkloads() { return kWorkloads; }

const Workload* FindWorkload(const std::string& name)
{
    for (const Workload& workload : kWorkloads) {
        if (name == workload.name) {
            return &workload;
        }
    }
    return nullptr;
}

Measurement RunWorkload(const Workload& workload, bool library, double scale)
{
    const double scaled = std::round(static_cast<double>(workload.ops) * scale);
    const uint64_t ops = scaled < 1.0 ? 1 : static_cast<uint64_t>(scaled);
    return library ? Run<LibraryCalls>(workload, ops) : Run<ReferenceCalls>(workload, ops);
}

} // namespace Peer
