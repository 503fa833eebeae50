// The access-violation guard: a per-thread stack of armed guard frames, each
// with its jump target and the resources registered inside it.
#include "platform/win32/guard.h"

#include <setjmp.h>
#include <string.h>

#include "platform/win32/hresult.h"

#ifdef _WIN32
#ifndef __i386__
#error "the Windows guard resumes through the 32-bit x86 context (Eip, fs:[0])"
#endif
#include <intrin.h>
#include <windows.h>
#define VT_JMP_BUF jmp_buf
#define VT_SETJMP(b) __builtin_setjmp(b)
#define VT_LONGJMP(b) __builtin_longjmp(b, 1)
#else
#include <pthread.h>
#include <signal.h>
#define VT_JMP_BUF sigjmp_buf
#define VT_SETJMP(b) sigsetjmp(b, 1)
#define VT_LONGJMP(b) siglongjmp(b, 1)
#endif

namespace {

struct Tracked {
  VtGuardRelease release;
  void *resource;
  int cookie;
};

struct GuardFrame {
#ifdef _WIN32
  void *jump[5];  // __builtin_setjmp's buffer
  DWORD seh_head;  // the thread's SEH chain head when the guard was armed
#else
  VT_JMP_BUF jump;
#endif
  GuardFrame *outer;
  int count;
  Tracked entries[VT_GUARD_MAX_TRACKED];
};

// Releases a frame's resources, newest first. The frame is no longer armed.
void ReleaseTracked(GuardFrame *frame) {
  while (frame->count > 0) {
    Tracked t = frame->entries[--frame->count];
    if (t.release) t.release(t.resource);
  }
}

#ifdef _WIN32

// The armed frame and the next cookie live in TLS slots: the exception handler
// sees every exception of the process (OutputDebugStringA raises one per line),
// and a slot is read without the allocation that emulated thread_local does on
// a thread's first access.
DWORD g_top_slot = TLS_OUT_OF_INDEXES;
DWORD g_cookie_slot = TLS_OUT_OF_INDEXES;
PVOID g_handler = nullptr;
INIT_ONCE g_install_once = INIT_ONCE_STATIC_INIT;

GuardFrame *Top() {
  return g_top_slot == TLS_OUT_OF_INDEXES ? nullptr : static_cast<GuardFrame *>(TlsGetValue(g_top_slot));
}
void SetTop(GuardFrame *frame) {
  if (g_top_slot != TLS_OUT_OF_INDEXES) TlsSetValue(g_top_slot, frame);
}
int NextCookie() {
  int cookie = static_cast<int>(reinterpret_cast<INT_PTR>(TlsGetValue(g_cookie_slot))) + 1;
  if (cookie <= 0) cookie = 1;
  TlsSetValue(g_cookie_slot, reinterpret_cast<void *>(static_cast<INT_PTR>(cookie)));
  return cookie;
}

// Where a caught fault resumes: on the faulting thread, after the system's
// dispatcher has unwound its own frames, at the stack pointer of the fault.
__attribute__((noreturn, force_align_arg_pointer, noinline)) void ResumeAfterFault() {
  GuardFrame *frame = Top();
  __builtin_longjmp(frame->jump, 1);
}

LONG CALLBACK VectoredHandler(PEXCEPTION_POINTERS info) {
  if (info->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
  if (!Top()) return EXCEPTION_CONTINUE_SEARCH;
  info->ContextRecord->Eip = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(&ResumeAfterFault));
  return EXCEPTION_CONTINUE_EXECUTION;
}

BOOL CALLBACK InstallOnce(PINIT_ONCE, PVOID, PVOID *) {
  g_top_slot = TlsAlloc();
  g_cookie_slot = TlsAlloc();
  if (g_top_slot != TLS_OUT_OF_INDEXES && g_cookie_slot != TLS_OUT_OF_INDEXES)
    g_handler = AddVectoredExceptionHandler(1, VectoredHandler);
  return TRUE;
}

void InstallHandlers() { InitOnceExecuteOnce(&g_install_once, InstallOnce, nullptr, nullptr); }

// A module that is unloaded takes its handler with it, so that no handler
// points into unmapped code.
struct Uninstaller {
  ~Uninstaller() {
    if (g_handler) RemoveVectoredExceptionHandler(g_handler);
    g_handler = nullptr;
  }
} g_uninstaller;

#else

// Static TLS: the fault handler reads it without the lazy allocation that
// dynamic TLS of a loaded module may do (malloc inside a signal handler).
thread_local GuardFrame *t_top __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local int t_next_cookie __attribute__((tls_model("initial-exec"))) = 1;

GuardFrame *Top() { return t_top; }
void SetTop(GuardFrame *frame) { t_top = frame; }
int NextCookie() {
  int cookie = t_next_cookie++;
  if (t_next_cookie <= 0) t_next_cookie = 1;
  return cookie;
}

struct sigaction g_previous_segv;
struct sigaction g_previous_bus;
pthread_once_t g_install_once = PTHREAD_ONCE_INIT;
volatile sig_atomic_t g_installed = 0;

void FaultHandler(int sig, siginfo_t *info, void *ucontext) {
  GuardFrame *frame = Top();
  // Only faults that the kernel raised for this thread's own access count;
  // a signal sent with kill or raise is not an access violation.
  if (frame && info && info->si_code > 0) VT_LONGJMP(frame->jump);

  const struct sigaction &previous = sig == SIGSEGV ? g_previous_segv : g_previous_bus;
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
    previous.sa_sigaction(sig, info, ucontext);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  // The default action: a real fault repeats when the instruction runs again
  // and then ends the process; a sent signal is raised again.
  signal(sig, SIG_DFL);
  if (!info || info->si_code <= 0) raise(sig);
}

void InstallOnce() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = FaultHandler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &g_previous_segv);
  sigaction(SIGBUS, &action, &g_previous_bus);
  g_installed = 1;
}

void InstallHandlers() { pthread_once(&g_install_once, InstallOnce); }

// A module that is unloaded puts back the handlers it replaced, so that no
// handler points into unmapped code.
__attribute__((destructor)) void UninstallHandlers() {
  if (!g_installed) return;
  struct sigaction current;
  if (sigaction(SIGSEGV, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
      current.sa_sigaction == FaultHandler)
    sigaction(SIGSEGV, &g_previous_segv, nullptr);
  if (sigaction(SIGBUS, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
      current.sa_sigaction == FaultHandler)
    sigaction(SIGBUS, &g_previous_bus, nullptr);
}

#endif

}  // namespace

extern "C" {

BOOL VtGuardedCall(VtGuardBody body, void *context, DWORD *fault_code) {
  if (!body) return TRUE;
  InstallHandlers();
  GuardFrame frame;
  frame.outer = Top();
  frame.count = 0;
#ifdef _WIN32
  frame.seh_head = __readfsdword(0);
#endif
  GuardFrame *volatile self = &frame;
  if (VT_SETJMP(frame.jump) != 0) {
    // Back from the fault handler: disarm, then give back what the region held.
#ifdef _WIN32
    // Handlers that code inside the region registered lie in abandoned stack.
    __writefsdword(0, self->seh_head);
#endif
    SetTop(self->outer);
    ReleaseTracked(self);
    if (fault_code) *fault_code = EXCEPTION_ACCESS_VIOLATION;
    return FALSE;
  }
  SetTop(&frame);
  try {
    body(context);
  } catch (...) {
    SetTop(frame.outer);
    throw;
  }
  SetTop(frame.outer);
  if (fault_code) *fault_code = 0;
  return TRUE;
}

BOOL VtGuardArmed(void) { return Top() != nullptr; }

int VtGuardTrack(VtGuardRelease release, void *resource) {
  GuardFrame *frame = Top();
  if (!frame || !release || frame->count >= VT_GUARD_MAX_TRACKED) return 0;
  int cookie = NextCookie();
  frame->entries[frame->count++] = Tracked{release, resource, cookie};
  return cookie;
}

void VtGuardUntrack(int cookie) {
  if (cookie <= 0) return;
  for (GuardFrame *frame = Top(); frame; frame = frame->outer) {
    for (int i = frame->count - 1; i >= 0; --i) {
      if (frame->entries[i].cookie == cookie) {
        memmove(&frame->entries[i], &frame->entries[i + 1],
                sizeof(Tracked) * static_cast<size_t>(frame->count - i - 1));
        --frame->count;
        return;
      }
    }
  }
}

void VtGuardUntrackResource(VtGuardRelease release, void *resource) {
  for (GuardFrame *frame = Top(); frame; frame = frame->outer) {
    for (int i = frame->count - 1; i >= 0; --i) {
      if (frame->entries[i].release == release && frame->entries[i].resource == resource) {
        memmove(&frame->entries[i], &frame->entries[i + 1],
                sizeof(Tracked) * static_cast<size_t>(frame->count - i - 1));
        --frame->count;
        return;
      }
    }
  }
}

}  // extern "C"
