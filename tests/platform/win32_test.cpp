// Win32 primitives: re-entrant critical sections, semaphores, events,
// threads, priorities, the affinity mask, the debug sink, aligned memory, module paths and wide strings.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/win32/win32.h"

namespace {

// Exercises the platform layer's Win32 calls against real threads, pipes and processor masks.
// Thread bodies are lambdas without captures, so they get their data through the one pointer
// argument and report back through exit codes or atomics. Tests that change shared state (the
// debug hook, the affinity mask, this thread's priority) put it back at their end, because later
// tests may run in the same process and start from the defaults.
TEST(CriticalSection, IsReentrantAndExcludesOtherThreads) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(VtCriticalSectionHeld(&cs));

  // Starts at -1 so that a thread that never ran is not mistaken for one that was refused (0).
  std::atomic<int> other_got{-1};
  auto args = std::make_pair(&cs, &other_got);
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto *args = static_cast<std::pair<CRITICAL_SECTION *, std::atomic<int> *> *>(p);
        *args->second = TryEnterCriticalSection(args->first) ? 1 : 0;
        // The question is asked for the calling thread: it gets no although the main thread holds
        // the section at that moment.
        EXPECT_FALSE(VtCriticalSectionHeld(args->first));
        return 0;
      },
      &args, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  CloseHandle(t);
  EXPECT_EQ(other_got, 0) << "another thread entered a held section";

  LeaveCriticalSection(&cs);
  EXPECT_TRUE(VtCriticalSectionHeld(&cs)) << "one Leave must not release a twice-entered section";
  LeaveCriticalSection(&cs);
  EXPECT_FALSE(VtCriticalSectionHeld(&cs));
  LeaveCriticalSection(&cs);  // not held: ignored
  DeleteCriticalSection(&cs);
}

TEST(Semaphore, CountsWaitsAndRefusesOverflow) {
  // Starts at 1 of at most 2. The first wait takes it to 0 and the second times out; releasing 2
  // reports the previous 0 and fills it. One more would make 3, so it is refused and the count
  // stays at 2, which the two successful waits and the final timeout confirm.
  HANDLE s = CreateSemaphore(nullptr, 1, 2, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 20), static_cast<DWORD>(WAIT_TIMEOUT));
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr)) << "count above the maximum";
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(s);
  // Invalid arguments give no handle.
  EXPECT_EQ(CreateSemaphore(nullptr, 3, 2, nullptr), nullptr);
  // A maximum of zero is refused even though the initial count does not exceed it.
  EXPECT_EQ(CreateSemaphore(nullptr, 0, 0, nullptr), nullptr);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
}

TEST(Semaphore, WakesAThreadThatWaits) {
  HANDLE s = CreateSemaphore(nullptr, 0, 1, nullptr);
  HANDLE t = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(p), 5000) == WAIT_OBJECT_0 ? 7 : 9; },
      s, 0, nullptr);
  // Gives the thread time to enter its wait, so that the release has to wake it. If it is slower
  // than that, the count stays at 1 and the test still passes.
  Sleep(20);
  ReleaseSemaphore(s, 1, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(t);
  CloseHandle(s);
}

TEST(Event, ManualAndAutoReset) {
  HANDLE manual = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  // Auto-reset and set from the start, so its first wait succeeds at once and uses up the signal.
  HANDLE automatic = CreateEvent(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  // The manual event is still set after a successful wait; only ResetEvent clears it.
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  HANDLE both[2] = {manual, automatic};
  SetEvent(automatic);
  // The manual event is reset by now, so the index added to WAIT_OBJECT_0 must be that of the
  // automatic one.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 100), WAIT_OBJECT_0 + 1);
  CloseHandle(manual);
  CloseHandle(automatic);
}

TEST(Thread, AboveNormalPriorityIsBestEffort) {
  // The process may not be allowed to raise a priority; the call still
  // succeeds and the thread runs.
  HANDLE t = CreateThread(
      nullptr, 0, [](LPVOID) -> DWORD { return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL) ? 1 : 0; },
      nullptr, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(t, nullptr);
  // The thread is still suspended, so the level is in place before its first instruction runs.
  EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_ABOVE_NORMAL));
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_ABOVE_NORMAL);
  ResumeThread(t);
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 1u);
  // A second wait on a finished thread returns at once.
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
  CloseHandle(t);
}

// Each thread answers the level set for it, whether it was set through the
// thread's handle or on the thread itself, and a thread that CreateThread did
// not make (this one) has a level of its own too.
TEST(Thread, EachThreadAnswersItsOwnPriority) {
  ASSERT_EQ(THREAD_PRIORITY_NORMAL, GetThreadPriority(GetCurrentThread()));
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        const int before = GetThreadPriority(GetCurrentThread());
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
        // Packs both readings into one exit code: with above normal as 1 and highest as 2, the
        // expected value is 102.
        return static_cast<DWORD>(before * 100 + GetThreadPriority(GetCurrentThread()));
      },
      nullptr, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_ABOVE_NORMAL));
  ResumeThread(t);
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(static_cast<DWORD>(THREAD_PRIORITY_ABOVE_NORMAL * 100 + THREAD_PRIORITY_HIGHEST), code);
  // The handle shows the level the thread chose for itself, not the one set through the handle
  // earlier, and does so after the thread has ended.
  EXPECT_EQ(THREAD_PRIORITY_HIGHEST, GetThreadPriority(t));
  CloseHandle(t);
  EXPECT_EQ(THREAD_PRIORITY_NORMAL, GetThreadPriority(GetCurrentThread()));

  // A raise on this thread (best effort: without the privilege only the level is
  // recorded) is answered here and nowhere else.
  ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL));
  EXPECT_EQ(THREAD_PRIORITY_ABOVE_NORMAL, GetThreadPriority(GetCurrentThread()));
  // -99 is none of the levels compared here, so a thread that stored nothing fails the check.
  std::atomic<int> seen{-99};
  HANDLE other = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        *static_cast<std::atomic<int> *>(p) = GetThreadPriority(GetCurrentThread());
        return 0;
      },
      &seen, 0, nullptr);
  ASSERT_NE(other, nullptr);
  WaitForSingleObject(other, 5000);
  CloseHandle(other);
  EXPECT_EQ(THREAD_PRIORITY_NORMAL, seen.load());
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
  EXPECT_EQ(THREAD_PRIORITY_NORMAL, GetThreadPriority(GetCurrentThread()));
}

// The affinity mask follows what the process may run on.
TEST(Process, AffinityMaskFollowsTheAllowedProcessors) {
  cpu_set_t saved;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof saved, &saved));
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  int first = -1;
  // The masks have 64 bits while a cpu_set_t can name more processors, so the comparison stops at
  // 64 and the count below is capped the same way.
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(CPU_ISSET(i, &saved) != 0, ((process >> i) & 1) != 0) << i;
    if (first < 0 && CPU_ISSET(i, &saved)) first = i;
  }
  // The process mask must be a subset of the system mask.
  EXPECT_EQ(process, process & system);
  EXPECT_EQ(CPU_COUNT(&saved) < 64 ? CPU_COUNT(&saved) : 64, VtAllowedProcessorCount());
  ASSERT_GE(first, 0);

  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
  const BOOL ok = GetProcessAffinityMask(GetCurrentProcess(), &process, &system);
  const int count = VtAllowedProcessorCount();
  // The old mask comes back before the results are checked, so a failed expectation cannot leave
  // this thread pinned to one processor for the tests that follow.
  ASSERT_EQ(0, sched_setaffinity(0, sizeof saved, &saved));
  EXPECT_TRUE(ok);
  // With processor 3 as the first allowed one the mask is 8. The shifted 1 has the mask's own
  // type, because first can be as high as 63.
  EXPECT_EQ(DWORD_PTR{1} << first, process);
  EXPECT_EQ(1, count);

  // A thread's handle is not accepted in place of a process handle, and neither is a null result
  // pointer.
  EXPECT_FALSE(GetProcessAffinityMask(GetCurrentThread(), &process, &system));
  EXPECT_FALSE(GetProcessAffinityMask(GetCurrentProcess(), nullptr, &system));
}

TEST(Thread, HandleClosedWhileRunning) {
  // Static because nothing joins the thread once its handle is closed: it may still write here
  // after the test has given up waiting.
  static std::atomic<bool> ran{false};
  HANDLE t = CreateThread(
      nullptr, 0, [](LPVOID) -> DWORD {
        Sleep(20);
        ran = true;
        return 0;
      },
      nullptr, 0, nullptr);
  CloseHandle(t);
  // Polls for about a second at least before giving up.
  for (int i = 0; i < 500 && !ran; ++i) Sleep(2);
  EXPECT_TRUE(ran);
}

TEST(Thread, BeginThreadExRunsItsStartAndGivesItsResult) {
  unsigned id = 0;
  int value = 41;
  uintptr_t h = _beginthreadex(
      nullptr, 0, [](void *arg) -> unsigned { return static_cast<unsigned>(++*static_cast<int *>(arg)); },
      &value, CREATE_SUSPENDED, &id);
  ASSERT_NE(0u, h);
  HANDLE t = reinterpret_cast<HANDLE>(h);
  EXPECT_NE(0u, id);
  // Suspended, the thread must neither finish nor touch value; after the resume it raises 41 to 42
  // and returns that as its exit code.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(t, 10));
  EXPECT_EQ(41, value);
  ResumeThread(t);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, INFINITE));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(42u, code);
  EXPECT_TRUE(CloseHandle(t));
  // Refused: no start routine, flags other than CREATE_SUSPENDED.
  EXPECT_EQ(0u, _beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(0u, _beginthreadex(nullptr, 0, [](void *) -> unsigned { return 0; }, nullptr, 0x10, nullptr));
}

TEST(PerformanceCounter, MonotonicInNanoseconds) {
  LARGE_INTEGER f, a, b;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  EXPECT_EQ(1000000000LL, f.QuadPart);
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  Sleep(2);
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  // At 1000000000 ticks a second, 2 ms are 2000000 ticks. There is no upper bound, as a sleep may
  // last longer than asked.
  EXPECT_GE(b.QuadPart - a.QuadPart, 2000000LL);
  EXPECT_FALSE(QueryPerformanceCounter(nullptr));
}

struct Captured {
  std::vector<std::string> lines;
};

TEST(DebugOutput, HookCapturesEachString) {
  Captured captured;
  void *previous_context = nullptr;
  // The earlier hook comes back together with its context; both are needed to restore it below.
  VtDebugOutputHook previous = VtSetDebugOutputHook(
      [](void *c, const char *text) { static_cast<Captured *>(c)->lines.push_back(text); }, &captured,
      &previous_context);
  OutputDebugStringA("Deliversample failed..\n");
  // A null string must not reach the hook, which would build a std::string from it; the count of
  // one line checks this.
  OutputDebugStringA(nullptr);
  VtSetDebugOutputHook(previous, previous_context, nullptr);
  OutputDebugStringA("not captured\n");
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_EQ(captured.lines[0], "Deliversample failed..\n");
}

TEST(DebugOutput, StandardErrorWhenTheEnvironmentAsks) {
  for (const char *setting : {"1", "0"}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 2);
      setenv("VANTREL_DEBUG_OUTPUT", setting, 1);
      OutputDebugStringA("Deliversample failed..\n");
      // Leaves without flushing stdio buffers or running exit handlers inherited from the test
      // process, so the text must already have been written when OutputDebugStringA returns.
      _exit(0);
    }
    // The parent has to close its own write end first. Otherwise, with the setting "0", the read
    // would never see the end of the pipe and would block.
    close(fds[1]);
    char buffer[64] = {};
    ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0),
              std::string(setting) == "1" ? "Deliversample failed..\n" : "")
        << setting;
  }
}

TEST(AlignedMemory, SixteenByteAlignedAndLimited) {
  // A size of zero still has to give a real pointer that can be freed.
  for (size_t size : {size_t(0), size_t(1), size_t(15), size_t(4097), size_t(1) << 20}) {
    void *p = VtAlignedMalloc(size);
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
    VtAlignedFree(p);
  }
  EXPECT_EQ(VtAlignedMalloc(0x7FFFFFF0u), nullptr);
  // Adding any padding to SIZE_MAX would wrap round to a small size, so the limit has to hold
  // before such a sum is used.
  EXPECT_EQ(VtAlignedMalloc(SIZE_MAX), nullptr);
  unsigned char *z = static_cast<unsigned char *>(VtAlignedMallocZ(64));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(z[i], 0);
  VtAlignedFree(z);
  VtAlignedFree(nullptr);
}

TEST(Module, ExecutablePathIsAbsolute) {
  char path[4096];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(path[0], '/');
  EXPECT_EQ(VtModuleFromAddress(reinterpret_cast<const void *>(&GetModuleFileNameA)), nullptr)
      << "code of the executable belongs to the null module";
  // Too small for the path: the result is the buffer size, 4, and the text is cut to three
  // characters and a terminator.
  char small[4];
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 4u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(small[3], 0);
}

TEST(WideStrings, Utf8RoundTripAndCopy) {
  const std::string text = "Kov Vantrel \xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC";
  std::u16string wide = VtUtf8ToWide(text);
  // Twelve ASCII characters, one unit each for the two-byte and the three-byte sequence, and a
  // surrogate pair for the four-byte one: 16 units.
  EXPECT_EQ(wide.size(), 12u + 1 + 1 + 2);
  EXPECT_EQ(VtWideToUtf8(wide), text);
  EXPECT_EQ(VtUtf8ToWide("\xFF"), std::u16string(1, 0xFFFD));
  // Each byte of the unfinished sequence becomes its own replacement character.
  EXPECT_EQ(VtUtf8ToWide("\xE2\x82"), std::u16string(2, 0xFFFD)) << "truncated sequence";
  WCHAR buffer[4];
  // Four units hold three characters and the terminator, so "Input" is cut to "Inp" and 3 is
  // returned.
  EXPECT_EQ(VtWideCopy(buffer, 4, VT_WIDE("Input")), 3u);
  EXPECT_EQ(VtWideCompare(buffer, VT_WIDE("Inp")), 0);
  EXPECT_EQ(VtWideLength(nullptr), 0u);
}

TEST(Types, WindowsSizesAndValues) {
  // A plain long has 8 bytes on 64-bit Linux, so LONG must be another type for the Windows
  // structures to keep their layout.
  EXPECT_EQ(sizeof(LONG), 4u);
  EXPECT_EQ(sizeof(BITMAPINFOHEADER), 40u);
  EXPECT_EQ(E_FAIL, static_cast<HRESULT>(0x80004005u));
  EXPECT_EQ(E_INVALIDARG, static_cast<HRESULT>(0x80070057u));
  EXPECT_EQ(E_OUTOFMEMORY, static_cast<HRESULT>(0x8007000Eu));
  EXPECT_EQ(E_UNEXPECTED, static_cast<HRESULT>(0x8000FFFFu));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), static_cast<HRESULT>(0x80070002u));
  // Success must stay zero: adding the error and facility bits, as for code 2 above, would turn it
  // into a failure.
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
  RECT r;
  SetRect(&r, 0, 0, 1920, 1080);
  EXPECT_EQ(r.right, 1920);
  EXPECT_FALSE(IsRectEmpty(&r));
}

}  // namespace
