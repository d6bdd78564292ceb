// Under AddressSanitizer the library's own heaps report what a caller does wrong with a handle's
// bytes, as the C allocator would: an overflow past them, and a use after disposal.
#include "Memory.h"
#include "SanitizerBuild.h"

#include <gtest/gtest.h>

#if defined(MEMORY_TEST_ASAN)

namespace {

// Each case runs in a child process, which dies on the report.
TEST(HandleSanitizerDeathTest, WritingPastAHandlesBytesIsReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (uint32_t size : {100u, 8192u, 20000u}) {
        EXPECT_DEATH(
            {
                Handle h = MxNewHandle(size);
                Handle neighbour = MxNewHandle(size);
                volatile char* data = *h;
                data[size] = 1;
                MxDisposeHandle(neighbour);
            },
            "AddressSanitizer")
            << size << " bytes";
    }
}

TEST(HandleSanitizerDeathTest, ReadingADisposedHandlesBytesIsReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Handle keep = MxNewHandle(64); // keeps the zone, so only the block is released
            Handle h = MxNewHandle(64);
            volatile char* data = *h;
            MxDisposeHandle(h);
            (void)data[0];
            MxDisposeHandle(keep);
        },
        "AddressSanitizer");
}

TEST(HandleSanitizerDeathTest, ReadingBytesLeftBehindByAShrinkIsReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Handle h = MxNewHandle(100);
            MxSetHandleSize(h, 40); // moved: a HeapZone block never shrinks in place
            volatile char* data = *h;
            (void)data[40];
        },
        "AddressSanitizer");
}

} // namespace

#endif
