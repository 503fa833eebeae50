// CBasePin, CEnumMediaTypes, CBaseOutputPin and CBaseInputPin.
#include <string.h>

#include <new>

#include "platform/dshow/filter.h"

namespace {

// The copy comes from new[] and is freed with delete[], as ~CBasePin does with m_pName. It cannot
// be handed out as task memory, so QueryId makes its own copy.
WCHAR *CopyWide(LPCWSTR text) {
  if (!text) return nullptr;
  size_t n = VtWideLength(text);
  WCHAR *copy = new (std::nothrow) WCHAR[n + 1];
  if (copy) memcpy(copy, text, (n + 1) * sizeof(WCHAR));
  return copy;
}

}  // namespace

// ---- CBasePin ----

CBasePin::CBasePin(LPCTSTR object_name, CBaseFilter *filter, CCritSec *lock, HRESULT *phr, LPCWSTR name,
                   PIN_DIRECTION dir)
    : CUnknown(object_name, nullptr),
      m_pName(CopyWide(name)),
      m_Connected(nullptr),
      m_dir(dir),
      m_pLock(lock),
      m_bRunTimeError(FALSE),
      m_bCanReconnectWhenActive(FALSE),
      m_bTryMyTypesFirst(FALSE),
      m_pFilter(filter),
      m_pQSink(nullptr),
      m_TypeVersion(1),
      m_tStart(0),
      m_tStop(0x7FFFFFFFFFFFFFFFLL),
      m_dRate(1.0),
      m_bFlushing(FALSE) {
  if (name && !m_pName && phr) *phr = E_OUTOFMEMORY;
}

CBasePin::~CBasePin() {
  // The graph disconnects pins before it lets their filter go.
  if (m_Connected) {
    m_Connected->Release();
    m_Connected = nullptr;
  }
  delete[] m_pName;
}

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IPin)) return GetInterface(static_cast<IPin *>(this), ppv);
  if (IsEqualIID(riid, IID_IQualityControl)) return GetInterface(static_cast<IQualityControl *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A pin has no reference count of its own: references to it are counted on its filter, so holding
// a pin keeps the filter alive, and releasing a pin does not delete the pin by itself.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }

STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

STDMETHODIMP CBasePin::Connect(IPin *receive_pin, const AM_MEDIA_TYPE *mt) {
  if (!receive_pin) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  CMediaType wanted;
  if (mt) {
    HRESULT hr = wanted.Set(*mt);
    if (FAILED(hr)) return hr;
  }
  HRESULT hr = AgreeMediaType(receive_pin, mt ? &wanted : nullptr);
  return FAILED(hr) ? hr : NOERROR;
}

// A complete mt gets one attempt, whose result is final. With a null or partial one the types
// enumerated by both pins are tried, and a partial mt serves as a filter on them in TryMediaTypes.
HRESULT CBasePin::AgreeMediaType(IPin *receive_pin, const CMediaType *mt) {
  if (mt && !mt->IsPartiallySpecified()) return AttemptConnection(receive_pin, mt);
  HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
  // The receiving pin's types first (unless this pin prefers its own), then
  // the other side's.
  for (int pass = 0; pass < 2; ++pass) {
    IEnumMediaTypes *types = nullptr;
    HRESULT hr;
    // With m_bTryMyTypesFirst FALSE the test is true in pass 0, so the receiving pin's types come
    // first and this pin's in pass 1; with TRUE it is false in pass 0, which swaps the two.
    if ((pass == 0) == (m_bTryMyTypesFirst == FALSE))
      hr = receive_pin->EnumMediaTypes(&types);
    else
      hr = EnumMediaTypes(&types);
    if (SUCCEEDED(hr) && types) {
      hr = TryMediaTypes(receive_pin, mt, types);
      types->Release();
      if (SUCCEEDED(hr)) return NOERROR;
      // Keep the most telling failure.
      if (hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_TYPE_NOT_ACCEPTED) failure = hr;
    }
  }
  return failure;
}

HRESULT CBasePin::TryMediaTypes(IPin *receive_pin, const CMediaType *mt, IEnumMediaTypes *types) {
  HRESULT failure = S_OK;
  // Rewinds, and for a CEnumMediaTypes also takes up the pin's current type version, so the loop
  // starts in sync.
  types->Reset();
  for (;;) {
    AM_MEDIA_TYPE *candidate = nullptr;
    ULONG fetched = 0;
    HRESULT hr = types->Next(1, &candidate, &fetched);
    if (hr != S_OK || fetched != 1 || !candidate) {
      // The list has ended or the enumerator failed: report the failure kept from the attempts, or
      // that no type was acceptable when none was attempted.
      DeleteMediaType(candidate);
      return failure == S_OK ? VFW_E_NO_ACCEPTABLE_TYPES : failure;
    }
    CMediaType type;
    HRESULT copy = type.Set(*candidate);
    DeleteMediaType(candidate);
    if (FAILED(copy)) return copy;
    if (mt && !type.MatchesPartial(mt)) continue;
    hr = AttemptConnection(receive_pin, &type);
    if (SUCCEEDED(hr)) return hr;
    // The first failure is kept whatever it is; a later one replaces it only when it is none of
    // the three generic codes. E_FAIL, then VFW_E_NO_ALLOCATOR, then VFW_E_TYPE_NOT_ACCEPTED thus
    // reports VFW_E_NO_ALLOCATOR.
    if (failure == S_OK || (hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_TYPE_NOT_ACCEPTED))
      failure = hr;
  }
}

// One full try with one type: check peer and type, record the peer, set the type, let the peer
// accept, then complete this side. Each failure ends in BreakConnect, which gives back what
// CheckConnect acquired, such as m_pInputPin in CBaseOutputPin, so the next candidate starts
// afresh.
HRESULT CBasePin::AttemptConnection(IPin *receive_pin, const CMediaType *mt) {
  HRESULT hr = CheckConnect(receive_pin);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(mt);
  // CheckMediaType can refuse with a success code such as S_FALSE. That is turned into a failure
  // because the callers test with SUCCEEDED and would take it for a connection.
  if (hr != S_OK) {
    BreakConnect();
    return SUCCEEDED(hr) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
  }
  // Recorded before SetMediaType and ReceiveConnection, so that code reached from them already
  // finds the peer in place.
  m_Connected = receive_pin;
  m_Connected->AddRef();
  hr = SetMediaType(mt);
  if (SUCCEEDED(hr)) {
    hr = receive_pin->ReceiveConnection(static_cast<IPin *>(this), mt);
    if (SUCCEEDED(hr)) {
      hr = CompleteConnect(receive_pin);
      if (SUCCEEDED(hr)) return hr;
      // The peer counts itself as connected once ReceiveConnection has succeeded, so it has to be
      // told when this side cannot complete.
      receive_pin->Disconnect();
    }
  }
  if (m_Connected) {
    m_Connected->Release();
    m_Connected = nullptr;
  }
  BreakConnect();
  return hr;
}

// The receiving half of AttemptConnection. It runs the same checks and steps for this pin but does
// not ask the connector to connect in turn, and on failure it undoes only this side; the returned
// error makes the connector undo its own.
STDMETHODIMP CBasePin::ReceiveConnection(IPin *connector, const AM_MEDIA_TYPE *mt) {
  if (!connector || !mt) return E_POINTER;
  CAutoLock lock(m_pLock);
  CMediaType type;
  HRESULT hr = type.Set(*mt);
  if (FAILED(hr)) return hr;
  if (m_Connected) {
    // A new type from the pin we are connected to: taken in place when it
    // is acceptable, whatever the state.
    if (m_Connected != connector) return VFW_E_ALREADY_CONNECTED;
    hr = CheckMediaType(&type);
    if (hr != S_OK) return SUCCEEDED(hr) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
    return SetMediaType(&type);
  }
  if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
  hr = CheckConnect(connector);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(&type);
  if (hr != S_OK) {
    BreakConnect();
    return SUCCEEDED(hr) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
  }
  m_Connected = connector;
  m_Connected->AddRef();
  hr = SetMediaType(&type);
  if (SUCCEEDED(hr)) {
    hr = CompleteConnect(connector);
    if (SUCCEEDED(hr)) return NOERROR;
  }
  m_Connected->Release();
  m_Connected = nullptr;
  BreakConnect();
  return hr;
}

STDMETHODIMP CBasePin::Disconnect() {
  CAutoLock lock(m_pLock);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  return DisconnectInternal();
}

// Expects the lock held and the state checked, as Disconnect does. BreakConnect runs even without
// a connection, and S_FALSE then tells that there was none. When BreakConnect fails, m_Connected
// stays and the pin still counts as connected.
HRESULT CBasePin::DisconnectInternal() {
  if (!m_Connected) {
    BreakConnect();
    return S_FALSE;
  }
  HRESULT hr = BreakConnect();
  if (FAILED(hr)) return hr;
  m_Connected->Release();
  m_Connected = nullptr;
  return S_OK;
}

STDMETHODIMP CBasePin::ConnectedTo(IPin **pin) {
  if (!pin) return E_POINTER;
  IPin *p = m_Connected;
  *pin = p;
  if (!p) return VFW_E_NOT_CONNECTED;
  p->AddRef();
  return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE *mt) {
  if (!mt) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (!m_Connected) {
    memset(mt, 0, sizeof *mt);
    return VFW_E_NOT_CONNECTED;
  }
  return CopyMediaType(mt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO *info) {
  if (!info) return E_POINTER;
  info->pFilter = m_pFilter;
  // This reference belongs to the caller, who must release info->pFilter.
  if (m_pFilter) m_pFilter->AddRef();
  VtWideCopy(info->achName, MAX_PIN_NAME, m_pName);
  info->dir = m_dir;
  return NOERROR;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION *dir) {
  if (!dir) return E_POINTER;
  *dir = m_dir;
  return NOERROR;
}

// The id is the pin's name, in task memory that the caller frees with CoTaskMemFree. An unnamed
// pin gives an empty string, not null.
STDMETHODIMP CBasePin::QueryId(LPWSTR *id) {
  if (!id) return E_POINTER;
  size_t n = VtWideLength(m_pName);
  WCHAR *copy = static_cast<WCHAR *>(CoTaskMemAlloc((n + 1) * sizeof(WCHAR)));
  if (!copy) return E_OUTOFMEMORY;
  if (m_pName) memcpy(copy, m_pName, (n + 1) * sizeof(WCHAR));
  else copy[0] = 0;
  *id = copy;
  return NOERROR;
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE *mt) {
  if (!mt) return E_POINTER;
  CMediaType type;
  if (FAILED(type.Set(*mt))) return E_OUTOFMEMORY;
  HRESULT hr = CheckMediaType(&type);
  // Any answer but S_OK, errors included, is reported as S_FALSE, so a refusal does not look like
  // a failed call.
  return hr == S_OK ? S_OK : S_FALSE;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes **enum_types) {
  if (!enum_types) return E_POINTER;
  CEnumMediaTypes *e = new (std::nothrow) CEnumMediaTypes(this, nullptr);
  if (!e) {
    *enum_types = nullptr;
    return E_OUTOFMEMORY;
  }
  e->AddRef();
  *enum_types = e;
  return NOERROR;
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin **, ULONG *) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::EndOfStream() { return S_OK; }

STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  m_tStart = start;
  m_tStop = stop;
  m_dRate = rate;
  return S_OK;
}

STDMETHODIMP CBasePin::Notify(IBaseFilter *, Quality) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::SetSink(IQualityControl *sink) {
  CAutoLock lock(m_pLock);
  // Weak, as the sink is the filter's peer.
  m_pQSink = sink;
  return NOERROR;
}

HRESULT CBasePin::SetMediaType(const CMediaType *mt) { return m_mt.Set(*mt); }

HRESULT CBasePin::CheckConnect(IPin *pin) {
  PIN_DIRECTION dir;
  HRESULT hr = pin->QueryDirection(&dir);
  if (FAILED(hr)) return hr;
  return dir == m_dir ? VFW_E_INVALID_DIRECTION : NOERROR;
}

HRESULT CBasePin::BreakConnect() { return NOERROR; }

HRESULT CBasePin::CompleteConnect(IPin *) { return NOERROR; }

// By default a pin offers no types of its own: position 0 already ends the enumeration.
HRESULT CBasePin::GetMediaType(int position, CMediaType *) {
  return position < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

LONG CBasePin::GetMediaTypeVersion() { return m_TypeVersion; }

// For use when the types given by GetMediaType change: enumerators made earlier then hold a
// different version and count as out of sync until they are reset.
void CBasePin::IncrementTypeVersion() { InterlockedIncrement(&m_TypeVersion); }

HRESULT CBasePin::Active() { return NOERROR; }

HRESULT CBasePin::Inactive() {
  m_bRunTimeError = FALSE;
  return NOERROR;
}

HRESULT CBasePin::Run(REFERENCE_TIME) { return NOERROR; }

// ---- CEnumMediaTypes ----

CEnumMediaTypes::CEnumMediaTypes(CBasePin *pin, CEnumMediaTypes *source)
    : CEnumerator<IEnumMediaTypes>(IID_IEnumMediaTypes), m_Position(0), m_pPin(pin), m_Version(0) {
  if (source) {
    // A clone takes over the version along with the position, so a copy of an outdated enumerator
    // is outdated too instead of passing as current.
    m_Position = source->m_Position;
    m_Version = source->m_Version;
  } else {
    m_Version = pin->GetMediaTypeVersion();
  }
  m_pPin->AddRef();
}

CEnumMediaTypes::~CEnumMediaTypes() { m_pPin->Release(); }

BOOL CEnumMediaTypes::AreWeOutOfSync() { return m_pPin->GetMediaTypeVersion() != m_Version; }

IEnumMediaTypes *CEnumMediaTypes::Copy() { return new (std::nothrow) CEnumMediaTypes(m_pPin, this); }

STDMETHODIMP CEnumMediaTypes::Next(ULONG count, AM_MEDIA_TYPE **types, ULONG *fetched) {
  HRESULT hr = CheckNext(types, count, fetched);
  if (hr != S_OK) return hr;
  ULONG got = 0;
  // Anything but S_OK from GetMediaType ends the loop with a short count and S_FALSE. With three
  // types and m_Position 2, a request for 4 returns one type.
  while (got < count) {
    CMediaType type;
    hr = m_pPin->GetMediaType(m_Position, &type);
    if (hr != S_OK) break;
    ++m_Position;
    types[got] = CreateMediaType(&type);
    if (!types[got]) {
      for (ULONG i = 0; i < got; ++i) {
        DeleteMediaType(types[i]);
        types[i] = nullptr;
      }
      return E_OUTOFMEMORY;
    }
    ++got;
  }
  if (fetched) *fetched = got;
  return got == count ? NOERROR : S_FALSE;
}

STDMETHODIMP CEnumMediaTypes::Skip(ULONG count) {
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  while (count > 0) {
    CMediaType type;
    if (m_pPin->GetMediaType(m_Position, &type) != S_OK) return S_FALSE;
    ++m_Position;
    --count;
  }
  return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Reset() {
  m_Position = 0;
  m_Version = m_pPin->GetMediaTypeVersion();
  return NOERROR;
}

// ---- CBaseOutputPin ----

// Decommits and releases the allocator a pin holds, if any, at the end of a
// connection.
static void DropAllocator(IMemAllocator **allocator) {
  if (!*allocator) return;
  (*allocator)->Decommit();
  (*allocator)->Release();
  *allocator = nullptr;
}

CBaseOutputPin::CBaseOutputPin(LPCTSTR object_name, CBaseFilter *filter, CCritSec *lock, HRESULT *phr,
                               LPCWSTR name)
    : CBasePin(object_name, filter, lock, phr, name, PINDIR_OUTPUT), m_pAllocator(nullptr), m_pInputPin(nullptr) {}

CBaseOutputPin::~CBaseOutputPin() {
  if (m_pAllocator) m_pAllocator->Release();
  if (m_pInputPin) m_pInputPin->Release();
}

HRESULT CBaseOutputPin::CompleteConnect(IPin *) { return DecideAllocator(m_pInputPin, &m_pAllocator); }

HRESULT CBaseOutputPin::CheckConnect(IPin *pin) {
  HRESULT hr = CBasePin::CheckConnect(pin);
  if (FAILED(hr)) return hr;
  hr = pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void **>(&m_pInputPin));
  if (FAILED(hr) || !m_pInputPin) {
    m_pInputPin = nullptr;
    return E_NOINTERFACE;
  }
  return NOERROR;
}

// Also runs after a failed CheckConnect and on a pin that was never connected, so either member
// may be null. Clearing both keeps a second call or the destructor from releasing them again.
HRESULT CBaseOutputPin::BreakConnect() {
  DropAllocator(&m_pAllocator);
  if (m_pInputPin) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  return NOERROR;
}

HRESULT CBaseOutputPin::Active() {
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
  m_bRunTimeError = FALSE;
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->Decommit();
}

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin *pin, IMemAllocator **allocator) {
  if (!pin || !allocator) return E_POINTER;
  *allocator = nullptr;
  ALLOCATOR_PROPERTIES props;
  memset(&props, 0, sizeof props);
  pin->GetAllocatorRequirements(&props);  // its result is only advice
  // A pin that states no requirements, such as CBaseInputPin with its E_NOTIMPL, leaves props all
  // zero. An alignment of 0 is not usable, so it becomes 1, which constrains nothing.
  if (props.cbAlign == 0) props.cbAlign = 1;

  // The downstream pin's allocator first, then our own; each is sized and
  // announced, and let go again when either step fails.
  auto agree = [&](HRESULT &hr) {
    // hr is taken by reference, so a failure in either step reaches the code below. A rejected
    // allocator is released and the pointer nulled, so neither the second try nor the caller is
    // left with it.
    if (SUCCEEDED(hr) && *allocator) {
      hr = DecideBufferSize(*allocator, &props);
      if (SUCCEEDED(hr)) {
        hr = pin->NotifyAllocator(*allocator, FALSE);
        if (SUCCEEDED(hr)) return true;
      }
    }
    if (*allocator) {
      (*allocator)->Release();
      *allocator = nullptr;
    }
    return false;
  };
  HRESULT hr = pin->GetAllocator(allocator);
  if (agree(hr)) return NOERROR;
  hr = InitAllocator(allocator);
  if (agree(hr)) return NOERROR;
  // hr can still be a success code when InitAllocator succeeded without giving an allocator;
  // E_FAIL covers that case.
  return FAILED(hr) ? hr : E_FAIL;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator **allocator) {
  HRESULT hr = S_OK;
  CUnknown *object = CMemAllocator::CreateInstance(nullptr, &hr);
  if (!object) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  // The new object starts without a reference, so one is held across the query. Releasing it
  // leaves the interface's reference as the only one, or destroys the object when the query
  // failed.
  object->NonDelegatingAddRef();
  hr = object->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void **>(allocator));
  object->NonDelegatingRelease();
  return hr;
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample **sample, REFERENCE_TIME *start, REFERENCE_TIME *end,
                                          DWORD flags) {
  if (!sample) return E_POINTER;
  *sample = nullptr;
  IMemAllocator *allocator = m_pAllocator;
  if (!allocator) return VFW_E_NO_ALLOCATOR;
  return allocator->GetBuffer(sample, start, end, flags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample *sample) {
  IMemInputPin *pin = m_pInputPin;
  if (!pin) return VFW_E_NOT_CONNECTED;
  return pin->Receive(sample);
}

// Stream control goes to the peer's IPin in m_Connected, whereas Deliver sends samples through its
// IMemInputPin. The same connection attempt sets both pointers.
HRESULT CBaseOutputPin::DeliverEndOfStream() {
  IPin *pin = m_Connected;
  if (!pin) return VFW_E_NOT_CONNECTED;
  return pin->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
  IPin *pin = m_Connected;
  if (!pin) return VFW_E_NOT_CONNECTED;
  return pin->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
  IPin *pin = m_Connected;
  if (!pin) return VFW_E_NOT_CONNECTED;
  return pin->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  IPin *pin = m_Connected;
  if (!pin) return VFW_E_NOT_CONNECTED;
  return pin->NewSegment(start, stop, rate);
}

// These calls travel downstream and arrive at input pins. An output pin passes them on with its
// Deliver methods, so receiving one itself is an error.
STDMETHODIMP CBaseOutputPin::EndOfStream() { return E_UNEXPECTED; }
STDMETHODIMP CBaseOutputPin::BeginFlush() { return E_UNEXPECTED; }
STDMETHODIMP CBaseOutputPin::EndFlush() { return E_UNEXPECTED; }

// ---- CBaseInputPin ----

CBaseInputPin::CBaseInputPin(LPCTSTR object_name, CBaseFilter *filter, CCritSec *lock, HRESULT *phr,
                             LPCWSTR name)
    : CBasePin(object_name, filter, lock, phr, name, PINDIR_INPUT), m_pAllocator(nullptr), m_bReadOnly(FALSE) {}

CBaseInputPin::~CBaseInputPin() {
  if (m_pAllocator) m_pAllocator->Release();
}

STDMETHODIMP CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IMemInputPin)) return GetInterface(static_cast<IMemInputPin *>(this), ppv);
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

// Creates an allocator on the first request and keeps it, so later calls return the same one until
// NotifyAllocator replaces it or BreakConnect drops it. The caller gets a reference of its own.
STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator **allocator) {
  if (!allocator) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (!m_pAllocator) {
    HRESULT hr = S_OK;
    CUnknown *object = CMemAllocator::CreateInstance(nullptr, &hr);
    if (!object) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    object->NonDelegatingAddRef();
    hr = object->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void **>(&m_pAllocator));
    object->NonDelegatingRelease();
    if (FAILED(hr)) {
      m_pAllocator = nullptr;
      return hr;
    }
  }
  *allocator = m_pAllocator;
  m_pAllocator->AddRef();
  return NOERROR;
}

STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator *allocator, BOOL read_only) {
  if (!allocator) return E_POINTER;
  CAutoLock lock(m_pLock);
  // AddRef comes before Release because allocator may be the very one m_pAllocator already holds,
  // handed out by GetAllocator; the other order could destroy it in between.
  allocator->AddRef();
  if (m_pAllocator) m_pAllocator->Release();
  m_pAllocator = allocator;
  m_bReadOnly = read_only;
  return NOERROR;
}

STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES *) { return E_NOTIMPL; }

// Flushing gives S_FALSE, which is a success code, so callers must compare with S_OK rather than
// use FAILED. The order sets priorities: a stopped pin reports that first, and a flush hides an
// earlier run-time error.
HRESULT CBaseInputPin::CheckStreaming() {
  if (IsStopped()) return VFW_E_WRONG_STATE;
  if (m_bFlushing) return S_FALSE;
  if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::Receive(IMediaSample *sample) {
  if (!sample) return E_POINTER;
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  AM_MEDIA_TYPE *mt = nullptr;
  // A sample carries a type only when the format changes; without one the sample passes on
  // CheckStreaming alone. mt is a task-allocated copy that this method has to free.
  if (sample->GetMediaType(&mt) == S_OK && mt) {
    CMediaType type;
    HRESULT copy = type.Set(*mt);
    DeleteMediaType(mt);
    hr = SUCCEEDED(copy) ? CheckMediaType(&type) : copy;
    if (hr != S_OK) {
      // A type this pin cannot take ends the stream.
      EndOfStream();
      m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
      // Makes CheckStreaming refuse the samples that follow, until EndFlush or Inactive clears the
      // flag.
      m_bRunTimeError = TRUE;
      return VFW_E_INVALIDMEDIATYPE;
    }
  }
  return NOERROR;
}

STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample **samples, LONG count, LONG *processed) {
  if (!samples || !processed) return E_POINTER;
  HRESULT hr = S_OK;
  *processed = 0;
  // The first result other than S_OK stops the batch and is returned, and *processed counts the
  // samples before it: if the third of five gives S_FALSE, the result is S_FALSE with *processed
  // 2. A count of 0 gives S_OK.
  while (count-- > 0) {
    hr = Receive(samples[*processed]);
    if (hr != S_OK) break;
    ++*processed;
  }
  return hr;
}

// S_OK means that Receive may block and S_FALSE that it does not, so this is the cautious answer
// for derived pins.
STDMETHODIMP CBaseInputPin::ReceiveCanBlock() { return S_OK; }

STDMETHODIMP CBaseInputPin::BeginFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = TRUE;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::EndFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = FALSE;
  m_bRunTimeError = FALSE;
  return S_OK;
}

HRESULT CBaseInputPin::BreakConnect() {
  DropAllocator(&m_pAllocator);
  return S_OK;
}

// Unlike in CBaseOutputPin, a missing allocator is no error here, so an unconnected input pin
// returns NOERROR.
HRESULT CBaseInputPin::Inactive() {
  m_bRunTimeError = FALSE;
  if (m_pAllocator) return m_pAllocator->Decommit();
  return NOERROR;
}
