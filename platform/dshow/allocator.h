// Media samples and the memory allocator.
#ifndef PLATFORM_DSHOW_ALLOCATOR_H_
#define PLATFORM_DSHOW_ALLOCATOR_H_

#include "platform/dshow/combase.h"
#include "platform/dshow/critsec.h"
#include "platform/dshow/mediatype.h"

class CBaseAllocator;

// A buffer of an allocator with its times, flags, actual length and an
// optional media type. When its last reference goes it returns to its
// allocator (its flags, times and type are then cleared).
class CMediaSample : public IMediaSample {
 public:
  CMediaSample(LPCTSTR name, CBaseAllocator *allocator, HRESULT *phr, LPBYTE buffer = nullptr,
               LONG length = 0);
  virtual ~CMediaSample();
  CMediaSample(const CMediaSample &) = delete;
  CMediaSample &operator=(const CMediaSample &) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  STDMETHODIMP GetPointer(BYTE **buffer) override;
  STDMETHODIMP_(LONG) GetSize() override;
  // VFW_E_SAMPLE_TIME_NOT_SET without a start time; VFW_S_NO_STOP_TIME (with
  // *end = start + 1) when only a start time is set.
  STDMETHODIMP GetTime(REFERENCE_TIME *start, REFERENCE_TIME *end) override;
  // start null clears both times; end null sets a start time only.
  STDMETHODIMP SetTime(REFERENCE_TIME *start, REFERENCE_TIME *end) override;
  STDMETHODIMP IsSyncPoint() override;
  STDMETHODIMP SetSyncPoint(BOOL sync_point) override;
  STDMETHODIMP IsPreroll() override;
  STDMETHODIMP SetPreroll(BOOL preroll) override;
  STDMETHODIMP_(LONG) GetActualDataLength() override;
  // VFW_E_BUFFER_OVERFLOW for a length above the buffer size (or negative).
  STDMETHODIMP SetActualDataLength(LONG length) override;
  // S_FALSE and *mt null when no type is attached; else a task-allocated
  // copy (free it with DeleteMediaType).
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **mt) override;
  // null removes the attached type.
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *mt) override;
  STDMETHODIMP IsDiscontinuity() override;
  STDMETHODIMP SetDiscontinuity(BOOL discontinuity) override;
  STDMETHODIMP GetMediaTime(LONGLONG *start, LONGLONG *end) override;
  STDMETHODIMP SetMediaTime(LONGLONG *start, LONGLONG *end) override;

  // Gives the sample a buffer (the allocator does this when committing).
  HRESULT SetPointer(BYTE *buffer, LONG length);

 protected:
  friend class CBaseAllocator;
  friend class CMemAllocator;

  enum : DWORD {
    Sample_SyncPoint = 0x01,
    Sample_Preroll = 0x02,
    Sample_Discontinuity = 0x04,
    Sample_TypeChanged = 0x08,
    Sample_TimeValid = 0x10,
    Sample_StopValid = 0x20,
    Sample_MediaTimeValid = 0x40,
  };
  void ClearProperties();

  LPCTSTR m_pName;
  DWORD m_dwFlags;
  BYTE *m_pBuffer;
  LONG m_lActual;
  LONG m_cbBuffer;
  CBaseAllocator *m_pAllocator;
  CMediaSample *m_pNext;
  REFERENCE_TIME m_Start;
  REFERENCE_TIME m_End;
  LONGLONG m_MediaStart;
  LONGLONG m_MediaEnd;
  AM_MEDIA_TYPE *m_pMediaType;
  volatile LONG m_cRef;
};

// The allocator's protocol: SetProperties while decommitted and with no
// sample outstanding, Commit, GetBuffer (blocks for a free sample unless
// AM_GBF_NOWAIT; a Decommit wakes waiters with VFW_E_NOT_COMMITTED), samples
// return on their last Release, Decommit (the memory goes once every sample is
// back). Each outstanding sample holds a reference on the allocator.
class CBaseAllocator : public CUnknown, public IMemAllocator {
 public:
  CBaseAllocator(LPCTSTR name, LPUNKNOWN outer, HRESULT *phr, BOOL event = TRUE,
                 BOOL enable_release_callback = FALSE);
  ~CBaseAllocator() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) override;
  STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES *props) override;
  STDMETHODIMP Commit() override;
  STDMETHODIMP Decommit() override;
  STDMETHODIMP GetBuffer(IMediaSample **sample, REFERENCE_TIME *start, REFERENCE_TIME *end,
                         DWORD flags) override;
  STDMETHODIMP ReleaseBuffer(IMediaSample *sample) override;

  BOOL IsCommitted() const { return m_bCommitted; }
  // Samples handed out and not yet returned.
  LONG OutstandingSamples();

 protected:
  // Creates the samples and their memory for the agreed properties.
  virtual HRESULT Alloc();
  // Frees the samples and their memory (all are back).
  virtual void Free() = 0;

  // Wakes GetBuffer callers when a sample comes back or the allocator is
  // decommitted.
  void NotifySample();

  CCritSec m_cs;  // guards everything below
  HANDLE m_hSem;     // one count per waiter to wake
  LONG m_lWaiting;   // GetBuffer callers blocked on m_hSem
  CMediaSample *m_pFreeList;  // samples waiting to be handed out
  LONG m_lFree;               // length of the free list
  LONG m_lAllocated;          // samples that exist
  LONG m_lCount;
  LONG m_lSize;
  LONG m_lAlignment;
  LONG m_lPrefix;
  BOOL m_bChanged;          // properties changed since the last Alloc
  BOOL m_bCommitted;
  BOOL m_bDecommitInProgress;  // decommitted with samples still out
};

// Allocates all buffers in one aligned block.
class CMemAllocator : public CBaseAllocator {
 public:
  CMemAllocator(LPCTSTR name, LPUNKNOWN outer, HRESULT *phr);
  ~CMemAllocator() override;

  // E_INVALIDARG for a non-positive count or size, VFW_E_BADALIGN for an
  // alignment that is not a power of two, E_OUTOFMEMORY when the total does
  // not fit in 31 bits.
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) override;

  static CUnknown *CALLBACK CreateInstance(LPUNKNOWN outer, HRESULT *phr);

 protected:
  HRESULT Alloc() override;
  void Free() override;
  void ReallyFree();

  LPBYTE m_pBuffer;
};

#endif  // PLATFORM_DSHOW_ALLOCATOR_H_
