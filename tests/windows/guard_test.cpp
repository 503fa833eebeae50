// The access-violation guard on Windows: vectored exception handling, the armed frame in a TLS
// slot, the resume at the guard's jump target. Faults are caught on every thread that arms a
// guard, what the region held is given back, the thread's SEH chain is as before, and every
// exception that is not an access violation passes on.
#include <gtest/gtest.h>
#include <windows.h>

#include <intrin.h>

#include <atomic>
#include <vector>

#include "platform/dshow/critsec.h"
#include "platform/win32/guard.h"

namespace {

int* volatile g_null = nullptr;  // volatile: the compiler may not drop the faulting store

void WriteFault() { *g_null = 1; }

std::vector<int> g_released;
void Release(void* resource) { g_released.push_back(static_cast<int>(reinterpret_cast<INT_PTR>(resource))); }

TEST(WindowsGuard, CatchesAccessViolationsAndReleasesNewestFirst) {
  const DWORD seh = __readfsdword(0);
  for (int round = 0; round < 3; ++round) {
    g_released.clear();
    DWORD code = 0;
    const bool finished = VtGuarded(
        [] {
          VtGuardTrack(Release, reinterpret_cast<void*>(1));
          VtGuardTrack(Release, reinterpret_cast<void*>(2));
          WriteFault();
          VtGuardTrack(Release, reinterpret_cast<void*>(3));
        },
        &code);
    EXPECT_FALSE(finished);
    EXPECT_EQ(code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EQ(g_released, (std::vector<int>{2, 1}));
    EXPECT_FALSE(VtGuardArmed());
    EXPECT_EQ(__readfsdword(0), seh);
  }
  // C++ exceptions still unwind after a caught fault.
  EXPECT_THROW(throw 1, int);
}

TEST(WindowsGuard, LeavesTheCriticalSectionsTakenInside) {
  CCritSec outer, inner;
  outer.Lock();
  const bool finished = VtGuarded([&] {
    inner.Lock();
    inner.Lock();
    WriteFault();
  });
  EXPECT_FALSE(finished);
  EXPECT_FALSE(CritCheckIn(&inner));
  EXPECT_TRUE(CritCheckIn(&outer));
  outer.Unlock();
}

TEST(WindowsGuard, NestedGuardsAndWorkerThreads) {
  bool inner = true;
  EXPECT_TRUE(VtGuarded([&] { inner = VtGuarded([] { WriteFault(); }); }));
  EXPECT_FALSE(inner);

  struct Worker {
    static unsigned __stdcall Main(void* p) {
      auto* caught = static_cast<std::atomic<int>*>(p);
      for (int i = 0; i < 50; ++i)
        if (!VtGuarded([] { WriteFault(); })) ++*caught;
      return 0;
    }
  };
  std::atomic<int> caught{0};
  HANDLE threads[4];
  for (HANDLE& t : threads)
    t = CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(&Worker::Main), &caught, 0, nullptr);
  WaitForMultipleObjects(4, threads, TRUE, INFINITE);
  for (HANDLE t : threads) CloseHandle(t);
  EXPECT_EQ(caught.load(), 200);
}

std::atomic<int> g_passed_on{0};
LONG CALLBACK LastHandler(PEXCEPTION_POINTERS info) {
  if (info->ExceptionRecord->ExceptionCode != 0xE0001234) return EXCEPTION_CONTINUE_SEARCH;
  ++g_passed_on;
  return EXCEPTION_CONTINUE_EXECUTION;
}

TEST(WindowsGuard, PassesOtherExceptionsOn) {
  PVOID handler = AddVectoredExceptionHandler(0, LastHandler);
  ASSERT_NE(handler, nullptr);
  const bool finished = VtGuarded([] {
    RaiseException(0xE0001234, 0, 0, nullptr);
    OutputDebugStringA("a debug line inside an armed guard\n");
  });
  RemoveVectoredExceptionHandler(handler);
  EXPECT_TRUE(finished);
  EXPECT_EQ(g_passed_on.load(), 1);
}

}  // namespace
