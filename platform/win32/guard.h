// The access-violation guard.
//
// VtGuardedCall runs a function with the guard armed on the calling thread. A
// memory access fault (SIGSEGV or SIGBUS; EXCEPTION_ACCESS_VIOLATION on
// Windows) raised by that thread while the guard is armed ends the function at
// once: the guard releases what the region had registered, newest first, and
// VtGuardedCall returns FALSE. A fault on any other thread, or on this thread
// while no guard is armed, takes its usual course (the process ends).
//
// The jump out of the faulting code skips C++ destructors, so everything the
// region acquires and must give back (locks, reference-counted objects, memory)
// is registered with VtGuardTrack and unregistered with VtGuardUntrack when it
// is given back normally. Critical sections do this themselves (sync.h).
//
// Guards nest: a fault goes to the innermost armed guard of the thread, and
// only the resources registered inside it are released. Every thread may arm
// its own guards (decoder worker threads included).
#ifndef PLATFORM_WIN32_GUARD_H_
#define PLATFORM_WIN32_GUARD_H_

#include "platform/win32/types.h"

// How many resources one guard level can track at a time.
#define VT_GUARD_MAX_TRACKED 64

VT_BEGIN_C
typedef void (*VtGuardBody)(void *context);
typedef void (*VtGuardRelease)(void *resource);

// Runs body(context) with a guard armed. TRUE: the body returned normally.
// FALSE: a fault was caught; *fault_code (when not null) receives
// EXCEPTION_ACCESS_VIOLATION (0xC0000005) and the tracked resources have been
// released.
BOOL VtGuardedCall(VtGuardBody body, void *context, DWORD *fault_code);

// TRUE while a guard is armed on the calling thread.
BOOL VtGuardArmed(void);

// Registers release(resource) with the innermost armed guard of the calling
// thread. Returns a cookie (> 0) for VtGuardUntrack, or 0 when no guard is
// armed or its table is full (then nothing is tracked).
int VtGuardTrack(VtGuardRelease release, void *resource);
// Unregisters a cookie of VtGuardTrack; 0 and unknown cookies are ignored.
void VtGuardUntrack(int cookie);
// Unregisters the newest entry of the innermost guard with this release
// function and resource (used where no cookie is kept, e.g. lock and unlock).
void VtGuardUntrackResource(VtGuardRelease release, void *resource);
VT_END_C

#ifdef __cplusplus
#include <type_traits>
#include <utility>
// Runs a callable under the guard; returns true when it finished normally.
template <class F>
bool VtGuarded(F &&f, DWORD *fault_code = nullptr) {
  auto body = [](void *p) { (*static_cast<typename std::remove_reference<F>::type *>(p))(); };
  return VtGuardedCall(body, const_cast<void *>(static_cast<const void *>(&f)), fault_code) != FALSE;
}
#endif

#endif  // PLATFORM_WIN32_GUARD_H_
