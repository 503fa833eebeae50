// CBaseFilter, CBasePin, the pin and media-type enumerators, CBaseOutputPin
// and CBaseInputPin.
#ifndef PLATFORM_DSHOW_FILTER_H_
#define PLATFORM_DSHOW_FILTER_H_

#include <atomic>

#include "platform/dshow/allocator.h"
#include "platform/dshow/combase.h"
#include "platform/dshow/critsec.h"
#include "platform/dshow/mediatype.h"

class CBasePin;

// A filter: state (stopped, paused, running), the graph it belongs to and
// its event sink, the reference clock, its pins (through GetPinCount/GetPin).
// m_pLock (given by the derived class) guards the state.
class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
 public:
  CBaseFilter(LPCTSTR name, LPUNKNOWN outer, CCritSec *lock, REFCLSID clsid);
  CBaseFilter(LPCTSTR name, LPUNKNOWN outer, CCritSec *lock, REFCLSID clsid, HRESULT *phr);
  ~CBaseFilter() override;

  DECLARE_IUNKNOWN
  // IBaseFilter, IMediaFilter, IPersist, IAMovieSetup, IUnknown.
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // IPersist
  STDMETHODIMP GetClassID(CLSID *clsid) override;

  // IMediaFilter. Stop makes every connected pin inactive, Pause (from
  // stopped) makes them active, Run (pausing first when stopped) passes the
  // start time to each connected pin.
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME start) override;
  STDMETHODIMP GetState(DWORD milliseconds_timeout, FILTER_STATE *state) override;
  STDMETHODIMP SetSyncSource(IReferenceClock *clock) override;
  STDMETHODIMP GetSyncSource(IReferenceClock **clock) override;

  // The current stream time: clock time minus the start time (VFW_E_NO_CLOCK
  // without a clock).
  virtual HRESULT StreamTime(REFERENCE_TIME &time);

  // IBaseFilter
  STDMETHODIMP EnumPins(IEnumPins **enum_pins) override;
  // Finds a pin by the name it was given (E_POINTER, VFW_E_NOT_FOUND).
  STDMETHODIMP FindPin(LPCWSTR id, IPin **pin) override;
  STDMETHODIMP QueryFilterInfo(FILTER_INFO *info) override;
  // Keeps the graph (no reference) and its IMediaEventSink (no reference).
  STDMETHODIMP JoinFilterGraph(IFilterGraph *graph, LPCWSTR name) override;
  STDMETHODIMP QueryVendorInfo(LPWSTR *vendor_info) override;

  // IAMovieSetup: registers or unregisters GetSetupData's filter record.
  STDMETHODIMP Register() override;
  STDMETHODIMP Unregister() override;

  // The pin version: raised whenever the set of pins changes.
  virtual LONG GetPinVersion();
  void IncrementPinVersion();
  virtual int GetPinCount() = 0;
  // The n-th pin, no reference added; null past the end.
  virtual CBasePin *GetPin(int n) = 0;
  // The filter's registration record (none by default).
  virtual LPAMOVIESETUP_FILTER GetSetupData();

  BOOL IsActive();
  BOOL IsStopped();
  IFilterGraph *GetFilterGraph() { return m_pGraph; }

  // Hands an event to the graph's event sink; EC_COMPLETE gets the filter's
  // IBaseFilter as its second parameter. E_NOTIMPL when not in a graph.
  HRESULT NotifyEvent(LONG event_code, LONG_PTR param1, LONG_PTR param2);
  // Asks the graph to reconnect a pin (E_NOINTERFACE when the graph cannot).
  HRESULT ReconnectPin(IPin *pin, const AM_MEDIA_TYPE *mt);

 protected:
  // Written under the filter lock by state changes, read by the streaming thread without it.
  std::atomic<FILTER_STATE> m_State;
  IReferenceClock *m_pClock;
  REFERENCE_TIME m_tStart;
  CLSID m_clsid;
  CCritSec *m_pLock;
  WCHAR *m_pName;  // the name given by JoinFilterGraph (owned)
  IFilterGraph *m_pGraph;
  IMediaEventSink *m_pSink;
  LONG m_PinVersion;

  friend class CBasePin;
};

// A pin: connection (type agreement as DirectShow does it), the connected
// pin and type, quality sink, flush and stream state. Its IUnknown is the
// filter's: pins live as long as their filter.
class CBasePin : public CUnknown, public IPin, public IQualityControl {
 public:
  CBasePin(LPCTSTR object_name, CBaseFilter *filter, CCritSec *lock, HRESULT *phr, LPCWSTR name,
           PIN_DIRECTION dir);
  ~CBasePin() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  // The filter's count.
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

  // IPin
  // Negotiates with receive_pin: a fully specified mt is tried alone; else
  // the receiving pin's types, then this pin's, each filtered by a partial mt.
  STDMETHODIMP Connect(IPin *receive_pin, const AM_MEDIA_TYPE *mt) override;
  // Also the dynamic change: the pin this one is connected to may offer a
  // new type; it is taken (SetMediaType) when CheckMediaType accepts it, in
  // any state. Other pins get VFW_E_ALREADY_CONNECTED.
  STDMETHODIMP ReceiveConnection(IPin *connector, const AM_MEDIA_TYPE *mt) override;
  STDMETHODIMP Disconnect() override;
  STDMETHODIMP ConnectedTo(IPin **pin) override;
  STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE *mt) override;
  STDMETHODIMP QueryPinInfo(PIN_INFO *info) override;
  STDMETHODIMP QueryDirection(PIN_DIRECTION *dir) override;
  STDMETHODIMP QueryId(LPWSTR *id) override;
  // S_OK when CheckMediaType accepts the type, else S_FALSE.
  STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE *mt) override;
  STDMETHODIMP EnumMediaTypes(IEnumMediaTypes **enum_types) override;
  STDMETHODIMP QueryInternalConnections(IPin **pins, ULONG *count) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override = 0;
  STDMETHODIMP EndFlush() override = 0;
  // Records the segment.
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

  // IQualityControl: to the sink set with SetSink (E_NOTIMPL without one).
  STDMETHODIMP Notify(IBaseFilter *self, Quality q) override;
  STDMETHODIMP SetSink(IQualityControl *sink) override;

  // Overridables of the connection.
  virtual HRESULT CheckMediaType(const CMediaType *mt) = 0;
  virtual HRESULT SetMediaType(const CMediaType *mt);
  virtual HRESULT CheckConnect(IPin *pin);
  virtual HRESULT BreakConnect();
  virtual HRESULT CompleteConnect(IPin *receive_pin);
  // The position-th type this pin offers: S_OK, VFW_S_NO_MORE_ITEMS past the
  // end, E_INVALIDARG for a negative position (the default offers none).
  virtual HRESULT GetMediaType(int position, CMediaType *mt);
  virtual LONG GetMediaTypeVersion();
  void IncrementTypeVersion();
  // State changes of the filter.
  virtual HRESULT Active();
  virtual HRESULT Inactive();
  virtual HRESULT Run(REFERENCE_TIME start);

  BOOL IsConnected() { return m_Connected != nullptr; }
  IPin *GetConnected() { return m_Connected; }
  BOOL IsStopped() { return m_pFilter->m_State == State_Stopped; }
  BOOL IsFlushing() { return m_bFlushing; }
  CMediaType &CurrentMediaType() { return m_mt; }
  LPWSTR Name() { return m_pName; }
  REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
  REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
  double CurrentRate() const { return m_dRate; }
  // The quality sink set with SetSink (no reference), or null.
  IQualityControl *QualitySink() { return m_pQSink; }

 protected:
  virtual HRESULT AgreeMediaType(IPin *receive_pin, const CMediaType *mt);
  virtual HRESULT AttemptConnection(IPin *receive_pin, const CMediaType *mt);
  virtual HRESULT TryMediaTypes(IPin *receive_pin, const CMediaType *mt, IEnumMediaTypes *types);
  virtual HRESULT DisconnectInternal();
  // Whether a connection is refused outright in the current state.
  virtual BOOL CanReconnectWhenActive() { return FALSE; }

  WCHAR *m_pName;
  IPin *m_Connected;
  PIN_DIRECTION m_dir;
  CCritSec *m_pLock;
  // The two flags the streaming thread reads without the filter lock.
  std::atomic<BOOL> m_bRunTimeError;
  BOOL m_bCanReconnectWhenActive;
  BOOL m_bTryMyTypesFirst;
  CBaseFilter *m_pFilter;
  IQualityControl *m_pQSink;
  LONG m_TypeVersion;
  CMediaType m_mt;
  REFERENCE_TIME m_tStart;
  REFERENCE_TIME m_tStop;
  double m_dRate;
  std::atomic<BOOL> m_bFlushing;
};

// What the enumerators (pins, media types, a graph's filters) share: a
// reference count of their own, QueryInterface for the one interface they
// enumerate through, the checks every Next makes first, and Clone (refused
// once out of sync).
template <class Interface>
class CEnumerator : public Interface {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, m_iid) || IsEqualIID(riid, IID_IUnknown))
      return GetInterface(static_cast<Interface *>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }
  STDMETHODIMP_(ULONG) Release() override {
    LONG ref = InterlockedDecrement(&m_cRef);
    if (ref == 0) delete this;
    return static_cast<ULONG>(ref);
  }
  STDMETHODIMP Clone(Interface **clone) override {
    if (!clone) return E_POINTER;
    if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
    Interface *e = Copy();
    if (!e) return E_OUTOFMEMORY;
    e->AddRef();
    *clone = e;
    return NOERROR;
  }

 protected:
  explicit CEnumerator(REFIID iid) : m_iid(iid), m_cRef(0) {}
  virtual ~CEnumerator() = default;

  // Whether what is enumerated changed since the enumerator (re)started.
  virtual BOOL AreWeOutOfSync() = 0;
  // A new enumerator at the same place (no reference yet), or null.
  virtual Interface *Copy() = 0;
  // What Next checks before it fetches: the array (E_POINTER), a count
  // above one without fetched (E_INVALIDARG), then the version; fetched is
  // zeroed once the array is there. S_OK when Next may go on.
  HRESULT CheckNext(const void *items, ULONG count, ULONG *fetched) {
    if (!items) return E_POINTER;
    if (count > 1 && !fetched) return E_INVALIDARG;
    if (fetched) *fetched = 0;
    return AreWeOutOfSync() ? VFW_E_ENUM_OUT_OF_SYNC : S_OK;
  }

 private:
  IID m_iid;
  volatile LONG m_cRef;
};

// Enumerates the pins of a filter; fails with VFW_E_ENUM_OUT_OF_SYNC once the
// filter's pin version changed (Reset starts again).
class CEnumPins : public CEnumerator<IEnumPins> {
 public:
  CEnumPins(CBaseFilter *filter, CEnumPins *source);
  ~CEnumPins() override;
  STDMETHODIMP Next(ULONG count, IPin **pins, ULONG *fetched) override;
  STDMETHODIMP Skip(ULONG count) override;
  STDMETHODIMP Reset() override;

 private:
  BOOL AreWeOutOfSync() override;
  IEnumPins *Copy() override;
  int m_Position;
  int m_PinCount;
  CBaseFilter *m_pFilter;  // a reference is held
  LONG m_Version;
};

// Enumerates the types a pin offers through GetMediaType (task-allocated;
// the caller frees each with DeleteMediaType).
class CEnumMediaTypes : public CEnumerator<IEnumMediaTypes> {
 public:
  CEnumMediaTypes(CBasePin *pin, CEnumMediaTypes *source);
  ~CEnumMediaTypes() override;
  STDMETHODIMP Next(ULONG count, AM_MEDIA_TYPE **types, ULONG *fetched) override;
  STDMETHODIMP Skip(ULONG count) override;
  STDMETHODIMP Reset() override;

 private:
  BOOL AreWeOutOfSync() override;
  IEnumMediaTypes *Copy() override;
  int m_Position;
  CBasePin *m_pPin;  // a reference is held
  LONG m_Version;
};

// An output pin that delivers through the connected pin's IMemInputPin with
// an allocator agreed at connection.
class CBaseOutputPin : public CBasePin {
 public:
  CBaseOutputPin(LPCTSTR object_name, CBaseFilter *filter, CCritSec *lock, HRESULT *phr,
                 LPCWSTR name);
  ~CBaseOutputPin() override;

  // Agrees the allocator (DecideAllocator).
  HRESULT CompleteConnect(IPin *receive_pin) override;
  // The connected pin must have IMemInputPin.
  HRESULT CheckConnect(IPin *pin) override;
  // Releases the allocator and IMemInputPin.
  HRESULT BreakConnect() override;
  // Commit and decommit the allocator.
  HRESULT Active() override;
  HRESULT Inactive() override;

  // The allocator choice as DirectShow makes it: the downstream pin's
  // requirements (an alignment of 0 becomes 1), its allocator first, then our
  // own (InitAllocator), each sized by DecideBufferSize and announced with
  // NotifyAllocator.
  virtual HRESULT DecideAllocator(IMemInputPin *pin, IMemAllocator **allocator);
  virtual HRESULT InitAllocator(IMemAllocator **allocator);
  virtual HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) = 0;

  // A sample of the agreed allocator (VFW_E_NO_ALLOCATOR when not connected).
  virtual HRESULT GetDeliveryBuffer(IMediaSample **sample, REFERENCE_TIME *start,
                                    REFERENCE_TIME *end, DWORD flags);
  // IMemInputPin::Receive of the connected pin (VFW_E_NOT_CONNECTED when none).
  virtual HRESULT Deliver(IMediaSample *sample);
  virtual HRESULT DeliverEndOfStream();
  virtual HRESULT DeliverBeginFlush();
  virtual HRESULT DeliverEndFlush();
  virtual HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

  // Upstream calls on an output pin: E_UNEXPECTED.
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

  IMemAllocator *Allocator() { return m_pAllocator; }

 protected:
  IMemAllocator *m_pAllocator;
  IMemInputPin *m_pInputPin;
};

// An input pin that receives samples through IMemInputPin.
class CBaseInputPin : public CBasePin, public IMemInputPin {
 public:
  CBaseInputPin(LPCTSTR object_name, CBaseFilter *filter, CCritSec *lock, HRESULT *phr,
                LPCWSTR name);
  ~CBaseInputPin() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // IMemInputPin
  // The allocator notified by upstream, else a new memory allocator.
  STDMETHODIMP GetAllocator(IMemAllocator **allocator) override;
  STDMETHODIMP NotifyAllocator(IMemAllocator *allocator, BOOL read_only) override;
  // E_NOTIMPL: no requirements.
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES *props) override;
  // Checks the streaming state and a type attached to the sample (a refused
  // type: end of stream downstream, EC_ERRORABORT, VFW_E_INVALIDMEDIATYPE).
  STDMETHODIMP Receive(IMediaSample *sample) override;
  STDMETHODIMP ReceiveMultiple(IMediaSample **samples, LONG count, LONG *processed) override;
  STDMETHODIMP ReceiveCanBlock() override;

  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;

  HRESULT BreakConnect() override;
  HRESULT Inactive() override;
  // VFW_E_WRONG_STATE when stopped, S_FALSE while flushing,
  // VFW_E_RUNTIME_ERROR after a runtime error, else S_OK.
  virtual HRESULT CheckStreaming();
  BOOL IsReadOnly() { return m_bReadOnly; }

 protected:
  IMemAllocator *m_pAllocator;
  BOOL m_bReadOnly;
};

#endif  // PLATFORM_DSHOW_FILTER_H_
