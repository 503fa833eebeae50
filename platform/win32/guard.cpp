// The access-violation guard: a per-thread stack of armed guard frames, each
// with its jump target and the resources registered inside it.
#include "platform/win32/guard.h"

#include <setjmp.h>
#include <string.h>

#include "platform/win32/hresult.h"

#ifdef _WIN32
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
#else
  VT_JMP_BUF jump;
#endif
  GuardFrame *outer;
  int count;
  Tracked entries[VT_GUARD_MAX_TRACKED];
};

#ifdef _WIN32
#define VT_STATIC_TLS
#else
// Static TLS: the fault handler reads it without the lazy allocation that
// dynamic TLS of a loaded module may do (malloc inside a signal handler).
#define VT_STATIC_TLS __attribute__((tls_model("initial-exec")))
#endif
thread_local GuardFrame *t_top VT_STATIC_TLS = nullptr;
thread_local int t_next_cookie VT_STATIC_TLS = 1;

// Releases a frame's resources, newest first. The frame is no longer armed.
void ReleaseTracked(GuardFrame *frame) {
  while (frame->count > 0) {
    Tracked t = frame->entries[--frame->count];
    if (t.release) t.release(t.resource);
  }
}

#ifdef _WIN32

LONG CALLBACK VectoredHandler(PEXCEPTION_POINTERS info) {
  GuardFrame *frame = t_top;
  if (frame && info->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION)
    __builtin_longjmp(frame->jump, 1);
  return EXCEPTION_CONTINUE_SEARCH;
}

void InstallHandlers() {
  static volatile LONG installed = 0;
  if (InterlockedCompareExchange(&installed, 1, 0) == 0) AddVectoredExceptionHandler(1, VectoredHandler);
}

#else

struct sigaction g_previous_segv;
struct sigaction g_previous_bus;
pthread_once_t g_install_once = PTHREAD_ONCE_INIT;
volatile sig_atomic_t g_installed = 0;

void FaultHandler(int sig, siginfo_t *info, void *ucontext) {
  GuardFrame *frame = t_top;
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
  frame.outer = t_top;
  frame.count = 0;
  GuardFrame *volatile self = &frame;
  if (VT_SETJMP(frame.jump) != 0) {
    // Back from the fault handler: disarm, then give back what the region held.
    t_top = self->outer;
    ReleaseTracked(self);
    if (fault_code) *fault_code = EXCEPTION_ACCESS_VIOLATION;
    return FALSE;
  }
  t_top = &frame;
  try {
    body(context);
  } catch (...) {
    t_top = frame.outer;
    throw;
  }
  t_top = frame.outer;
  if (fault_code) *fault_code = 0;
  return TRUE;
}

BOOL VtGuardArmed(void) { return t_top != nullptr; }

int VtGuardTrack(VtGuardRelease release, void *resource) {
  GuardFrame *frame = t_top;
  if (!frame || !release || frame->count >= VT_GUARD_MAX_TRACKED) return 0;
  int cookie = t_next_cookie++;
  if (t_next_cookie <= 0) t_next_cookie = 1;
  frame->entries[frame->count++] = Tracked{release, resource, cookie};
  return cookie;
}

void VtGuardUntrack(int cookie) {
  if (cookie <= 0) return;
  for (GuardFrame *frame = t_top; frame; frame = frame->outer) {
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
  for (GuardFrame *frame = t_top; frame; frame = frame->outer) {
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
