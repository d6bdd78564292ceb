/* The public header under a host's strictest warnings: this file includes it and calls one export,
 * and the build compiles it as C and as C++ with every warning Clang has (-Weverything), or GCC's
 * most demanding ones, as errors. */
#include <Memory.h>

int MemoryHeaderStrictness(void);

int MemoryHeaderStrictness(void)
{
    return InitMemoryMgr();
}
