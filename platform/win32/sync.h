// Critical sections, semaphores, events, threads and the interlocked
// operations, in Win32's form.
//
// A CRITICAL_SECTION is re-entrant for the thread that holds it. While an
// access-violation guard is armed on the calling thread (guard.h), each
// EnterCriticalSection is recorded with the guard so that a caught fault leaves
// the section again; LeaveCriticalSection removes the record.
#ifndef PLATFORM_WIN32_SYNC_H_
#define PLATFORM_WIN32_SYNC_H_

#include "platform/win32/hresult.h"
#include "platform/win32/types.h"

#ifndef _WIN32
#include <pthread.h>

typedef struct _CRITICAL_SECTION {
  pthread_mutex_t mutex;
  unsigned long owner;  // id of the holding thread, 0 when free
  LONG recursion;       // how many times the owner entered it
  DWORD magic;          // set by InitializeCriticalSection
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;

typedef DWORD(WINAPI *LPTHREAD_START_ROUTINE)(LPVOID parameter);

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF
#define CREATE_SUSPENDED 0x00000004
#define STILL_ACTIVE 259

VT_BEGIN_C
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs);

// Semaphores, events and threads are HANDLEs closed with CloseHandle.
// Security attributes are not supported and must be null; names must be null.
HANDLE WINAPI CreateSemaphoreA(void *security, LONG initial, LONG maximum, LPCSTR name);
BOOL WINAPI ReleaseSemaphore(HANDLE semaphore, LONG count, LPLONG previous);
HANDLE WINAPI CreateEventA(void *security, BOOL manual_reset, BOOL initial_state, LPCSTR name);
BOOL WINAPI SetEvent(HANDLE event);
BOOL WINAPI ResetEvent(HANDLE event);
HANDLE WINAPI CreateThread(void *security, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD flags, LPDWORD thread_id);
DWORD WINAPI ResumeThread(HANDLE thread);
BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exit_code);
// Best effort: a process that may not raise its threads' priority still gets
// TRUE from THREAD_PRIORITY_ABOVE_NORMAL; the scheduling priority is then
// unchanged. GetThreadPriority answers the level last set for that thread
// (through its handle or, on the thread itself, through GetCurrentThread), for
// threads of CreateThread and others alike; NORMAL until one is set.
BOOL WINAPI SetThreadPriority(HANDLE thread, int priority);
int WINAPI GetThreadPriority(HANDLE thread);
HANDLE WINAPI GetCurrentThread(void);
DWORD WINAPI GetCurrentThreadId(void);
// The pseudo handle of the calling process; only GetProcessAffinityMask takes it.
HANDLE WINAPI GetCurrentProcess(void);
// Bit i of *process_mask is set when the process may run on processor i (the
// calling thread's affinity, from sched_getaffinity; processors from 64 on are
// not shown), bit i of *system_mask when processor i exists. FALSE for another
// handle or a null mask.
BOOL WINAPI GetProcessAffinityMask(HANDLE process, DWORD_PTR *process_mask, DWORD_PTR *system_mask);
// Waits for a semaphore (takes one count), an event (auto-reset events are
// reset) or a thread (its end). Returns WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Waits for any (wait_all FALSE) of up to 64 handles; returns WAIT_OBJECT_0 + index.
DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL wait_all,
                                    DWORD milliseconds);
BOOL WINAPI CloseHandle(HANDLE handle);
void WINAPI Sleep(DWORD milliseconds);
DWORD WINAPI GetTickCount(void);
// A monotonic counter of QueryPerformanceFrequency ticks per second.
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER *count);
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER *frequency);

// The C runtime's thread start (process.h): a thread handle for CloseHandle
// and WaitForSingleObject, or 0 when the thread cannot be started. Only flags
// 0 and CREATE_SUSPENDED; security must be null.
uintptr_t __cdecl _beginthreadex(void *security, unsigned stack_size,
                                 unsigned(__stdcall *start)(void *), void *arglist,
                                 unsigned initflag, unsigned *thread_id);

LONG WINAPI InterlockedIncrement(LONG volatile *value);
LONG WINAPI InterlockedDecrement(LONG volatile *value);
LONG WINAPI InterlockedExchange(LONG volatile *target, LONG value);
LONG WINAPI InterlockedExchangeAdd(LONG volatile *target, LONG value);
LONG WINAPI InterlockedCompareExchange(LONG volatile *target, LONG exchange, LONG comparand);
VT_END_C

#define CreateSemaphore CreateSemaphoreA
#define CreateEvent CreateEventA

#endif  // !_WIN32

VT_BEGIN_C
// How many processors the process may run on (the bits of
// GetProcessAffinityMask's process mask); 0 when that cannot be asked.
int VtAllowedProcessorCount(void);

// TRUE when the calling thread holds the critical section (for assertions and
// tests; on Windows this reads the section's owner field).
BOOL VtCriticalSectionHeld(LPCRITICAL_SECTION cs);
VT_END_C

#endif  // PLATFORM_WIN32_SYNC_H_
