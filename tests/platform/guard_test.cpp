// The access-violation guard: faults raised in an armed region on the
// calling thread are caught and what the region registered is released;
// every other fault still ends the process (checked in child processes).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win32/win32.h"
#include "test_env.h"

namespace {

// A page that faults on every access.
volatile char *ForbiddenPage() {
  static void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return static_cast<volatile char *>(page);
}

// A mapping past the end of its file: access raises SIGBUS.
volatile char *TruncatedMapping() {
  static volatile char *p = [] {
    char name[] = "/tmp/vantrel-sigbus-XXXXXX";
    int fd = mkstemp(name);
    unlink(name);
    if (fd < 0 || ftruncate(fd, 4096) != 0) return static_cast<volatile char *>(nullptr);
    void *m = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return m == MAP_FAILED ? nullptr : static_cast<volatile char *>(m) + 4096;
  }();
  return p;
}

void WriteFault() { ForbiddenPage()[16] = 1; }
void ReadFault() { (void)ForbiddenPage()[32]; }
void BusFault() { TruncatedMapping()[8] = 1; }

struct Log {
  std::vector<int> released;
};

void ReleaseOne(void *p) {
  auto *entry = static_cast<std::pair<Log *, int> *>(p);
  entry->first->released.push_back(entry->second);
}

TEST(Guard, CatchesEachKindOfFaultAndReleasesNewestFirst) {
  ASSERT_NE(TruncatedMapping(), nullptr);
  for (void (*fault)() : {WriteFault, ReadFault, BusFault}) {
    Log log;
    std::pair<Log *, int> a{&log, 1}, b{&log, 2}, c{&log, 3};
    DWORD code = 0;
    bool finished = VtGuarded(
        [&] {
          VtGuardTrack(ReleaseOne, &a);
          int cookie = VtGuardTrack(ReleaseOne, &b);
          VtGuardTrack(ReleaseOne, &c);
          VtGuardUntrack(cookie);  // given back normally: not released again
          fault();
          ADD_FAILURE() << "execution went on after the fault";
        },
        &code);
    EXPECT_FALSE(finished);
    EXPECT_EQ(code, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(log.released, (std::vector<int>{3, 1}));
    EXPECT_FALSE(VtGuardArmed());
  }
}

TEST(Guard, LeavesCriticalSectionsEnteredInsideOnly) {
  CRITICAL_SECTION outer_lock, inner_lock;
  InitializeCriticalSection(&outer_lock);
  InitializeCriticalSection(&inner_lock);
  EnterCriticalSection(&outer_lock);  // held by the caller around the region
  bool finished = VtGuarded([&] {
    EnterCriticalSection(&outer_lock);  // re-entered inside: released by the guard
    EnterCriticalSection(&inner_lock);
    EnterCriticalSection(&inner_lock);
    WriteFault();
  });
  EXPECT_FALSE(finished);
  EXPECT_FALSE(VtCriticalSectionHeld(&inner_lock));
  EXPECT_TRUE(VtCriticalSectionHeld(&outer_lock)) << "the caller's own hold stays";
  LeaveCriticalSection(&outer_lock);
  EXPECT_FALSE(VtCriticalSectionHeld(&outer_lock));
  // Another thread can take both now.
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto *locks = static_cast<CRITICAL_SECTION *>(p);
        BOOL ok = TryEnterCriticalSection(&locks[0]);
        if (ok) LeaveCriticalSection(&locks[0]);
        return ok ? 1 : 0;
      },
      &inner_lock, 0, nullptr);
  WaitForSingleObject(t, 5000);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  CloseHandle(t);
  EXPECT_EQ(code, 1u);
  DeleteCriticalSection(&inner_lock);
  DeleteCriticalSection(&outer_lock);
}

TEST(Guard, NormalReturnAndNesting) {
  Log log;
  std::pair<Log *, int> outer_res{&log, 1}, inner_res{&log, 2};
  bool inner_finished = true;
  bool outer_finished = VtGuarded([&] {
    VtGuardTrack(ReleaseOne, &outer_res);
    inner_finished = VtGuarded([&] {
      VtGuardTrack(ReleaseOne, &inner_res);
      WriteFault();
    });
    EXPECT_TRUE(VtGuardArmed()) << "the outer guard is armed again";
  });
  EXPECT_FALSE(inner_finished);
  EXPECT_TRUE(outer_finished);
  // Only the inner region's resource was released; a normal return
  // releases nothing.
  EXPECT_EQ(log.released, (std::vector<int>{2}));
  EXPECT_EQ(VtGuardTrack(ReleaseOne, &outer_res), 0) << "nothing tracked while no guard is armed";
}

TEST(Guard, WorksOnWorkerThreads) {
  const int kThreads = 4;
  HANDLE threads[kThreads];
  for (HANDLE &t : threads) {
    t = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
          int caught = 0;
          for (int i = 0; i < 50; ++i) caught += VtGuarded([] { ReadFault(); }) ? 0 : 1;
          return static_cast<DWORD>(caught);
        },
        nullptr, 0, nullptr);
  }
  for (HANDLE t : threads) {
    WaitForSingleObject(t, 10000);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 50u);
    CloseHandle(t);
  }
}

bool DiedOfFault(int status) {
  // Death by the signal; under a sanitizer its own handler reports the fault
  // and exits with a failure code instead.
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGBUS;
  return WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 42;
}

TEST(Guard, FaultsOutsideAnArmedRegionEndTheProcess) {
  // Outside any guard, after the handler is installed.
  int status = RunInChild([] {
    VtGuarded([] {});
    WriteFault();
    return 42;
  });
  EXPECT_TRUE(DiedOfFault(status)) << status;

  // A guard armed on another thread does not cover this one.
  status = RunInChild([] {
    HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          VtGuarded([p] {
            SetEvent(static_cast<HANDLE>(p));
            Sleep(5000);
          });
          return 0;
        },
        ready, 0, nullptr);
    WaitForSingleObject(ready, 5000);
    WriteFault();
    CloseHandle(t);
    return 42;
  });
  EXPECT_TRUE(DiedOfFault(status)) << status;

  // A SIGSEGV sent with raise is no access violation, even in a region.
  status = RunInChild([] {
    VtGuarded([] { raise(SIGSEGV); });
    return 42;
  });
  EXPECT_TRUE(DiedOfFault(status)) << status;
}

}  // namespace
