// Binds the services that the library imports from the host's core runtime (halyardcore) and
// foundation (PlinthFoundation) libraries. Whatever supplies them is named here and nowhere else.
#ifndef MEMORY_SRC_IMPORTEDSERVICES_H
#define MEMORY_SRC_IMPORTEDSERVICES_H

#include <Plinth/IsValidAddress.h>
#include <halyard/threads/RecursiveMutex.h>
#include <halyard/utility/SmallBlockAllocator.h>

#endif
