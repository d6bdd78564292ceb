// Binds the host's check framework (halyardunittesting) for the library's self-check suite. Whatever
// supplies the registry, suite and case classes and the failure call is named here and nowhere else.
#ifndef MEMORY_SRC_CHECKFRAMEWORK_H
#define MEMORY_SRC_CHECKFRAMEWORK_H

#include <halyardunittesting/Test.h>
#include <halyardunittesting/TestFailure.h>
#include <halyardunittesting/TestRegistry.h>

#endif
