// CCritSec and CAutoLock: a re-entrant critical section and its scope guard.
#ifndef PLATFORM_DSHOW_CRITSEC_H_
#define PLATFORM_DSHOW_CRITSEC_H_

#include "platform/win32/win32.h"

class CCritSec {
 public:
  CCritSec();
  ~CCritSec();
  CCritSec(const CCritSec &) = delete;
  CCritSec &operator=(const CCritSec &) = delete;

  void Lock();
  void Unlock();
  // TRUE when the calling thread holds the section.
  BOOL IsHeldByCurrentThread();

 private:
  CRITICAL_SECTION m_CritSec;
};

// Holds the lock for the lifetime of the object.
class CAutoLock {
 public:
  explicit CAutoLock(CCritSec *lock) : m_pLock(lock) { m_pLock->Lock(); }
  ~CAutoLock() { m_pLock->Unlock(); }
  CAutoLock(const CAutoLock &) = delete;
  CAutoLock &operator=(const CAutoLock &) = delete;

 protected:
  CCritSec *m_pLock;
};

// TRUE when the calling thread holds the lock.
BOOL CritCheckIn(CCritSec *lock);
BOOL CritCheckIn(const CCritSec *lock);
BOOL CritCheckOut(CCritSec *lock);

#endif  // PLATFORM_DSHOW_CRITSEC_H_
