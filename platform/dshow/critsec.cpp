// CCritSec over the platform's re-entrant critical section.
#include "platform/dshow/critsec.h"

#include "platform/win32/guard.h"

#ifdef _WIN32
namespace {
// Windows' EnterCriticalSection knows nothing of the guard, so the base
// classes' locks register themselves with it.
void ReleaseForGuard(void *resource) { LeaveCriticalSection(static_cast<CRITICAL_SECTION *>(resource)); }
}  // namespace
#endif

// Wraps a critical section that its owning thread may enter again, with one Unlock needed for each
// Lock. On Windows, while the guard is armed, both calls also keep its record of held sections
// current. The ownership checks need a non-zero recursion count as well as a matching thread id.
CCritSec::CCritSec() { InitializeCriticalSection(&m_CritSec); }

CCritSec::~CCritSec() { DeleteCriticalSection(&m_CritSec); }

void CCritSec::Lock() {
  EnterCriticalSection(&m_CritSec);
#ifdef _WIN32
  if (VtGuardArmed()) VtGuardTrack(ReleaseForGuard, &m_CritSec);
#endif
}

void CCritSec::Unlock() {
#ifdef _WIN32
  // Untracked before leaving, so that no entry for this hold remains once another thread can
  // enter.
  if (VtGuardArmed()) VtGuardUntrackResource(ReleaseForGuard, &m_CritSec);
#endif
  LeaveCriticalSection(&m_CritSec);
}

BOOL CCritSec::IsHeldByCurrentThread() {
#ifdef _WIN32
  return m_CritSec.RecursionCount > 0 &&
         static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(m_CritSec.OwningThread)) == GetCurrentThreadId();
#else
  return VtCriticalSectionHeld(&m_CritSec);
#endif
}

BOOL CritCheckIn(CCritSec *lock) { return lock && lock->IsHeldByCurrentThread(); }
BOOL CritCheckIn(const CCritSec *lock) { return CritCheckIn(const_cast<CCritSec *>(lock)); }
// A null lock counts as not held, so this gives TRUE for it.
BOOL CritCheckOut(CCritSec *lock) { return !CritCheckIn(lock); }

#ifdef _WIN32
extern "C" BOOL VtCriticalSectionHeld(LPCRITICAL_SECTION cs) {
  return cs && cs->RecursionCount > 0 &&
         static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(cs->OwningThread)) == GetCurrentThreadId();
}
#endif
