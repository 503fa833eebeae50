// Critical sections, semaphores, events and threads on POSIX threads.
#include "platform/win32/sync.h"

#include <errno.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <new>

#include "platform/win32/guard.h"

namespace {

constexpr DWORD kCritSecMagic = 0x43534543;  // "CSEC"

unsigned long CurrentThreadKey() {
  // Thread ids are never 0, which marks a free section.
  return static_cast<unsigned long>(syscall(SYS_gettid));
}

// Cached per thread so that entering and leaving a section does not cost a system call each time.
thread_local unsigned long t_thread_key = 0;
unsigned long ThreadKey() {
  if (t_thread_key == 0) t_thread_key = CurrentThreadKey();
  return t_thread_key;
}

// Leaves a critical section on behalf of a guard that caught a fault.
unsigned long Owner(LPCRITICAL_SECTION cs) { return __atomic_load_n(&cs->owner, __ATOMIC_RELAXED); }
// The owner is also read by threads that do not hold the mutex, hence the atomic access. Relaxed
// order is enough: a reader only asks whether the owner is itself, and its own id is stored by no
// other thread.
void SetOwner(LPCRITICAL_SECTION cs, unsigned long owner) {
  __atomic_store_n(&cs->owner, owner, __ATOMIC_RELAXED);
}

// Leaves the section once; the caller holds it.
void LeaveOnce(LPCRITICAL_SECTION cs) {
  // The owner is cleared while the mutex is still held. After the unlock another thread may
  // already have stored its id, and a late 0 would erase it. Each entry locks the recursive mutex
  // once, so each leave unlocks it once.
  if (--cs->recursion == 0) SetOwner(cs, 0);
  pthread_mutex_unlock(&cs->mutex);
}

// Callback handed to VtGuardTrack. It undoes one entry per call, and does nothing when the calling
// thread no longer holds the section.
void ReleaseCriticalSectionForGuard(void *resource) {
  LPCRITICAL_SECTION cs = static_cast<LPCRITICAL_SECTION>(resource);
  if (Owner(cs) != ThreadKey() || cs->recursion <= 0) return;
  LeaveOnce(cs);
}

enum class Kind { kSemaphore, kEvent, kThread, kPseudoThread };

// The object behind a HANDLE. Threads keep a reference of their own until
// they end, so a handle may be closed while its thread runs.
struct Object {
  Kind kind;
  // The first reference belongs to the handle; CreateThread adds a second one for the running
  // thread.
  std::atomic<int> refs{1};
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond;
  // semaphore
  LONG count = 0;
  LONG maximum = 0;
  // event
  bool manual = false;
  bool signaled = false;
  // thread
  pthread_t thread{};
  bool finished = false;
  // Set under the mutex by the waiter that takes on pthread_join. Unref reads it to decide whether
  // the thread must be detached instead.
  bool joined = false;
  DWORD exit_code = STILL_ACTIVE;
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
  bool suspended = false;
  int priority = THREAD_PRIORITY_NORMAL;
  pid_t tid = 0;  // kernel id of the thread, published when it starts

  explicit Object(Kind k) : kind(k) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must be the clock that Deadline reads, since pthread_cond_timedwait compares the deadline
    // with the condition's own clock.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond, &attr);
    pthread_condattr_destroy(&attr);
  }
  ~Object() {
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
  }
};

// A new object of that kind; null with ERROR_NOT_ENOUGH_MEMORY when memory
// runs out.
Object *NewObject(Kind kind) {
  Object *o = new (std::nothrow) Object(kind);
  if (!o) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return o;
}

// Drops one reference and deletes the object with the last. A thread that nobody joined is
// detached first, so that the system frees its stack and bookkeeping when it ends.
void Unref(Object *o) {
  if (o->refs.fetch_sub(1) == 1) {
    if (o->kind == Kind::kThread && !o->joined) pthread_detach(o->thread);
    delete o;
  }
}

// The pseudo handle of GetCurrentThread.
Object *PseudoThread() {
  // One static object shared by all threads; "current" is resolved by the functions that receive
  // it. It is not reference counted, so CloseHandle leaves it alone.
  static Object pseudo(Kind::kPseudoThread);
  return &pseudo;
}

// Absolute time ms from now, with the nanoseconds kept below one second as the wait requires. At
// 10.7 s, 1500 ms first gives 11 s + 1200000000 ns, which is carried to 12 s + 200000000 ns.
timespec Deadline(DWORD ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// True when the object is signalled; consumes the signal where that applies.
// Called with o->mutex held.
bool TryAcquire(Object *o) {
  switch (o->kind) {
    case Kind::kSemaphore:
      if (o->count > 0) {
        --o->count;
        return true;
      }
      return false;
    case Kind::kEvent:
      if (o->signaled) {
        // An auto-reset event lets a single waiter through per signal; a manual one stays set
        // until ResetEvent.
        if (!o->manual) o->signaled = false;
        return true;
      }
      return false;
    case Kind::kThread:
      // The end of a thread is not consumed, so any number of waits on it succeed.
      return o->finished;
    case Kind::kPseudoThread:
      return false;
  }
  return false;
}

// Wait for one object with o->mutex held; returns false on timeout.
bool WaitLocked(Object *o, DWORD ms, const timespec &deadline) {
  // The signal is tested again after every wakeup: wakeups can be spurious, and a broadcast wakes
  // all waiters although the first one may take the only count. The deadline is absolute, so going
  // back to wait does not lengthen the timeout.
  while (!TryAcquire(o)) {
    if (ms == 0) return false;
    if (ms == INFINITE) {
      pthread_cond_wait(&o->cond, &o->mutex);
    } else if (pthread_cond_timedwait(&o->cond, &o->mutex, &deadline) == ETIMEDOUT) {
      // The signal may have come between the timeout and getting the mutex back, so it is tried
      // once more.
      return TryAcquire(o);
    }
  }
  return true;
}

// Maps a Win32 priority to a nice value, where lower means more urgent: THREAD_PRIORITY_HIGHEST
// (2) gives -4, THREAD_PRIORITY_LOWEST (-2) gives 4, and THREAD_PRIORITY_TIME_CRITICAL gives -15.
// On Linux the call affects just the thread with this kernel id.
void ApplyPriority(pid_t tid, int priority) {
  // Best effort: a raise needs privileges that the process may lack; the
  // result is deliberately not looked at.
  int nice_value = priority >= THREAD_PRIORITY_TIME_CRITICAL ? -15 : -priority * 2;
  // A refused setpriority sets errno, which callers should not see change.
  int saved = errno;
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_value);
  errno = saved;
}

// The thread object of the calling thread, when CreateThread made it (it holds
// a reference of its own until it ends), and the priority level of a thread
// that CreateThread did not make (the process's first thread, or one of another
// library), so that every thread answers its own level.
thread_local Object *t_self = nullptr;
thread_local int t_foreign_priority = THREAD_PRIORITY_NORMAL;

void *ThreadMain(void *arg) {
  Object *o = static_cast<Object *>(arg);
  t_self = o;
  pthread_mutex_lock(&o->mutex);
  o->tid = static_cast<pid_t>(ThreadKey());
  pthread_cond_broadcast(&o->cond);
  while (o->suspended) pthread_cond_wait(&o->cond, &o->mutex);
  int priority = o->priority;
  pthread_mutex_unlock(&o->mutex);
  if (priority != THREAD_PRIORITY_NORMAL) ApplyPriority(o->tid, priority);
  DWORD code = o->start(o->parameter);
  pthread_mutex_lock(&o->mutex);
  o->exit_code = code;
  o->finished = true;
  pthread_cond_broadcast(&o->cond);
  pthread_mutex_unlock(&o->mutex);
  t_self = nullptr;
  Unref(o);
  return nullptr;
}

thread_local DWORD t_last_error = 0;

// What _beginthreadex's thread runs, carried to CreateThread's start routine.
struct BeginThreadStart {
  unsigned(__stdcall *start)(void *);
  void *arglist;
};

DWORD WINAPI BeginThreadMain(LPVOID parameter) {
  BeginThreadStart s = *static_cast<BeginThreadStart *>(parameter);
  delete static_cast<BeginThreadStart *>(parameter);
  return s.start(s.arglist);
}

}  // namespace

extern "C" {

DWORD WINAPI GetLastError(void) { return t_last_error; }
void WINAPI SetLastError(DWORD error) { t_last_error = error; }

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Recursive, so the holding thread can enter again without blocking itself.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&cs->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  cs->owner = 0;
  cs->recursion = 0;
  cs->magic = kCritSecMagic;
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  // A section that was already deleted has magic 0, so a second delete does nothing.
  if (cs->magic != kCritSecMagic) return;
  pthread_mutex_destroy(&cs->mutex);
  cs->magic = 0;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutex_lock(&cs->mutex);
  // Owner and recursion are changed only with the mutex held, so the increment needs no atomic
  // operation.
  SetOwner(cs, ThreadKey());
  ++cs->recursion;
  // Each entry gets its own record, so a fault inside nested entries can undo them one by one.
  if (VtGuardArmed()) VtGuardTrack(ReleaseCriticalSectionForGuard, cs);
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  // Fails at once when another thread holds the section; the holder itself succeeds and goes one
  // level deeper.
  if (pthread_mutex_trylock(&cs->mutex) != 0) return FALSE;
  SetOwner(cs, ThreadKey());
  ++cs->recursion;
  if (VtGuardArmed()) VtGuardTrack(ReleaseCriticalSectionForGuard, cs);
  return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  if (Owner(cs) != ThreadKey() || cs->recursion <= 0) return;  // not held: ignore
  // The record goes before the lock does. If it stayed, a later fault could release an entry that
  // has already been left.
  if (VtGuardArmed()) VtGuardUntrackResource(ReleaseCriticalSectionForGuard, cs);
  LeaveOnce(cs);
}

HANDLE WINAPI CreateSemaphoreA(void *security, LONG initial, LONG maximum, LPCSTR name) {
  if (security || name || maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Object *o = NewObject(Kind::kSemaphore);
  if (!o) return nullptr;
  o->count = initial;
  o->maximum = maximum;
  return o;
}

BOOL WINAPI ReleaseSemaphore(HANDLE semaphore, LONG count, LPLONG previous) {
  Object *o = static_cast<Object *>(semaphore);
  if (!o || o->kind != Kind::kSemaphore || count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pthread_mutex_lock(&o->mutex);
  // Written as a subtraction because count + o->count could overflow a LONG. With maximum 5 and
  // count 3, releasing 2 succeeds; releasing 3 fails and leaves the count at 3.
  if (count > o->maximum - o->count) {
    pthread_mutex_unlock(&o->mutex);
    SetLastError(298 /* ERROR_TOO_MANY_POSTS */);
    return FALSE;
  }
  if (previous) *previous = o->count;
  o->count += count;
  // Several counts may have been added, so all waiters are woken and each tries to take one.
  pthread_cond_broadcast(&o->cond);
  pthread_mutex_unlock(&o->mutex);
  return TRUE;
}

HANDLE WINAPI CreateEventA(void *security, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
  if (security || name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Object *o = NewObject(Kind::kEvent);
  if (!o) return nullptr;
  o->manual = manual_reset != FALSE;
  o->signaled = initial_state != FALSE;
  return o;
}

BOOL WINAPI SetEvent(HANDLE event) {
  Object *o = static_cast<Object *>(event);
  if (!o || o->kind != Kind::kEvent) return FALSE;
  pthread_mutex_lock(&o->mutex);
  // A flag, not a counter: setting an auto-reset event twice before anyone waits still lets only
  // one wait through.
  o->signaled = true;
  pthread_cond_broadcast(&o->cond);
  pthread_mutex_unlock(&o->mutex);
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE event) {
  Object *o = static_cast<Object *>(event);
  if (!o || o->kind != Kind::kEvent) return FALSE;
  pthread_mutex_lock(&o->mutex);
  o->signaled = false;
  pthread_mutex_unlock(&o->mutex);
  return TRUE;
}

HANDLE WINAPI CreateThread(void *security, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD flags, LPDWORD thread_id) {
  if (security || !start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Object *o = NewObject(Kind::kThread);
  if (!o) return nullptr;
  o->start = start;
  o->parameter = parameter;
  o->suspended = (flags & CREATE_SUSPENDED) != 0;
  // Set before pthread_create, because the new thread may finish and drop its reference before
  // that call returns.
  o->refs = 2;  // the handle and the running thread
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A size of 0 keeps the system default. Smaller sizes are raised to PTHREAD_STACK_MIN, below
  // which pthread_attr_setstacksize refuses the value.
  if (stack_size)
    pthread_attr_setstacksize(&attr, stack_size < static_cast<SIZE_T>(PTHREAD_STACK_MIN) ? static_cast<SIZE_T>(PTHREAD_STACK_MIN) : stack_size);
  int rc = pthread_create(&o->thread, &attr, ThreadMain, o);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Deleted directly, since no thread exists to drop the second reference; Unref would only
    // lower the count to 1 and leave the object behind.
    delete o;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The kernel id is known only once the new thread runs, so a caller that asks for it waits for
  // ThreadMain to publish it.
  if (thread_id) {
    pthread_mutex_lock(&o->mutex);
    while (o->tid == 0) pthread_cond_wait(&o->cond, &o->mutex);
    *thread_id = static_cast<DWORD>(o->tid);
    pthread_mutex_unlock(&o->mutex);
  }
  return o;
}

// Resumes a thread made with CREATE_SUSPENDED (returns the previous count).
DWORD WINAPI ResumeThread(HANDLE thread) {
  Object *o = static_cast<Object *>(thread);
  if (!o || o->kind != Kind::kThread) return static_cast<DWORD>(-1);
  pthread_mutex_lock(&o->mutex);
  // Suspension is a flag, so the first call on a suspended thread returns 1 and further calls
  // return 0.
  DWORD previous = o->suspended ? 1 : 0;
  o->suspended = false;
  pthread_cond_broadcast(&o->cond);
  pthread_mutex_unlock(&o->mutex);
  return previous;
}

BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  Object *o = static_cast<Object *>(thread);
  if (!o || o->kind != Kind::kThread || !exit_code) return FALSE;
  pthread_mutex_lock(&o->mutex);
  *exit_code = o->exit_code;
  pthread_mutex_unlock(&o->mutex);
  return TRUE;
}

BOOL WINAPI SetThreadPriority(HANDLE thread, int priority) {
  Object *o = static_cast<Object *>(thread);
  if (!o) return FALSE;
  if (priority < THREAD_PRIORITY_LOWEST - 13 || priority > THREAD_PRIORITY_TIME_CRITICAL) return FALSE;
  if (o->kind == Kind::kPseudoThread) {
    if (!t_self) {
      t_foreign_priority = priority;
      ApplyPriority(static_cast<pid_t>(ThreadKey()), priority);
      return TRUE;
    }
    o = t_self;
  }
  if (o->kind != Kind::kThread) return FALSE;
  pthread_mutex_lock(&o->mutex);
  o->priority = priority;
  pid_t tid = o->finished ? 0 : o->tid;
  pthread_mutex_unlock(&o->mutex);
  // A thread that has not started yet takes the priority when it starts.
  if (tid != 0) ApplyPriority(tid, priority);
  return TRUE;
}

int WINAPI GetThreadPriority(HANDLE thread) {
  Object *o = static_cast<Object *>(thread);
  if (!o) return THREAD_PRIORITY_ERROR_RETURN;
  if (o->kind == Kind::kPseudoThread) {
    if (!t_self) return t_foreign_priority;
    o = t_self;
  }
  if (o->kind != Kind::kThread) return THREAD_PRIORITY_ERROR_RETURN;
  pthread_mutex_lock(&o->mutex);
  int p = o->priority;
  pthread_mutex_unlock(&o->mutex);
  return p;
}

HANDLE WINAPI GetCurrentThread(void) { return PseudoThread(); }

HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

BOOL WINAPI GetProcessAffinityMask(HANDLE process, DWORD_PTR *process_mask, DWORD_PTR *system_mask) {
  if (process != GetCurrentProcess() || !process_mask || !system_mask) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int bits = static_cast<int>(sizeof(DWORD_PTR) * CHAR_BIT);
  long configured = sysconf(_SC_NPROCESSORS_CONF);
  if (configured < 1) configured = 1;
  DWORD_PTR allowed = 0, present = 0;
  for (int i = 0; i < bits; ++i) {
    if (CPU_ISSET(i, &set)) allowed |= DWORD_PTR{1} << i;
    if (i < configured) present |= DWORD_PTR{1} << i;
  }
  *process_mask = allowed;
  *system_mask = present | allowed;
  return TRUE;
}

DWORD WINAPI GetCurrentThreadId(void) { return static_cast<DWORD>(ThreadKey()); }

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  Object *o = static_cast<Object *>(handle);
  if (!o || o->kind == Kind::kPseudoThread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  // Taken before the mutex is locked, so time spent getting the lock counts towards the timeout.
  // For INFINITE the value is not used.
  timespec deadline = Deadline(milliseconds == INFINITE ? 0 : milliseconds);
  pthread_mutex_lock(&o->mutex);
  bool ok = WaitLocked(o, milliseconds, deadline);
  // Joining a thread twice is undefined, so the first successful waiter claims the join under the
  // mutex. The join itself follows the unlock and lasts until ThreadMain has returned, without
  // holding up other users of the handle.
  bool join = ok && o->kind == Kind::kThread && !o->joined;
  if (join) o->joined = true;
  pthread_mutex_unlock(&o->mutex);
  if (join) pthread_join(o->thread, nullptr);
  return ok ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL wait_all,
                                    DWORD milliseconds) {
  if (count == 0 || count > 64 || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (wait_all) {
    for (DWORD i = 0; i < count; ++i) {
      DWORD r = WaitForSingleObject(handles[i], milliseconds);
      if (r != WAIT_OBJECT_0) return r;
    }
    return WAIT_OBJECT_0;
  }
  // Polls the objects; fine for the few handles and rare uses of this call.
  DWORD waited = 0;
  for (;;) {
    // Goes through the handles in order, so the lowest index wins when several are signalled. A
    // successful poll consumes the signal of that one object.
    for (DWORD i = 0; i < count; ++i)
      if (WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0) return WAIT_OBJECT_0 + i;
    // Tested after a full pass, so a timeout of 0 still polls each handle once.
    if (milliseconds != INFINITE && waited >= milliseconds) return WAIT_TIMEOUT;
    usleep(1000);
    ++waited;
  }
}

BOOL WINAPI CloseHandle(HANDLE handle) {
  Object *o = static_cast<Object *>(handle);
  if (!o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (o->kind == Kind::kPseudoThread) return TRUE;
  // Gives up the handle's reference only; a running thread keeps its object alive through its own.
  Unref(o);
  return TRUE;
}

void WINAPI Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep writes the time left back into ts, so a signal does not restart the full sleep.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

DWORD WINAPI GetTickCount(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The cast wraps to 0 after 2^32 ms, about 49.7 days. The unsigned difference of two readings
  // stays right across one wrap.
  return static_cast<DWORD>(ts.tv_sec * 1000ull + ts.tv_nsec / 1000000);
}

// Increment and decrement return the new value, while the exchange functions below return the old
// one.
LONG WINAPI InterlockedIncrement(LONG volatile *value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }
LONG WINAPI InterlockedDecrement(LONG volatile *value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }
LONG WINAPI InterlockedExchange(LONG volatile *target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
LONG WINAPI InterlockedExchangeAdd(LONG volatile *target, LONG value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
LONG WINAPI InterlockedCompareExchange(LONG volatile *target, LONG exchange, LONG comparand) {
  // On failure the builtin stores the current value in comparand; on success comparand already
  // equals the old value. Returning it therefore gives the old value in both cases, and the swap
  // took place if that equals what the caller passed.
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER *count) {
  if (!count) return FALSE;
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER *frequency) {
  if (!frequency) return FALSE;
  frequency->QuadPart = 1000000000LL;
  return TRUE;
}

uintptr_t __cdecl _beginthreadex(void *security, unsigned stack_size,
                                 unsigned(__stdcall *start)(void *), void *arglist,
                                 unsigned initflag, unsigned *thread_id) {
  if (!start || (initflag & ~static_cast<unsigned>(CREATE_SUSPENDED)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  BeginThreadStart *s = new (std::nothrow) BeginThreadStart{start, arglist};
  if (!s) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  DWORD id = 0;
  HANDLE thread = CreateThread(security, stack_size, BeginThreadMain, s, initflag, thread_id ? &id : nullptr);
  if (!thread) {
    delete s;
    return 0;
  }
  if (thread_id) *thread_id = id;
  return reinterpret_cast<uintptr_t>(thread);
}

BOOL VtCriticalSectionHeld(LPCRITICAL_SECTION cs) {
  return cs && Owner(cs) == ThreadKey();
}

BOOL WINAPI SetRect(LPRECT rect, int left, int top, int right, int bottom) {
  if (!rect) return FALSE;
  rect->left = left;
  rect->top = top;
  rect->right = right;
  rect->bottom = bottom;
  return TRUE;
}

BOOL WINAPI SetRectEmpty(LPRECT rect) { return SetRect(rect, 0, 0, 0, 0); }

BOOL WINAPI IsRectEmpty(const RECT *rect) {
  // Touching edges count as empty: left 5 and right 5 leave no width. A null rectangle is empty
  // too.
  return !rect || rect->right <= rect->left || rect->bottom <= rect->top;
}

}  // extern "C"
