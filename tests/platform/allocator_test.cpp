// The memory allocator: properties, Commit/Decommit, GetBuffer blocking and
// release, samples outliving a Decommit.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>

#include "platform/dshow/baseclasses.h"

namespace {

// These tests drive one allocator through its COM interface, from agreed properties through Commit
// and GetBuffer to Decommit. The order matters: Commit fails before a size is set, GetBuffer fails
// before Commit, and SetProperties fails while the allocator is committed or a sample is still
// out. Each allocator starts with the single reference taken by the query in its creation helper,
// and the test gives that reference back itself. The blocking test adds a second thread, which
// shares a small record with the test thread.
IMemAllocator *NewAllocator() {
  HRESULT hr = S_OK;
  CUnknown *object = CMemAllocator::CreateInstance(nullptr, &hr);
  IMemAllocator *a = nullptr;
  object->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void **>(&a));
  return a;
}

// The prefix is fixed at 0, so only count, size and alignment vary between cases.
HRESULT SetProps(IMemAllocator *a, LONG count, LONG size, LONG align, ALLOCATOR_PROPERTIES *actual) {
  ALLOCATOR_PROPERTIES request = {count, size, align, 0};
  return a->SetProperties(&request, actual);
}

TEST(MemAllocator, PropertiesAreCheckedAndAgreed) {
  IMemAllocator *a = NewAllocator();
  ALLOCATOR_PROPERTIES actual;
  EXPECT_EQ(SetProps(a, 2, 100, 3, &actual), VFW_E_BADALIGN);
  EXPECT_EQ(SetProps(a, 2, 100, 0, &actual), VFW_E_BADALIGN);
  EXPECT_EQ(SetProps(a, 0, 100, 1, &actual), E_INVALIDARG);
  EXPECT_EQ(SetProps(a, 2, -5, 1, &actual), E_INVALIDARG);
  // 0x10000 buffers of 0x10000 bytes make 2^32 bytes, more than a 32-bit LONG can hold. The
  // request has to fail here, not later in Commit.
  EXPECT_EQ(SetProps(a, 0x10000, 0x10000, 1, &actual), E_OUTOFMEMORY);
  // None of the refused requests may leave properties behind, so Commit still finds no size.
  EXPECT_EQ(a->Commit(), VFW_E_SIZENOTSET);
  ASSERT_EQ(SetProps(a, 2, 100, 16, &actual), S_OK);
  EXPECT_EQ(actual.cBuffers, 2);
  EXPECT_EQ(actual.cbBuffer, 112) << "rounded up to the alignment";
  ASSERT_EQ(a->Commit(), S_OK);
  EXPECT_EQ(SetProps(a, 3, 100, 1, &actual), VFW_E_ALREADY_COMMITTED);
  IMediaSample *s = nullptr;
  ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  BYTE *p = nullptr;
  s->GetPointer(&p);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  EXPECT_EQ(s->GetSize(), 112);
  // One sample is still out, so the refusal changes from "already committed" to "buffers
  // outstanding".
  a->Decommit();
  EXPECT_EQ(SetProps(a, 3, 100, 1, &actual), VFW_E_BUFFERS_OUTSTANDING);
  // The sample stays usable until it is released.
  memset(p, 0xAB, 112);
  s->Release();
  EXPECT_EQ(SetProps(a, 3, 100, 1, &actual), S_OK);
  a->Release();
}

// Shared by the test and its thread. Only done is read while the thread runs, so it is atomic;
// result and sample are read after the thread has ended.
struct Waiter {
  IMemAllocator *allocator;
  std::atomic<bool> done{false};
  HRESULT result = E_FAIL;
  IMediaSample *sample = nullptr;
};

DWORD WINAPI WaitForBuffer(LPVOID p) {
  Waiter *w = static_cast<Waiter *>(p);
  w->result = w->allocator->GetBuffer(&w->sample, nullptr, nullptr, 0);
  w->done = true;
  return 0;
}

TEST(MemAllocator, GetBufferBlocksUntilReleaseOrDecommit) {
  IMemAllocator *a = NewAllocator();
  IMediaSample *s = nullptr;
  EXPECT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  ALLOCATOR_PROPERTIES actual;
  ASSERT_EQ(SetProps(a, 2, 64, 1, &actual), S_OK);
  ASSERT_EQ(a->Commit(), S_OK);
  IMediaSample *s1 = nullptr, *s2 = nullptr;
  ASSERT_EQ(a->GetBuffer(&s1, nullptr, nullptr, 0), S_OK);
  ASSERT_EQ(a->GetBuffer(&s2, nullptr, nullptr, 0), S_OK);
  EXPECT_NE(s1, s2);
  // Both buffers are taken, so without AM_GBF_NOWAIT this call would block the test itself.
  EXPECT_EQ(a->GetBuffer(&s, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);

  // A release wakes a blocked GetBuffer, which gets that buffer with its
  // properties cleared.
  s1->SetSyncPoint(TRUE);
  Waiter w;
  w.allocator = a;
  HANDLE t = CreateThread(nullptr, 0, WaitForBuffer, &w, 0, nullptr);
  // Gives the thread time to reach GetBuffer, so that done still being false points to a blocked
  // call.
  Sleep(30);
  EXPECT_FALSE(w.done) << "GetBuffer returned with no free buffer";
  s1->Release();
  // The limit of five seconds turns a lost wake-up into a failure instead of a hang.
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  CloseHandle(t);
  EXPECT_EQ(w.result, S_OK);
  EXPECT_EQ(w.sample, s1);
  EXPECT_EQ(w.sample->IsSyncPoint(), S_FALSE);

  // A Decommit wakes it with VFW_E_NOT_COMMITTED.
  Waiter w2;
  w2.allocator = a;
  t = CreateThread(nullptr, 0, WaitForBuffer, &w2, 0, nullptr);
  Sleep(30);
  EXPECT_FALSE(w2.done);
  // w.sample and s2 still hold both buffers, so only the Decommit can end this wait.
  a->Decommit();
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  CloseHandle(t);
  EXPECT_EQ(w2.result, VFW_E_NOT_COMMITTED);
  EXPECT_EQ(w2.sample, nullptr);

  // This is the same object as s1, now held through the waiter's reference; s1 must not be
  // released again.
  w.sample->Release();
  s2->Release();
  // Committed again, buffers are there again.
  ASSERT_EQ(a->Commit(), S_OK);
  ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, AM_GBF_NOWAIT), S_OK);
  s->Release();
  a->Decommit();
  a->Release();
}

TEST(MemAllocator, OutstandingSampleKeepsTheAllocatorAlive) {
  IMemAllocator *a = NewAllocator();
  ALLOCATOR_PROPERTIES actual;
  SetProps(a, 1, 32, 1, &actual);
  a->Commit();
  IMediaSample *s = nullptr;
  ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  a->Decommit();
  a->Release();  // the sample still holds it
  BYTE *p = nullptr;
  s->GetPointer(&p);
  memset(p, 1, 32);
  s->Release();  // last reference: allocator and memory go
}

}  // namespace
