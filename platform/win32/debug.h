// Debug output. OutputDebugStringA hands each string to a process-wide debug
// sink: the installed hook when there is one (tests capture lines with it),
// and standard error when the environment variable VANTREL_DEBUG_OUTPUT is set
// to a non-empty value other than "0". Without either the text is dropped.
// Modules loaded into a host reach the host's sink (see VtProcessDebugSink).
#ifndef PLATFORM_WIN32_DEBUG_H_
#define PLATFORM_WIN32_DEBUG_H_

#include "platform/win32/types.h"

VT_BEGIN_C
#ifndef _WIN32
void WINAPI OutputDebugStringA(LPCSTR text);
#define OutputDebugString OutputDebugStringA
#endif

// Receives every string passed to OutputDebugStringA, as passed (the caller
// puts in its own line ends). Called on the thread that wrote the string,
// under the sink's lock, so hooks never run concurrently.
typedef void (*VtDebugOutputHook)(void *context, const char *text);

// Installs the hook (null removes it); returns the previous hook and context.
// On Windows the hook sees only text written through VtOutputDebugString.
VtDebugOutputHook VtSetDebugOutputHook(VtDebugOutputHook hook, void *context,
                                       void **previous_context);
// Writes to the sink on both platforms (on Windows also to OutputDebugStringA).
void VtOutputDebugString(const char *text);

// This copy's own sink. A module's copy hands its text to the executable's
// VtProcessDebugSink when the executable exports it (CMake ENABLE_EXPORTS),
// so that one hook sees the output of the host and of every module.
void VtProcessDebugSink(const char *text);
VT_END_C

#endif  // PLATFORM_WIN32_DEBUG_H_
