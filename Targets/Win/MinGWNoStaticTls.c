/* Linked into Memory.dll by mingw-w64 builds only. The runtime's DLL start-up code runs a dynamic
 * TLS initialiser through this pointer when it is not null; defining it null here keeps the
 * runtime's TLS support, and with it the DLL's static TLS directory, out of the link. A DLL with a
 * static TLS directory is refused by DisableThreadLibraryCalls, and the library relies on that call
 * to keep thread attach and detach from running its code. Valid while the library has no
 * thread-local data of its own: if a link ever needs the runtime's TLS support again, it fails on
 * a second definition of this symbol. */
#include <windows.h>

const PIMAGE_TLS_CALLBACK __dyn_tls_init_callback = 0;
