// CMediaSample, CBaseAllocator and CMemAllocator.
#include "platform/dshow/allocator.h"

#include <string.h>

#include <new>

// ---- CMediaSample ----

CMediaSample::CMediaSample(LPCTSTR name, CBaseAllocator *allocator, HRESULT *phr, LPBYTE buffer,
                           LONG length)
    : m_pName(name),
      m_dwFlags(0),
      m_pBuffer(buffer),
      m_lActual(length),
      m_cbBuffer(length),
      m_pAllocator(allocator),
      m_pNext(nullptr),
      m_Start(0),
      m_End(0),
      m_MediaStart(0),
      m_MediaEnd(0),
      m_pMediaType(nullptr),
      m_cRef(0) {
  // The error is only reported through phr; the object is still constructed, with the negative
  // length in place.
  if (length < 0 && phr) *phr = VFW_E_BUFFER_OVERFLOW;
}

// The type may be null here, as it is after construction, so this relies on DeleteMediaType
// accepting null. The data buffer is not freed, because the sample only points into memory owned
// elsewhere.
CMediaSample::~CMediaSample() { DeleteMediaType(m_pMediaType); }

// Readies the sample for reuse. The stored times keep their old values, but with the flags cleared
// GetTime and GetMediaTime refuse to return them. The actual length goes back to the full buffer
// size.
void CMediaSample::ClearProperties() {
  m_dwFlags = 0;
  DeleteMediaType(m_pMediaType);
  m_pMediaType = nullptr;
  m_lActual = m_cbBuffer;
}

STDMETHODIMP CMediaSample::QueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IMediaSample) || IsEqualIID(riid, IID_IUnknown))
    return GetInterface(static_cast<IMediaSample *>(this), ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMediaSample::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CMediaSample::Release() {
  LONG ref = InterlockedDecrement(&m_cRef);
  if (ref == 0) {
    // Back to the allocator, which owns the sample.
    ClearProperties();
    // The sample must not be touched after this call: if it was the last one out during a pending
    // decommit, ReleaseBuffer frees the whole pool, this object included.
    if (m_pAllocator) m_pAllocator->ReleaseBuffer(this);
    else delete this;
    return 0;
  }
  return static_cast<ULONG>(ref);
}

STDMETHODIMP CMediaSample::GetPointer(BYTE **buffer) {
  if (!buffer) return E_POINTER;
  *buffer = m_pBuffer;
  return NOERROR;
}

STDMETHODIMP_(LONG) CMediaSample::GetSize() { return m_cbBuffer; }

STDMETHODIMP CMediaSample::GetTime(REFERENCE_TIME *start, REFERENCE_TIME *end) {
  if (!start || !end) return E_POINTER;
  if (!(m_dwFlags & Sample_TimeValid)) return VFW_E_SAMPLE_TIME_NOT_SET;
  *start = m_Start;
  // With only a start time set, the end is made up as one unit later, so a start of 500 gives 500
  // to 501. The result is a success code that still tells the caller the stop time is not real.
  if (!(m_dwFlags & Sample_StopValid)) {
    *end = m_Start + 1;
    return VFW_S_NO_STOP_TIME;
  }
  *end = m_End;
  return NOERROR;
}

STDMETHODIMP CMediaSample::SetTime(REFERENCE_TIME *start, REFERENCE_TIME *end) {
  // A null start with a null end clears both times; an end without a start is rejected and changes
  // nothing.
  if (!start) {
    if (end) return E_POINTER;
    m_dwFlags &= ~(Sample_TimeValid | Sample_StopValid);
    return NOERROR;
  }
  m_Start = *start;
  m_dwFlags |= Sample_TimeValid;
  if (end) {
    m_End = *end;
    m_dwFlags |= Sample_StopValid;
  } else {
    m_dwFlags &= ~Sample_StopValid;
  }
  return NOERROR;
}

STDMETHODIMP CMediaSample::IsSyncPoint() { return (m_dwFlags & Sample_SyncPoint) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetSyncPoint(BOOL sync_point) {
  if (sync_point) m_dwFlags |= Sample_SyncPoint;
  else m_dwFlags &= ~Sample_SyncPoint;
  return NOERROR;
}

STDMETHODIMP CMediaSample::IsPreroll() { return (m_dwFlags & Sample_Preroll) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetPreroll(BOOL preroll) {
  if (preroll) m_dwFlags |= Sample_Preroll;
  else m_dwFlags &= ~Sample_Preroll;
  return NOERROR;
}

STDMETHODIMP_(LONG) CMediaSample::GetActualDataLength() { return m_lActual; }

STDMETHODIMP CMediaSample::SetActualDataLength(LONG length) {
  // Zero is accepted, so a sample may be empty, but the length can never exceed the buffer.
  if (length < 0 || length > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
  m_lActual = length;
  return NOERROR;
}

STDMETHODIMP CMediaSample::GetMediaType(AM_MEDIA_TYPE **mt) {
  if (!mt) return E_POINTER;
  *mt = nullptr;
  // S_FALSE with a null type means that this sample carries no format change. Otherwise the caller
  // receives its own copy and must free it.
  if (!(m_dwFlags & Sample_TypeChanged) || !m_pMediaType) return S_FALSE;
  *mt = CreateMediaType(m_pMediaType);
  return *mt ? NOERROR : E_OUTOFMEMORY;
}

STDMETHODIMP CMediaSample::SetMediaType(AM_MEDIA_TYPE *mt) {
  // The old type goes before the new one is copied, so if the copy fails the sample is left with
  // no type change rather than with the earlier one.
  DeleteMediaType(m_pMediaType);
  m_pMediaType = nullptr;
  if (!mt) {
    m_dwFlags &= ~Sample_TypeChanged;
    return NOERROR;
  }
  m_pMediaType = CreateMediaType(mt);
  if (!m_pMediaType) {
    m_dwFlags &= ~Sample_TypeChanged;
    return E_OUTOFMEMORY;
  }
  m_dwFlags |= Sample_TypeChanged;
  return NOERROR;
}

STDMETHODIMP CMediaSample::IsDiscontinuity() { return (m_dwFlags & Sample_Discontinuity) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetDiscontinuity(BOOL discontinuity) {
  if (discontinuity) m_dwFlags |= Sample_Discontinuity;
  else m_dwFlags &= ~Sample_Discontinuity;
  return NOERROR;
}

STDMETHODIMP CMediaSample::GetMediaTime(LONGLONG *start, LONGLONG *end) {
  if (!start || !end) return E_POINTER;
  if (!(m_dwFlags & Sample_MediaTimeValid)) return VFW_E_MEDIA_TIME_NOT_SET;
  *start = m_MediaStart;
  *end = m_MediaEnd;
  return NOERROR;
}

STDMETHODIMP CMediaSample::SetMediaTime(LONGLONG *start, LONGLONG *end) {
  if (!start) {
    if (end) return E_POINTER;
    m_dwFlags &= ~Sample_MediaTimeValid;
    return NOERROR;
  }
  // Unlike SetTime, media times are valid only as a pair, so a start without an end is refused.
  if (!end) return E_POINTER;
  m_MediaStart = *start;
  m_MediaEnd = *end;
  m_dwFlags |= Sample_MediaTimeValid;
  return NOERROR;
}

// Redirects the sample to other memory without freeing the previous buffer. The caller keeps
// ownership of the new buffer, which must outlive its use through the sample.
HRESULT CMediaSample::SetPointer(BYTE *buffer, LONG length) {
  if (length < 0) return VFW_E_BUFFER_OVERFLOW;
  m_pBuffer = buffer;
  m_cbBuffer = length;
  m_lActual = length;
  return NOERROR;
}

// ---- CBaseAllocator ----

CBaseAllocator::CBaseAllocator(LPCTSTR name, LPUNKNOWN outer, HRESULT *phr, BOOL, BOOL)
    : CUnknown(name, outer),
      m_hSem(nullptr),
      m_lWaiting(0),
      m_pFreeList(nullptr),
      m_lFree(0),
      m_lAllocated(0),
      m_lCount(0),
      m_lSize(0),
      m_lAlignment(0),
      m_lPrefix(0),
      m_bChanged(FALSE),
      m_bCommitted(FALSE),
      m_bDecommitInProgress(FALSE) {
  // The semaphore starts at zero because it counts wake-ups for blocked GetBuffer calls, not free
  // samples.
  m_hSem = CreateSemaphore(nullptr, 0, 0x7FFFFFFF, nullptr);
  if (!m_hSem && phr) *phr = E_OUTOFMEMORY;
}

// Samples and their memory are not released here; the derived class has to do that in its own
// destructor.
CBaseAllocator::~CBaseAllocator() {
  if (m_hSem) CloseHandle(m_hSem);
}

STDMETHODIMP CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IMemAllocator)) return GetInterface(static_cast<IMemAllocator *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) {
  if (!request || !actual) return E_POINTER;
  CAutoLock lock(&m_cs);
  // Clearing the result first means that a refusal below leaves zeros in actual rather than stale
  // values.
  memset(actual, 0, sizeof *actual);
  if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
  // Samples still out were built with the old size, so the properties stay fixed until all of them
  // are back.
  if (m_lAllocated != m_lFree) return VFW_E_BUFFERS_OUTSTANDING;
  actual->cbBuffer = m_lSize = request->cbBuffer;
  actual->cBuffers = m_lCount = request->cBuffers;
  actual->cbAlign = m_lAlignment = request->cbAlign;
  actual->cbPrefix = m_lPrefix = request->cbPrefix;
  // Makes the next Commit call Alloc even if samples from an earlier layout still exist.
  m_bChanged = TRUE;
  return NOERROR;
}

STDMETHODIMP CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES *props) {
  if (!props) return E_POINTER;
  CAutoLock lock(&m_cs);
  props->cbBuffer = m_lSize;
  props->cBuffers = m_lCount;
  props->cbAlign = m_lAlignment;
  props->cbPrefix = m_lPrefix;
  return NOERROR;
}

STDMETHODIMP CBaseAllocator::Commit() {
  CAutoLock lock(&m_cs);
  // A repeated Commit takes no second reference, so a single Decommit balances any number of them.
  if (m_bCommitted) return NOERROR;
  if (m_lCount <= 0 || m_lSize <= 0) return VFW_E_SIZENOTSET;
  // A Commit while the previous Decommit still waits for samples keeps the
  // memory that is there.
  m_bDecommitInProgress = FALSE;
  if (m_lAllocated == 0 || m_bChanged) {
    HRESULT hr = Alloc();
    if (FAILED(hr)) return hr;
  }
  m_bCommitted = TRUE;
  // The allocator lives while it is committed.
  AddRef();
  return NOERROR;
}

STDMETHODIMP CBaseAllocator::Decommit() {
  bool release = false;
  {
    CAutoLock lock(&m_cs);
    if (!m_bCommitted) return NOERROR;
    m_bCommitted = FALSE;
    release = true;
    // With every sample back the memory can go at once. Otherwise the flag leaves the job to
    // ReleaseBuffer, which calls Free when the last sample returns.
    if (m_lFree == m_lAllocated) {
      Free();
    } else {
      m_bDecommitInProgress = TRUE;
    }
    // Every waiter wakes and sees the allocator decommitted.
    NotifySample();
    // NotifySample has already woken one waiter, so only the rest are released here: of three
    // waiters, one wakes above and two here.
    if (m_lWaiting > 0) {
      ReleaseSemaphore(m_hSem, m_lWaiting, nullptr);
      m_lWaiting = 0;
    }
  }
  // This drops the reference taken by Commit. It may destroy the allocator along with m_cs, so it
  // has to come after the lock's scope has ended.
  if (release) Release();
  return NOERROR;
}

// Wakes at most one waiter. The caller must hold m_cs, which guards m_lWaiting. With nobody
// waiting the semaphore is left alone, so unused wake-ups do not pile up.
void CBaseAllocator::NotifySample() {
  if (m_lWaiting > 0) {
    ReleaseSemaphore(m_hSem, 1, nullptr);
    --m_lWaiting;
  }
}

STDMETHODIMP CBaseAllocator::GetBuffer(IMediaSample **sample, REFERENCE_TIME *start, REFERENCE_TIME *end,
                                       DWORD flags) {
  if (!sample) return E_POINTER;
  *sample = nullptr;
  CMediaSample *s = nullptr;
  // Being woken does not guarantee a sample: another thread may have taken it first, or Decommit
  // may have woken everyone. Each pass therefore checks the committed state and the free list
  // again under the lock.
  for (;;) {
    {
      CAutoLock lock(&m_cs);
      if (!m_bCommitted) return VFW_E_NOT_COMMITTED;
      if (m_pFreeList) {
        s = m_pFreeList;
        m_pFreeList = s->m_pNext;
        s->m_pNext = nullptr;
        --m_lFree;
        break;
      }
      if (flags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
      // The waiter is counted before the lock is dropped. A sample returned between here and the
      // wait then raises the semaphore, and the wait ends at once instead of missing the wake-up.
      ++m_lWaiting;
    }
    WaitForSingleObject(m_hSem, INFINITE);
  }
  // Each sample that is out keeps the allocator alive.
  AddRef();
  // The count is set directly, since a sample on the free list has none. This one reference
  // belongs to the caller, whose final Release sends the sample back through ReleaseBuffer.
  s->m_cRef = 1;
  s->ClearProperties();
  // The times must follow ClearProperties, which would otherwise wipe their valid flags.
  if (start || end) s->SetTime(start, end);
  *sample = s;
  return NOERROR;
}

STDMETHODIMP CBaseAllocator::ReleaseBuffer(IMediaSample *sample) {
  if (!sample) return E_POINTER;
  // The cast is unchecked, so the sample must be a CMediaSample, and one that came from this
  // allocator, or the counts go wrong.
  CMediaSample *s = static_cast<CMediaSample *>(sample);
  {
    CAutoLock lock(&m_cs);
    // Samples are pushed and popped at the head, so the buffer returned last is handed out first.
    s->m_pNext = m_pFreeList;
    m_pFreeList = s;
    ++m_lFree;
    NotifySample();
    // Only the last sample to return after a Decommit gets here with equal counts. Free then
    // deletes it too, so s is not used afterwards.
    if (m_bDecommitInProgress && m_lFree == m_lAllocated) {
      m_bDecommitInProgress = FALSE;
      Free();
    }
  }
  // Gives up the reference that GetBuffer took for this sample. As in Decommit, it runs outside
  // the lock because it may destroy the allocator.
  Release();
  return NOERROR;
}

LONG CBaseAllocator::OutstandingSamples() {
  CAutoLock lock(&m_cs);
  // With four samples allocated and one on the free list, three are out.
  return m_lAllocated - m_lFree;
}

HRESULT CBaseAllocator::Alloc() {
  if (m_lCount <= 0 || m_lSize <= 0) return VFW_E_SIZENOTSET;
  m_bChanged = FALSE;
  return NOERROR;
}

// ---- CMemAllocator ----

CMemAllocator::CMemAllocator(LPCTSTR name, LPUNKNOWN outer, HRESULT *phr)
    : CBaseAllocator(name, outer, phr, TRUE, FALSE), m_pBuffer(nullptr) {}

// The cleanup belongs here and not in the base destructor, where a virtual call to Free would no
// longer reach this class. A committed allocator holds a reference to itself, so when the last
// Release leads here Decommit normally finds nothing to do.
CMemAllocator::~CMemAllocator() {
  Decommit();
  ReallyFree();
}

CUnknown *CALLBACK CMemAllocator::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  HRESULT hr = S_OK;
  CMemAllocator *a = new (std::nothrow) CMemAllocator(TEXT("Memory allocator"), outer, &hr);
  if (!a) {
    if (phr) *phr = E_OUTOFMEMORY;
    return nullptr;
  }
  // A constructor can report failure only through hr, for example when the semaphore could not be
  // created, so the half-made object is deleted here.
  if (FAILED(hr)) {
    if (phr) *phr = hr;
    delete a;
    return nullptr;
  }
  return a;
}

STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) {
  if (!request || !actual) return E_POINTER;
  LONG align = request->cbAlign;
  // A power of two shares no bits with the number below it: 16 & 15 is 0, while 12 & 11 is 8 and
  // is refused. Rejecting zero also matters to Alloc, which divides by the alignment.
  if (align <= 0 || (align & (align - 1)) != 0) return VFW_E_BADALIGN;
  if (request->cBuffers <= 0 || request->cbBuffer <= 0 || request->cbPrefix < 0) return E_INVALIDARG;
  // Each buffer (with its prefix) is rounded up to the alignment.
  long long each = (static_cast<long long>(request->cbBuffer) + request->cbPrefix + align - 1) / align * align;
  if (each * request->cBuffers > 0x7FFFFFF0LL) return E_OUTOFMEMORY;
  ALLOCATOR_PROPERTIES adjusted = *request;
  // The padding is handed to the caller as usable space. Asking for 1000 bytes with prefix 4 and
  // alignment 16 gives blocks of 1008, so cbBuffer becomes 1004.
  adjusted.cbBuffer = static_cast<LONG>(each - request->cbPrefix);
  return CBaseAllocator::SetProperties(&adjusted, actual);
}

HRESULT CMemAllocator::Alloc() {
  HRESULT hr = CBaseAllocator::Alloc();
  if (FAILED(hr)) return hr;
  ReallyFree();
  LONG align = m_lAlignment > 16 ? m_lAlignment : 16;
  // Repeats the rounding of SetProperties. Since the size was already adjusted there, it yields
  // the same block size: 1004 + 4 stays 1008.
  long long each = (static_cast<long long>(m_lSize) + m_lPrefix + m_lAlignment - 1) / m_lAlignment * m_lAlignment;
  long long total = each * m_lCount + align;
  m_pBuffer = static_cast<LPBYTE>(VtAlignedMalloc(static_cast<size_t>(total)));
  // ReallyFree has just zeroed the counts, so after this failure the next Commit tries to allocate
  // again.
  if (!m_pBuffer) return E_OUTOFMEMORY;
  LPBYTE base = m_pBuffer;
  uintptr_t misalign = reinterpret_cast<uintptr_t>(base) % static_cast<uintptr_t>(align);
  // Moves up to the next aligned address; the extra align bytes in total leave room for it. With
  // align 64 and a remainder of 16, base advances by 48.
  if (misalign) base += align - static_cast<LONG>(misalign);
  for (LONG i = 0; i < m_lCount; ++i) {
    // The start of each block is aligned, and the sample's pointer lies m_lPrefix bytes past it,
    // leaving the prefix directly before the data.
    CMediaSample *s = new (std::nothrow)
        CMediaSample(TEXT("Memory sample"), this, &hr, base + each * i + m_lPrefix, m_lSize);
    if (!s) return E_OUTOFMEMORY;
    s->m_pNext = m_pFreeList;
    m_pFreeList = s;
    ++m_lFree;
    ++m_lAllocated;
  }
  return NOERROR;
}

void CMemAllocator::Free() {
  // Decommitted with every sample back: the samples and memory go; the
  // next Commit makes them anew.
  ReallyFree();
}

// Deletes only what is on the free list, so every sample must be back before it is called. Samples
// are deleted directly, as their Release would put them back on the list. It can be called
// repeatedly, since the list, counts and buffer pointer are all reset.
void CMemAllocator::ReallyFree() {
  while (m_pFreeList) {
    CMediaSample *s = m_pFreeList;
    m_pFreeList = s->m_pNext;
    delete s;
  }
  m_lFree = 0;
  m_lAllocated = 0;
  VtAlignedFree(m_pBuffer);
  m_pBuffer = nullptr;
}
