// Small filters for the platform tests: a pass-through transform that records
// which locks are held when its streaming methods run, a source that pushes
// samples on the caller's thread, and a sink that records what it receives
// and takes new types while connected (IPinConnection).
#ifndef TESTS_PLATFORM_TEST_FILTERS_H_
#define TESTS_PLATFORM_TEST_FILTERS_H_

#include <atomic>
#include <string>
#include <vector>

#include "platform/dshow/baseclasses.h"

// {0C0A1D3E-5B7F-4E21-9D8A-3C6B2E1F4A01}
VT_DEFINE_GUID(CLSID_TestTransform, 0x0C0A1D3E, 0x5B7F, 0x4E21, 0x9D, 0x8A, 0x3C, 0x6B, 0x2E, 0x1F, 0x4A, 0x01);
// Test subtypes: FourCCs 'TSTA', 'TSTB', 'TSTC'.
VT_DEFINE_GUID(MEDIASUBTYPE_TestA, 0x41545354, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
VT_DEFINE_GUID(MEDIASUBTYPE_TestB, 0x42545354, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
VT_DEFINE_GUID(MEDIASUBTYPE_TestC, 0x43545354, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);

// A video type of the given subtype with a VIDEOINFOHEADER of width x height.
CMediaType MakeVideoType(const GUID &subtype, LONG width, LONG height);

// Order in which filters were paused and stopped (a process-wide counter).
extern std::atomic<int> g_state_sequence;

struct LockSnapshot {
  bool filter = false;
  bool receive = false;
  bool taken = false;
};

// Copies input samples to output samples. Accepts video input of the
// subtypes in accept_in; offers the subtypes in offer_out at the input's size.
class CTestTransform : public CTransformFilter {
 public:
  CTestTransform(LPUNKNOWN outer, HRESULT *phr);
  static CUnknown *CALLBACK CreateInstance(LPUNKNOWN outer, HRESULT *phr);

  HRESULT CheckInputType(const CMediaType *mt) override;
  HRESULT CheckTransform(const CMediaType *in, const CMediaType *out) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override;
  HRESULT GetMediaType(int position, CMediaType *mt) override;
  HRESULT Transform(IMediaSample *in, IMediaSample *out) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT AlterQuality(Quality q) override;
  HRESULT Receive(IMediaSample *sample) override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Stop() override;
  int paused_at = 0, stopped_at = 0;

  CTransformInputPin *InputPin() { GetPin(0); return m_pInput; }
  CTransformOutputPin *OutputPin() { GetPin(1); return m_pOutput; }
  CCritSec *ReceiveLock() { return &m_csReceive; }
  CCritSec *FilterLock() { return &m_csFilter; }

  std::vector<GUID> accept_in{MEDIASUBTYPE_TestA, MEDIASUBTYPE_TestB};
  std::vector<GUID> offer_out{MEDIASUBTYPE_TestA, MEDIASUBTYPE_TestB};
  LONG buffer_size = 4096;
  HRESULT start_result = S_OK;
  HRESULT alter_result = S_OK;  // S_FALSE passes quality messages upstream
  LockSnapshot at_start, at_stop, at_receive;
  std::atomic<int> starts{0}, stops{0}, receives{0}, quality_messages{0};
  REFERENCE_TIME last_late = 0;
};

class CTestSource;

class CTestSourcePin : public CBaseOutputPin {
 public:
  CTestSourcePin(CTestSource *filter, CCritSec *lock, HRESULT *phr);
  HRESULT CheckMediaType(const CMediaType *mt) override;
  HRESULT GetMediaType(int position, CMediaType *mt) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override;
  STDMETHODIMP Notify(IBaseFilter *self, Quality q) override;

  std::vector<CMediaType> types;  // offered and accepted, in order
  std::atomic<int> quality_messages{0};
};

// A source with one output pin; Push delivers one sample on the calling thread.
class CTestSource : public CBaseFilter {
 public:
  explicit CTestSource(HRESULT *phr);
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }

  HRESULT Push(const std::string &bytes, REFERENCE_TIME start, bool sync = true, bool discontinuity = false);
  HRESULT EndOfStream() { return m_pin.DeliverEndOfStream(); }
  STDMETHODIMP Pause() override;
  STDMETHODIMP Stop() override;
  int paused_at = 0, stopped_at = 0;
  CTestSourcePin *Pin() { return &m_pin; }

 private:
  CCritSec m_lock;
  CTestSourcePin m_pin;
};

class CTestSink;

struct ReceivedSample {
  std::string data;
  REFERENCE_TIME start = 0, stop = 0;
  HRESULT time_result = S_OK;
  bool sync = false, discontinuity = false;
  GUID subtype = GUID_NULL;  // the type in force when it arrived
};

class CTestSinkPin : public CBaseInputPin, public IPinConnection {
 public:
  CTestSinkPin(CTestSink *filter, CCritSec *lock, HRESULT *phr);
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  HRESULT CheckMediaType(const CMediaType *mt) override;
  STDMETHODIMP Receive(IMediaSample *sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

  // IPinConnection
  STDMETHODIMP DynamicQueryAccept(const AM_MEDIA_TYPE *mt) override;
  STDMETHODIMP NotifyEndOfStream(HANDLE event) override;
  STDMETHODIMP IsEndPin() override { return S_OK; }
  STDMETHODIMP DynamicDisconnect() override;

  std::vector<GUID> accept{MEDIASUBTYPE_TestB};
  bool offer_pin_connection = true;
  HRESULT receive_result = S_OK;
  std::vector<ReceivedSample> samples;
  std::atomic<int> end_of_streams{0}, begin_flushes{0}, end_flushes{0}, new_segments{0};

 private:
  CCritSec m_samples_lock;
  CTestSink *m_sink;
};

// A renderer: one input pin; EndOfStream raises EC_COMPLETE.
class CTestSink : public CBaseFilter {
 public:
  explicit CTestSink(HRESULT *phr);
  int GetPinCount() override { return 1; }
  CBasePin *GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  CTestSinkPin *Pin() { return &m_pin; }
  // Sends a quality message upstream through the connected output pin.
  HRESULT SendQuality(REFERENCE_TIME late);
  STDMETHODIMP Pause() override;
  STDMETHODIMP Stop() override;
  int paused_at = 0, stopped_at = 0;

 private:
  CCritSec m_lock;
  CTestSinkPin m_pin;
};

// Creates a filter with one reference.
template <class T>
T *NewFilter() {
  HRESULT hr = S_OK;
  T *f = new T(&hr);
  f->NonDelegatingAddRef();
  return f;
}
inline CTestTransform *NewTransform() {
  HRESULT hr = S_OK;
  CTestTransform *f = new CTestTransform(nullptr, &hr);
  f->NonDelegatingAddRef();
  return f;
}

#endif  // TESTS_PLATFORM_TEST_FILTERS_H_
