// The process-wide debug sink behind OutputDebugStringA.
#include "platform/win32/debug.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

#ifdef _WIN32
SRWLOCK g_sink_lock = SRWLOCK_INIT;
void LockSink() { AcquireSRWLockExclusive(&g_sink_lock); }
void UnlockSink() { ReleaseSRWLockExclusive(&g_sink_lock); }
#else
pthread_mutex_t g_sink_lock = PTHREAD_MUTEX_INITIALIZER;
void LockSink() { pthread_mutex_lock(&g_sink_lock); }
void UnlockSink() { pthread_mutex_unlock(&g_sink_lock); }
#endif
VtDebugOutputHook g_hook = nullptr;
void *g_hook_context = nullptr;

bool StderrWanted() {
  const char *value = getenv("VANTREL_DEBUG_OUTPUT");
  return value && *value && strcmp(value, "0") != 0;
}

void WriteLocally(const char *text) {
  LockSink();
  if (g_hook) g_hook(g_hook_context, text);
  UnlockSink();
  if (StderrWanted()) {
    fputs(text, stderr);
    fflush(stderr);
  }
}

typedef void (*SinkFn)(const char *);

// A module carries its own copy of this code. When the process's executable
// exports VtProcessDebugSink (built with exported symbols), every copy writes
// to the executable's sink, so a host's hook also sees the modules' output.
SinkFn ProcessSink() {
  static SinkFn sink = [] {
#ifdef _WIN32
    return static_cast<SinkFn>(nullptr);
#else
    SinkFn found = reinterpret_cast<SinkFn>(dlsym(RTLD_DEFAULT, "VtProcessDebugSink"));
    return found == &VtProcessDebugSink ? nullptr : found;
#endif
  }();
  return sink;
}

void WriteToSink(const char *text) {
  if (!text) return;
  if (SinkFn sink = ProcessSink()) {
    sink(text);
    return;
  }
  WriteLocally(text);
}

}  // namespace

extern "C" void VtProcessDebugSink(const char *text) {
  if (text) WriteLocally(text);
}

extern "C" {

#ifndef _WIN32
void WINAPI OutputDebugStringA(LPCSTR text) { WriteToSink(text); }
#endif

VtDebugOutputHook VtSetDebugOutputHook(VtDebugOutputHook hook, void *context,
                                       void **previous_context) {
  LockSink();
  VtDebugOutputHook previous = g_hook;
  if (previous_context) *previous_context = g_hook_context;
  g_hook = hook;
  g_hook_context = hook ? context : nullptr;
  UnlockSink();
  return previous;
}

void VtOutputDebugString(const char *text) {
#ifdef _WIN32
  OutputDebugStringA(text);
#endif
  WriteToSink(text);
}

}  // extern "C"
