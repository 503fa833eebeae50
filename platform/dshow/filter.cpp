// CBaseFilter and CEnumPins.
#include "platform/dshow/filter.h"

#include <string.h>

#include <new>

#include "platform/dshow/mapper.h"
#include "platform/dshow/registration.h"

namespace {

// Implements what a filter needs whatever its media: the stopped, paused and running states, the
// clock, graph membership and pin enumeration. State changes happen under the filter's lock and
// are passed to the connected pins, and a start from Stopped goes through Pause first. CEnumPins
// walks the same pins without taking that lock itself; it compares a saved pin version with the
// filter's to notice changes. CopyWide duplicates a string with its terminator and gives null for
// null input or a failed allocation.
WCHAR *CopyWide(LPCWSTR text) {
  if (!text) return nullptr;
  size_t n = VtWideLength(text);
  WCHAR *copy = new (std::nothrow) WCHAR[n + 1];
  if (copy) memcpy(copy, text, (n + 1) * sizeof(WCHAR));
  return copy;
}

}  // namespace

CBaseFilter::CBaseFilter(LPCTSTR name, LPUNKNOWN outer, CCritSec *lock, REFCLSID clsid)
    : CUnknown(name, outer),
      m_State(State_Stopped),
      m_pClock(nullptr),
      m_tStart(0),
      m_clsid(clsid),
      m_pLock(lock),
      m_pName(nullptr),
      m_pGraph(nullptr),
      m_pSink(nullptr),
      m_PinVersion(1) {}

CBaseFilter::CBaseFilter(LPCTSTR name, LPUNKNOWN outer, CCritSec *lock, REFCLSID clsid, HRESULT *)
    : CBaseFilter(name, outer, lock, clsid) {}

// Only the name and the clock are owned here. The graph and the sink are held without references,
// so they must not be released.
CBaseFilter::~CBaseFilter() {
  delete[] m_pName;
  if (m_pClock) m_pClock->Release();
}

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IBaseFilter)) return GetInterface(static_cast<IBaseFilter *>(this), ppv);
  if (IsEqualIID(riid, IID_IMediaFilter)) return GetInterface(static_cast<IMediaFilter *>(this), ppv);
  if (IsEqualIID(riid, IID_IPersist)) return GetInterface(static_cast<IPersist *>(this), ppv);
  if (IsEqualIID(riid, IID_IAMovieSetup)) return GetInterface(static_cast<IAMovieSetup *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID *clsid) {
  if (!clsid) return E_POINTER;
  *clsid = m_clsid;
  return NOERROR;
}

STDMETHODIMP CBaseFilter::Stop() {
  CAutoLock lock(m_pLock);
  HRESULT result = NOERROR;
  if (m_State != State_Stopped) {
    int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin *pin = GetPin(i);
      if (pin && pin->IsConnected()) {
        HRESULT hr = pin->Inactive();
        // The first failure is kept for the return value, but the loop goes on so that every
        // connected pin is told, and the state becomes Stopped regardless.
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
      }
    }
  }
  m_State = State_Stopped;
  return result;
}

STDMETHODIMP CBaseFilter::Pause() {
  CAutoLock lock(m_pLock);
  // Pins are activated only on the way out of Stopped. Pausing from Running just changes m_State,
  // since the pins are active already.
  if (m_State == State_Stopped) {
    int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin *pin = GetPin(i);
      if (pin && pin->IsConnected()) {
        HRESULT hr = pin->Active();
        if (FAILED(hr)) return hr;
      }
    }
  }
  m_State = State_Paused;
  return S_OK;
}

STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME start) {
  CAutoLock lock(m_pLock);
  m_tStart = start;
  if (m_State == State_Stopped) {
    // Pause takes m_pLock again, which works because the section is re-entrant. It activates the
    // pins and leaves the state Paused, so the block below still runs them.
    HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  // Run on a filter that is already running only replaces m_tStart; the pins are not called again.
  if (m_State != State_Running) {
    int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin *pin = GetPin(i);
      if (pin && pin->IsConnected()) {
        HRESULT hr = pin->Run(start);
        if (FAILED(hr)) return hr;
      }
    }
  }
  m_State = State_Running;
  return S_OK;
}

STDMETHODIMP CBaseFilter::GetState(DWORD, FILTER_STATE *state) {
  if (!state) return E_POINTER;
  *state = m_State;
  return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock *clock) {
  CAutoLock lock(m_pLock);
  // The new clock is referenced before the old one is released, so that setting the same clock
  // again can't drop its last reference.
  if (clock) clock->AddRef();
  if (m_pClock) m_pClock->Release();
  m_pClock = clock;
  return NOERROR;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock **clock) {
  if (!clock) return E_POINTER;
  CAutoLock lock(m_pLock);
  *clock = m_pClock;
  if (m_pClock) m_pClock->AddRef();
  return NOERROR;
}

HRESULT CBaseFilter::StreamTime(REFERENCE_TIME &time) {
  if (!m_pClock) return VFW_E_NO_CLOCK;
  HRESULT hr = m_pClock->GetTime(&time);
  if (FAILED(hr)) return hr;
  // Times are in 100 ns units: a clock at 50,000,000 with a start of 30,000,000 gives 20,000,000,
  // or 2 seconds. Before the start time the result is negative.
  time -= m_tStart;
  return S_OK;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins **enum_pins) {
  if (!enum_pins) return E_POINTER;
  *enum_pins = new (std::nothrow) CEnumPins(this, nullptr);
  if (!*enum_pins) return E_OUTOFMEMORY;
  (*enum_pins)->AddRef();
  return NOERROR;
}

STDMETHODIMP CBaseFilter::FindPin(LPCWSTR id, IPin **pin) {
  if (!pin || !id) return E_POINTER;
  *pin = nullptr;
  CAutoLock lock(m_pLock);
  int count = GetPinCount();
  for (int i = 0; i < count; ++i) {
    CBasePin *p = GetPin(i);
    // The id is compared with the pin's name, so when two pins share a name the first one is
    // found.
    if (p && VtWideCompare(p->Name(), id) == 0) {
      *pin = p;
      p->AddRef();
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO *info) {
  if (!info) return E_POINTER;
  VtWideCopy(info->achName, MAX_FILTER_NAME, m_pName);
  info->pGraph = m_pGraph;
  // The caller receives its own reference on the graph and must release it; pGraph is null outside
  // a graph.
  if (m_pGraph) m_pGraph->AddRef();
  return NOERROR;
}

STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph *graph, LPCWSTR name) {
  CAutoLock lock(m_pLock);
  // The graph holds the filter; the filter keeps the graph and its event
  // sink without references of its own, so no cycle forms.
  m_pGraph = graph;
  m_pSink = nullptr;
  if (graph) {
    IMediaEventSink *sink = nullptr;
    if (SUCCEEDED(graph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void **>(&sink))) && sink) {
      m_pSink = sink;
      sink->Release();
    }
  }
  // The old name goes in every case, so leaving the graph or joining without a name leaves m_pName
  // null.
  delete[] m_pName;
  m_pName = nullptr;
  if (graph && name) {
    m_pName = CopyWide(name);
    if (!m_pName) return E_OUTOFMEMORY;
  }
  return NOERROR;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR *vendor_info) {
  (void)vendor_info;
  return E_NOTIMPL;
}

// Registers (or unregisters) a filter record through a mapper of our own.
static HRESULT SetUpFilter(const AMOVIESETUP_FILTER *setup, BOOL do_register) {
  // GetSetupData as defined here gives null, in which case Register and Unregister do nothing and
  // return S_FALSE.
  if (!setup) return S_FALSE;
  HRESULT hr = S_OK;
  CFilterMapper2 *mapper = static_cast<CFilterMapper2 *>(CFilterMapper2::CreateInstance(nullptr, &hr));
  if (!mapper) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  mapper->NonDelegatingAddRef();
  hr = AMovieSetupRegisterFilter2(setup, mapper, do_register);
  mapper->NonDelegatingRelease();
  return hr;
}

STDMETHODIMP CBaseFilter::Register() { return SetUpFilter(GetSetupData(), TRUE); }

STDMETHODIMP CBaseFilter::Unregister() { return SetUpFilter(GetSetupData(), FALSE); }

LONG CBaseFilter::GetPinVersion() { return m_PinVersion; }

// Raising the version makes existing enumerators report that they are out of sync until they are
// reset. The interlocked step keeps two simultaneous increments from merging into one.
void CBaseFilter::IncrementPinVersion() { InterlockedIncrement(&m_PinVersion); }

LPAMOVIESETUP_FILTER CBaseFilter::GetSetupData() { return nullptr; }

BOOL CBaseFilter::IsActive() {
  CAutoLock lock(m_pLock);
  return m_State == State_Paused || m_State == State_Running;
}

BOOL CBaseFilter::IsStopped() { return m_State == State_Stopped; }

HRESULT CBaseFilter::NotifyEvent(LONG event_code, LONG_PTR param1, LONG_PTR param2) {
  IMediaEventSink *sink = m_pSink;
  if (!sink) return E_NOTIMPL;
  // Whatever the caller passed as param2, EC_COMPLETE carries this filter's IBaseFilter pointer,
  // which tells the sink who finished.
  if (event_code == EC_COMPLETE) param2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter *>(this));
  return sink->Notify(event_code, param1, param2);
}

HRESULT CBaseFilter::ReconnectPin(IPin *pin, const AM_MEDIA_TYPE *mt) {
  (void)mt;
  if (!m_pGraph) return E_NOINTERFACE;
  return m_pGraph->Reconnect(pin);
}

// ---- CEnumPins ----

CEnumPins::CEnumPins(CBaseFilter *filter, CEnumPins *source)
    : CEnumerator<IEnumPins>(IID_IEnumPins), m_Position(0), m_PinCount(0), m_pFilter(filter), m_Version(0) {
  // A copy takes over the source's position, count and version, so it continues from the same pin
  // and is out of date whenever the source is.
  if (source) {
    m_Position = source->m_Position;
    m_PinCount = source->m_PinCount;
    m_Version = source->m_Version;
  } else {
    m_PinCount = filter->GetPinCount();
    m_Version = filter->GetPinVersion();
  }
  // Keeps the filter alive for as long as the enumerator exists, since later calls go back to it
  // for pins.
  m_pFilter->AddRef();
}

CEnumPins::~CEnumPins() { m_pFilter->Release(); }

BOOL CEnumPins::AreWeOutOfSync() { return m_pFilter->GetPinVersion() != m_Version; }

IEnumPins *CEnumPins::Copy() { return new (std::nothrow) CEnumPins(m_pFilter, this); }

STDMETHODIMP CEnumPins::Next(ULONG count, IPin **pins, ULONG *fetched) {
  HRESULT hr = CheckNext(pins, count, fetched);
  if (hr != S_OK) return hr;
  ULONG got = 0;
  while (got < count && m_Position < m_PinCount) {
    CBasePin *pin = m_pFilter->GetPin(m_Position++);
    if (!pin) break;
    // Each pin handed out carries a reference that the caller must release. With 3 pins, position
    // 1 and a count of 5, two pins are stored and the result is S_FALSE.
    pins[got] = pin;
    pin->AddRef();
    ++got;
  }
  if (fetched) *fetched = got;
  return got == count ? NOERROR : S_FALSE;
}

STDMETHODIMP CEnumPins::Skip(ULONG count) {
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  // The position doesn't pass m_PinCount, so the difference is not negative before the cast. With
  // 3 pins at position 1, skipping 2 reaches the end, while skipping 3 gives S_FALSE and moves
  // nothing.
  if (static_cast<ULONG>(m_PinCount - m_Position) < count) return S_FALSE;
  m_Position += static_cast<int>(count);
  return NOERROR;
}

STDMETHODIMP CEnumPins::Reset() {
  // Taking the current version and count again is what makes an out-of-sync enumerator usable; it
  // then restarts at the first pin.
  m_Version = m_pFilter->GetPinVersion();
  m_PinCount = m_pFilter->GetPinCount();
  m_Position = 0;
  return S_OK;
}
