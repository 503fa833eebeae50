/*
 * Provides a source, a transform and a sink whose choices a test sets through public fields and
 * whose behaviour it reads back the same way. Bytes given to Push travel as one sample from the
 * source to whatever it is connected to; the transform copies the data to an output sample, and
 * the sink stores data, times, flags and subtype. Lists of types and subtypes decide which
 * connections succeed. One counter shared by the three filters numbers their Pause and Stop calls,
 * so a test can compare the order across a graph.
 */
#include "test_filters.h"

#include <string.h>

#include <new>

CMediaType MakeVideoType(const GUID &subtype, LONG width, LONG height) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_VideoInfo);
  VIDEOINFOHEADER *vih = reinterpret_cast<VIDEOINFOHEADER *>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  // Clears the fields not set below, such as the frame time, so that types built from the same
  // arguments compare equal.
  memset(vih, 0, sizeof *vih);
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = width;
  vih->bmiHeader.biHeight = height;
  vih->bmiHeader.biPlanes = 1;
  // The depth is 32 bits for every subtype, so 64 x 48 gives 64 * 4 * 48 = 12288 bytes even for
  // YV12.
  vih->bmiHeader.biBitCount = 32;
  vih->bmiHeader.biCompression = subtype.Data1;
  // Must follow the width, height and bit count, from which the size is computed.
  vih->bmiHeader.biSizeImage = GetBitmapSize(&vih->bmiHeader);
  SetRect(&vih->rcSource, 0, 0, width, height);
  vih->rcTarget = vih->rcSource;
  mt.SetSampleSize(vih->bmiHeader.biSizeImage);
  return mt;
}

namespace {

bool Contains(const std::vector<GUID> &list, const GUID &g) {
  for (const GUID &x : list)
    if (x == g) return true;
  return false;
}

// CritCheckIn asks about the calling thread, so this must run on the thread whose locks are of
// interest. The taken flag tells a snapshot with no locks held from one never made.
LockSnapshot Snapshot(CTestTransform *f) {
  LockSnapshot s;
  s.filter = CritCheckIn(f->FilterLock()) != FALSE;
  s.receive = CritCheckIn(f->ReceiveLock()) != FALSE;
  s.taken = true;
  return s;
}

}  // namespace

// Incremented before use, so the first number is 1 and a 0 in paused_at or stopped_at means the
// method was never called.
std::atomic<int> g_state_sequence{0};

// ---- CTestTransform ----

STDMETHODIMP CTestTransform::Pause() {
  // Numbered before the base class runs, so the value marks when the call arrived; a repeated call
  // overwrites it.
  paused_at = ++g_state_sequence;
  return CTransformFilter::Pause();
}

STDMETHODIMP CTestTransform::Stop() {
  stopped_at = ++g_state_sequence;
  return CTransformFilter::Stop();
}

STDMETHODIMP CTestSource::Pause() {
  paused_at = ++g_state_sequence;
  return CBaseFilter::Pause();
}

STDMETHODIMP CTestSource::Stop() {
  stopped_at = ++g_state_sequence;
  return CBaseFilter::Stop();
}

STDMETHODIMP CTestSink::Pause() {
  paused_at = ++g_state_sequence;
  return CBaseFilter::Pause();
}

STDMETHODIMP CTestSink::Stop() {
  stopped_at = ++g_state_sequence;
  return CBaseFilter::Stop();
}

CTestTransform::CTestTransform(LPUNKNOWN outer, HRESULT *)
    : CTransformFilter(TEXT("Test transform"), outer, CLSID_TestTransform) {
  OutputDebugStringA("test transform created\n");
}

// The new object has no reference yet; the caller adds the first. A failed allocation gives a null
// return and, if phr is set, E_OUTOFMEMORY.
CUnknown *CALLBACK CTestTransform::CreateInstance(LPUNKNOWN outer, HRESULT *phr) {
  CTestTransform *f = new (std::nothrow) CTestTransform(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

HRESULT CTestTransform::CheckInputType(const CMediaType *mt) {
  if (*mt->Type() != MEDIATYPE_Video || !Contains(accept_in, *mt->Subtype())) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

// The two sides are checked separately: any accepted subtype goes with any offered one, and
// picture sizes are not compared.
HRESULT CTestTransform::CheckTransform(const CMediaType *in, const CMediaType *out) {
  if (CheckInputType(in) != S_OK) return E_FAIL;
  if (*out->Type() != MEDIATYPE_Video || !Contains(offer_out, *out->Subtype())) return E_FAIL;
  return S_OK;
}

HRESULT CTestTransform::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) {
  props->cBuffers = 2;
  props->cbBuffer = buffer_size;
  ALLOCATOR_PROPERTIES actual;
  HRESULT hr = allocator->SetProperties(props, &actual);
  if (FAILED(hr)) return hr;
  // SetProperties can succeed and still grant less than was asked, so the actual size decides.
  return actual.cbBuffer < buffer_size ? E_FAIL : S_OK;
}

HRESULT CTestTransform::GetMediaType(int position, CMediaType *mt) {
  if (position < 0) return E_INVALIDARG;
  // This is a success code, so a caller that tests only with FAILED would not notice the end of
  // the list.
  if (position >= static_cast<int>(offer_out.size())) return VFW_S_NO_MORE_ITEMS;
  const CMediaType &in = m_pInput->CurrentMediaType();
  // An input type without a format block leads to a 16 x 16 output type.
  const VIDEOINFOHEADER *vih = reinterpret_cast<const VIDEOINFOHEADER *>(in.Format());
  *mt = MakeVideoType(offer_out[static_cast<size_t>(position)], vih ? vih->bmiHeader.biWidth : 16,
                      vih ? vih->bmiHeader.biHeight : 16);
  return S_OK;
}

HRESULT CTestTransform::Transform(IMediaSample *in, IMediaSample *out) {
  BYTE *src = nullptr, *dst = nullptr;
  in->GetPointer(&src);
  out->GetPointer(&dst);
  LONG n = in->GetActualDataLength();
  // A sample too long for the output buffer is refused whole, not cut short.
  if (n > out->GetSize()) return E_FAIL;
  memcpy(dst, src, static_cast<size_t>(n));
  out->SetActualDataLength(n);
  return S_OK;
}

HRESULT CTestTransform::StartStreaming() {
  // Recorded before start_result is returned, so a failure set by the test still leaves a snapshot
  // and a count.
  at_start = Snapshot(this);
  ++starts;
  return start_result;
}

HRESULT CTestTransform::StopStreaming() {
  at_stop = Snapshot(this);
  ++stops;
  return S_OK;
}

HRESULT CTestTransform::AlterQuality(Quality q) {
  last_late = q.Late;
  ++quality_messages;
  return alter_result;
}

HRESULT CTestTransform::Receive(IMediaSample *sample) {
  // Taken before the base class's Receive runs, so it shows the locks already held on entry.
  at_receive = Snapshot(this);
  ++receives;
  return CTransformFilter::Receive(sample);
}

// ---- CTestSource ----

CTestSourcePin::CTestSourcePin(CTestSource *filter, CCritSec *lock, HRESULT *phr)
    : CBaseOutputPin(TEXT("Test source pin"), filter, lock, phr, VT_WIDE("Out")) {}

// The whole type must equal an entry, format block included. A refusal is S_FALSE, so compare the
// result with S_OK.
HRESULT CTestSourcePin::CheckMediaType(const CMediaType *mt) {
  for (const CMediaType &t : types)
    if (t == *mt) return S_OK;
  return S_FALSE;
}

HRESULT CTestSourcePin::GetMediaType(int position, CMediaType *mt) {
  if (position < 0) return E_INVALIDARG;
  if (position >= static_cast<int>(types.size())) return VFW_S_NO_MORE_ITEMS;
  *mt = types[static_cast<size_t>(position)];
  return S_OK;
}

HRESULT CTestSourcePin::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) {
  props->cBuffers = 1;
  props->cbBuffer = 4096;
  ALLOCATOR_PROPERTIES actual;
  // The granted size is not compared here; Push checks its data against the real buffer.
  return allocator->SetProperties(props, &actual);
}

// Quality messages end at the source: they are counted and go no further.
STDMETHODIMP CTestSourcePin::Notify(IBaseFilter *, Quality) {
  ++quality_messages;
  return S_OK;
}

CTestSource::CTestSource(HRESULT *phr)
    : CBaseFilter(TEXT("Test source"), nullptr, &m_lock, GUID_NULL), m_pin(this, &m_lock, phr) {}

HRESULT CTestSource::Push(const std::string &bytes, REFERENCE_TIME start, bool sync, bool discontinuity) {
  IMediaSample *sample = nullptr;
  // The sample comes with a reference that each later path must release, or its buffer never
  // returns to the allocator.
  HRESULT hr = m_pin.GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE *p = nullptr;
  sample->GetPointer(&p);
  // For example, 5000 bytes do not fit a 4096-byte buffer; the sample is given back undelivered.
  if (static_cast<LONG>(bytes.size()) > sample->GetSize()) {
    sample->Release();
    return E_INVALIDARG;
  }
  memcpy(p, bytes.data(), bytes.size());
  sample->SetActualDataLength(static_cast<LONG>(bytes.size()));
  // Samples last 1000 units of 100 ns: a start of 5000 gives a stop of 6000.
  REFERENCE_TIME stop = start + 1000;
  sample->SetTime(&start, &stop);
  sample->SetSyncPoint(sync);
  sample->SetDiscontinuity(discontinuity);
  hr = m_pin.Deliver(sample);
  sample->Release();
  return hr;
}

// ---- CTestSink ----

CTestSinkPin::CTestSinkPin(CTestSink *filter, CCritSec *lock, HRESULT *phr)
    : CBaseInputPin(TEXT("Test sink pin"), filter, lock, phr, VT_WIDE("In")), m_sink(filter) {}

STDMETHODIMP CTestSinkPin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IPinConnection)) {
    // Lets a test hide the interface and play a sink without dynamic connection support.
    if (!offer_pin_connection) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    return GetInterface(static_cast<IPinConnection *>(this), ppv);
  }
  return CBaseInputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CTestSinkPin::CheckMediaType(const CMediaType *mt) {
  if (*mt->Type() != MEDIATYPE_Video || !Contains(accept, *mt->Subtype())) return S_FALSE;
  return S_OK;
}

STDMETHODIMP CTestSinkPin::Receive(IMediaSample *sample) {
  // The base class decides first: with anything but S_OK, such as S_FALSE during a flush, nothing
  // is recorded.
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  // A type that arrives with a sample is in force from this sample on.
  AM_MEDIA_TYPE *mt = nullptr;
  if (sample->GetMediaType(&mt) == S_OK && mt) {
    CMediaType type(*mt);
    SetMediaType(&type);
    DeleteMediaType(mt);
  }
  ReceivedSample r;
  BYTE *p = nullptr;
  sample->GetPointer(&p);
  // The bytes are copied because the buffer can be reused once the sample is released.
  r.data.assign(reinterpret_cast<const char *>(p), static_cast<size_t>(sample->GetActualDataLength()));
  r.time_result = sample->GetTime(&r.start, &r.stop);
  r.sync = sample->IsSyncPoint() == S_OK;
  r.discontinuity = sample->IsDiscontinuity() == S_OK;
  // Read after the type change above, so the first sample of a new type is already recorded under
  // it.
  r.subtype = m_mt.subtype;
  // Keeps deliveries on different threads from appending at once.
  CAutoLock lock(&m_samples_lock);
  samples.push_back(r);
  // The sample is stored even when the test has set a failure code here.
  return receive_result;
}

STDMETHODIMP CTestSinkPin::EndOfStream() {
  ++end_of_streams;
  m_sink->NotifyEvent(EC_COMPLETE, S_OK, 0);
  return S_OK;
}

STDMETHODIMP CTestSinkPin::BeginFlush() {
  ++begin_flushes;
  return CBaseInputPin::BeginFlush();
}

STDMETHODIMP CTestSinkPin::EndFlush() {
  ++end_flushes;
  return CBaseInputPin::EndFlush();
}

STDMETHODIMP CTestSinkPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  ++new_segments;
  return CBaseInputPin::NewSegment(start, stop, rate);
}

// A type proposed while connected goes through the usual QueryAccept, so the accept list decides
// here too.
STDMETHODIMP CTestSinkPin::DynamicQueryAccept(const AM_MEDIA_TYPE *mt) { return QueryAccept(mt); }
STDMETHODIMP CTestSinkPin::NotifyEndOfStream(HANDLE) { return S_OK; }
STDMETHODIMP CTestSinkPin::DynamicDisconnect() {
  // DisconnectInternal expects its caller to hold the pin's lock.
  CAutoLock lock(m_pLock);
  return DisconnectInternal();
}

CTestSink::CTestSink(HRESULT *phr) : CBaseFilter(TEXT("Test sink"), nullptr, &m_lock, GUID_NULL), m_pin(this, &m_lock, phr) {}

HRESULT CTestSink::SendQuality(REFERENCE_TIME late) {
  // GetConnected adds no reference, so only qc is released below.
  IPin *upstream = m_pin.GetConnected();
  if (!upstream) return VFW_E_NOT_CONNECTED;
  IQualityControl *qc = nullptr;
  HRESULT hr = upstream->QueryInterface(IID_IQualityControl, reinterpret_cast<void **>(&qc));
  if (FAILED(hr)) return hr;
  // The proportion is in thousandths, so 1000 asks for an unchanged rate and late alone carries
  // the news.
  Quality q{Famine, 1000, late, 0};
  hr = qc->Notify(this, q);
  qc->Release();
  return hr;
}
