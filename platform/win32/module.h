// Module handles and paths. A module handle is the address at which a shared
// object (or the executable, for the null handle) is loaded.
#ifndef PLATFORM_WIN32_MODULE_H_
#define PLATFORM_WIN32_MODULE_H_

#include "platform/win32/types.h"

#ifndef _WIN32
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

VT_BEGIN_C
// Writes the module's full, absolute path (null module: the executable) and
// returns its length in characters without the terminator. When the buffer is
// too small the path is truncated, terminated, and size is returned with
// ERROR_INSUFFICIENT_BUFFER as the last error; 0 on failure.
DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
// Nothing to switch off here; succeeds for any loaded module.
BOOL WINAPI DisableThreadLibraryCalls(HMODULE module);
VT_END_C
#endif

VT_BEGIN_C
// The handle of the module that contains the given address (null when the
// address belongs to no loaded module).
HMODULE VtModuleFromAddress(const void *address);
VT_END_C

#endif  // PLATFORM_WIN32_MODULE_H_
