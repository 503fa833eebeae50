// The process-wide debug sink behind OutputDebugStringA.
#include "platform/win32/debug.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

pthread_mutex_t g_sink_lock = PTHREAD_MUTEX_INITIALIZER;
VtDebugOutputHook g_hook = nullptr;
void *g_hook_context = nullptr;

bool StderrWanted() {
  const char *value = getenv("VANTREL_DEBUG_OUTPUT");
  return value && *value && strcmp(value, "0") != 0;
}

void WriteLocally(const char *text) {
  pthread_mutex_lock(&g_sink_lock);
  if (g_hook) g_hook(g_hook_context, text);
  pthread_mutex_unlock(&g_sink_lock);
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
  pthread_mutex_lock(&g_sink_lock);
  VtDebugOutputHook previous = g_hook;
  if (previous_context) *previous_context = g_hook_context;
  g_hook = hook;
  g_hook_context = hook ? context : nullptr;
  pthread_mutex_unlock(&g_sink_lock);
  return previous;
}

void VtOutputDebugString(const char *text) {
#ifdef _WIN32
  OutputDebugStringA(text);
#endif
  WriteToSink(text);
}

}  // extern "C"
