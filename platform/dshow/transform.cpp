// CTransformFilter, CTransformInputPin and CTransformOutputPin.
#include "platform/dshow/transform.h"

#include <new>

// ---- CTransformInputPin ----

CTransformInputPin::CTransformInputPin(LPCTSTR object_name, CTransformFilter *filter, HRESULT *phr,
                                       LPCWSTR name)
    : CBaseInputPin(object_name, filter, &filter->m_csFilter, phr, name), m_pTransformFilter(filter) {}

// The id is a fresh CoTaskMemAlloc block that the caller frees with CoTaskMemFree. It differs from
// the pin's name "XForm In": FindPin of the filter matches this short id.
STDMETHODIMP CTransformInputPin::QueryId(LPWSTR *id) {
  if (!id) return E_POINTER;
  static const WCHAR kId[] = VT_WIDE("In");
  WCHAR *copy = static_cast<WCHAR *>(CoTaskMemAlloc(sizeof kId));
  if (!copy) return E_OUTOFMEMORY;
  // Copies the terminator too: "In" takes 3 elements.
  for (size_t i = 0; i < sizeof kId / sizeof kId[0]; ++i) copy[i] = kId[i];
  *id = copy;
  return S_OK;
}

// The filter's hook can veto the connection before the base class looks at the peer. Only failure
// codes stop it; S_FALSE from the hook goes on to the base.
HRESULT CTransformInputPin::CheckConnect(IPin *pin) {
  HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_INPUT, pin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CheckConnect(pin);
}

// The hook runs before the base class undoes its part, and its result is not used, so it cannot
// keep a connection from being broken.
HRESULT CTransformInputPin::BreakConnect() {
  m_pTransformFilter->BreakConnect(PINDIR_INPUT);
  return CBaseInputPin::BreakConnect();
}

HRESULT CTransformInputPin::CompleteConnect(IPin *receive_pin) {
  HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_INPUT, receive_pin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CompleteConnect(receive_pin);
}

// Anything but S_OK is a refusal here, so S_FALSE from CheckInputType also rejects the type.
HRESULT CTransformInputPin::CheckMediaType(const CMediaType *mt) {
  HRESULT hr = m_pTransformFilter->CheckInputType(mt);
  if (hr != S_OK) return hr;
  // With the output connected, the new input must still fit its type.
  CTransformOutputPin *out = m_pTransformFilter->m_pOutput;
  if (out && out->IsConnected())
    return m_pTransformFilter->CheckTransform(mt, &out->CurrentMediaType());
  return hr;
}

// The base stores the type first, so an override of the filter's SetMediaType already sees it
// through CurrentMediaType. If the base fails, the filter is not told.
HRESULT CTransformInputPin::SetMediaType(const CMediaType *mt) {
  HRESULT hr = CBasePin::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->SetMediaType(PINDIR_INPUT, mt);
}

HRESULT CTransformInputPin::CheckStreaming() {
  // Samples can only go on when the output can take them.
  CTransformOutputPin *out = m_pTransformFilter->m_pOutput;
  if (!out || !out->IsConnected()) return VFW_E_NOT_CONNECTED;
  return CBaseInputPin::CheckStreaming();
}

// The receive lock is held through the transform and the delivery downstream, so Stop, which takes
// the same lock, waits until the sample is done. Any base result but S_OK, such as S_FALSE during
// a flush, is returned without the filter seeing the sample.
STDMETHODIMP CTransformInputPin::Receive(IMediaSample *sample) {
  CAutoLock lock(&m_pTransformFilter->m_csReceive);
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  return m_pTransformFilter->Receive(sample);
}

// The lock queues the end of stream behind a sample still being processed, so it cannot overtake
// that sample downstream.
STDMETHODIMP CTransformInputPin::EndOfStream() {
  CAutoLock lock(&m_pTransformFilter->m_csReceive);
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  return m_pTransformFilter->EndOfStream();
}

// Must not take m_csReceive: a Receive blocked downstream holds it, and the flush passed on by the
// filter is what releases that call. The base goes first, so this pin refuses new samples before
// the flush travels on.
STDMETHODIMP CTransformInputPin::BeginFlush() {
  CAutoLock lock(&m_pTransformFilter->m_csFilter);
  if (!IsConnected() || !m_pTransformFilter->m_pOutput || !m_pTransformFilter->m_pOutput->IsConnected())
    return VFW_E_NOT_CONNECTED;
  HRESULT hr = CBaseInputPin::BeginFlush();
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->BeginFlush();
}

// Reverse order of BeginFlush: downstream leaves its flush first, then this pin accepts samples
// again. The other way round, a new sample could reach a pin that is still flushing.
STDMETHODIMP CTransformInputPin::EndFlush() {
  CAutoLock lock(&m_pTransformFilter->m_csFilter);
  if (!IsConnected() || !m_pTransformFilter->m_pOutput || !m_pTransformFilter->m_pOutput->IsConnected())
    return VFW_E_NOT_CONNECTED;
  HRESULT hr = m_pTransformFilter->EndFlush();
  if (FAILED(hr)) return hr;
  return CBaseInputPin::EndFlush();
}

// The base records the segment on this pin; the result returned is that of the delivery
// downstream.
STDMETHODIMP CTransformInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  CBasePin::NewSegment(start, stop, rate);
  return m_pTransformFilter->NewSegment(start, stop, rate);
}

// ---- CTransformOutputPin ----

CTransformOutputPin::CTransformOutputPin(LPCTSTR object_name, CTransformFilter *filter, HRESULT *phr,
                                         LPCWSTR name)
    : CBaseOutputPin(object_name, filter, &filter->m_csFilter, phr, name), m_pTransformFilter(filter) {}

CTransformOutputPin::~CTransformOutputPin() {}

// Same ownership as the input pin's id: a CoTaskMemAlloc copy, here 4 elements with the
// terminator.
STDMETHODIMP CTransformOutputPin::QueryId(LPWSTR *id) {
  if (!id) return E_POINTER;
  static const WCHAR kId[] = VT_WIDE("Out");
  WCHAR *copy = static_cast<WCHAR *>(CoTaskMemAlloc(sizeof kId));
  if (!copy) return E_OUTOFMEMORY;
  for (size_t i = 0; i < sizeof kId / sizeof kId[0]; ++i) copy[i] = kId[i];
  *id = copy;
  return S_OK;
}

// The offered types come from the filter's GetMediaType, which depends on the input type, so there
// is nothing to list before the input is connected. The out pointer is cleared on that path.
STDMETHODIMP CTransformOutputPin::EnumMediaTypes(IEnumMediaTypes **enum_types) {
  if (!enum_types) return E_POINTER;
  CTransformInputPin *in = m_pTransformFilter->m_pInput;
  if (!in || !in->IsConnected()) {
    *enum_types = nullptr;
    return VFW_E_NOT_CONNECTED;
  }
  return CBaseOutputPin::EnumMediaTypes(enum_types);
}

// The input must be there first because CheckMediaType compares each proposed output type with the
// input's current one.
HRESULT CTransformOutputPin::CheckConnect(IPin *pin) {
  // The output connects only after the input.
  CTransformInputPin *in = m_pTransformFilter->m_pInput;
  if (!in || !in->IsConnected()) return E_UNEXPECTED;
  HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_OUTPUT, pin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CheckConnect(pin);
}

HRESULT CTransformOutputPin::BreakConnect() {
  m_pTransformFilter->BreakConnect(PINDIR_OUTPUT);
  return CBaseOutputPin::BreakConnect();
}

// The filter's hook runs before the base completes the connection; a failure from it ends the
// attempt before the base step.
HRESULT CTransformOutputPin::CompleteConnect(IPin *receive_pin) {
  HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_OUTPUT, receive_pin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CompleteConnect(receive_pin);
}

HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) {
  return m_pTransformFilter->DecideBufferSize(allocator, props);
}

HRESULT CTransformOutputPin::CheckMediaType(const CMediaType *mt) {
  CTransformInputPin *in = m_pTransformFilter->m_pInput;
  if (!in || !in->IsConnected()) return E_UNEXPECTED;
  return m_pTransformFilter->CheckTransform(&in->CurrentMediaType(), mt);
}

// As on the input pin, the base stores the type before the filter hears of it, this time with
// PINDIR_OUTPUT.
HRESULT CTransformOutputPin::SetMediaType(const CMediaType *mt) {
  HRESULT hr = CBasePin::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->SetMediaType(PINDIR_OUTPUT, mt);
}

HRESULT CTransformOutputPin::GetMediaType(int position, CMediaType *mt) {
  CTransformInputPin *in = m_pTransformFilter->m_pInput;
  if (!in || !in->IsConnected()) return E_UNEXPECTED;
  return m_pTransformFilter->GetMediaType(position, mt);
}

// The filter decides first. S_OK means handled and a failure is final; both go straight back to
// the caller, and only S_FALSE continues upstream.
STDMETHODIMP CTransformOutputPin::Notify(IBaseFilter *, Quality q) {
  HRESULT hr = m_pTransformFilter->AlterQuality(q);
  if (hr != S_FALSE) return hr;
  // Not handled here: upstream, through the input pin's sink or the pin it
  // is connected to.
  CTransformInputPin *in = m_pTransformFilter->m_pInput;
  if (!in) return VFW_E_NOT_FOUND;
  // A sink set on the input pin takes precedence over the connected pin. The filter, not the
  // downstream sender, is passed on as the origin of the message.
  if (IQualityControl *sink = in->QualitySink()) return sink->Notify(m_pTransformFilter, q);
  IPin *upstream = in->GetConnected();
  if (!upstream) return VFW_E_NOT_FOUND;
  IQualityControl *qc = nullptr;
  // QueryInterface hands out a reference, released below once the message is sent. A peer without
  // IQualityControl gives VFW_E_NOT_FOUND.
  hr = upstream->QueryInterface(IID_IQualityControl, reinterpret_cast<void **>(&qc));
  if (FAILED(hr) || !qc) return VFW_E_NOT_FOUND;
  hr = qc->Notify(m_pTransformFilter, q);
  qc->Release();
  return hr;
}

// ---- CTransformFilter ----

CTransformFilter::CTransformFilter(LPCTSTR name, LPUNKNOWN outer, REFCLSID clsid)
    : CBaseFilter(name, outer, &m_csFilter, clsid),
      m_bEOSDelivered(FALSE),
      m_bSampleSkipped(FALSE),
      m_bQualityChanged(FALSE),
      m_pInput(nullptr),
      m_pOutput(nullptr) {}

CTransformFilter::~CTransformFilter() {
  delete m_pInput;
  delete m_pOutput;
}

int CTransformFilter::GetPinCount() { return 2; }

// Both pins are made in one go, so m_pInput alone tells whether they exist: null means neither
// does. Indexes other than 0 and 1 give null.
CBasePin *CTransformFilter::GetPin(int n) {
  if (!m_pInput) {
    HRESULT hr = S_OK;
    m_pInput = new (std::nothrow) CTransformInputPin(TEXT("Transform input pin"), this, &hr, VT_WIDE("XForm In"));
    if (!m_pInput) return nullptr;
    // The pin's constructor reports failure through hr, so a non-null pointer is not enough. The
    // half-made pin is removed and the next call tries again.
    if (FAILED(hr)) {
      delete m_pInput;
      m_pInput = nullptr;
      return nullptr;
    }
    m_pOutput = new (std::nothrow) CTransformOutputPin(TEXT("Transform output pin"), this, &hr, VT_WIDE("XForm Out"));
    // Undoes the input pin as well, to keep the rule that both pins exist or neither. Deleting a
    // null m_pOutput does nothing.
    if (!m_pOutput || FAILED(hr)) {
      delete m_pOutput;
      m_pOutput = nullptr;
      delete m_pInput;
      m_pInput = nullptr;
      return nullptr;
    }
  }
  if (n == 0) return m_pInput;
  if (n == 1) return m_pOutput;
  return nullptr;
}

// Goes through GetPin, so looking up "In" or "Out" creates the pins if needed. Other ids are left
// to the base class. The pin found is returned with a reference for the caller.
STDMETHODIMP CTransformFilter::FindPin(LPCWSTR id, IPin **pin) {
  if (!pin || !id) return E_POINTER;
  *pin = nullptr;
  if (VtWideCompare(id, VT_WIDE("In")) == 0)
    *pin = GetPin(0);
  else if (VtWideCompare(id, VT_WIDE("Out")) == 0)
    *pin = GetPin(1);
  else
    return CBaseFilter::FindPin(id, pin);
  if (!*pin) return VFW_E_NOT_FOUND;
  (*pin)->AddRef();
  return S_OK;
}

STDMETHODIMP CTransformFilter::Stop() {
  CAutoLock lock(&m_csFilter);
  if (m_State == State_Stopped) return NOERROR;
  // With either side unconnected, Pause never called StartStreaming, so only the state is reset
  // and StopStreaming is skipped.
  if (!m_pInput || !m_pInput->IsConnected() || !m_pOutput || !m_pOutput->IsConnected()) {
    m_State = State_Stopped;
    m_bEOSDelivered = FALSE;
    return NOERROR;
  }
  // First no more samples are taken in, then the one in progress finishes
  // (the receive lock), then streaming stops.
  m_pInput->Inactive();
  CAutoLock receive(&m_csReceive);
  m_pOutput->Inactive();
  HRESULT hr = StopStreaming();
  // A failing StopStreaming leaves m_State as it was, so a later Stop runs the whole sequence
  // again.
  if (SUCCEEDED(hr)) {
    m_State = State_Stopped;
    m_bEOSDelivered = FALSE;
  }
  return hr;
}

// Four cases: already paused, no input, no output, and both connected. Only the last one starts
// streaming and activates the pins.
STDMETHODIMP CTransformFilter::Pause() {
  CAutoLock lock(&m_csFilter);
  HRESULT hr = NOERROR;
  if (m_State == State_Paused) {
    // Nothing to do.
  } else if (!m_pInput || !m_pInput->IsConnected()) {
    // Without input there will be no samples: tell downstream now.
    if (m_pOutput && m_pOutput->IsConnected() && !m_bEOSDelivered) {
      // m_bEOSDelivered keeps this to one end of stream per run; Stop clears it.
      m_pOutput->DeliverEndOfStream();
      m_bEOSDelivered = TRUE;
    }
    m_State = State_Paused;
  } else if (!m_pOutput || !m_pOutput->IsConnected()) {
    m_State = State_Paused;
  } else {
    // Coming from running, streaming is already on, so StartStreaming is called only from stopped.
    if (m_State == State_Stopped) {
      CAutoLock receive(&m_csReceive);
      hr = StartStreaming();
    }
    if (SUCCEEDED(hr)) {
      hr = CBaseFilter::Pause();
      if (FAILED(hr) && m_State == State_Stopped) {
        // Streaming started but the pins could not follow: undo it.
        CAutoLock receive(&m_csReceive);
        m_pInput->Inactive();
        m_pOutput->Inactive();
        StopStreaming();
      }
    }
  }
  // A new run owes nothing to samples dropped earlier. This happens on each path, also when the
  // filter was already paused.
  m_bSampleSkipped = FALSE;
  m_bQualityChanged = FALSE;
  return hr;
}

// A derived filter must override this or Receive; otherwise each sample fails with E_UNEXPECTED.
HRESULT CTransformFilter::Transform(IMediaSample *, IMediaSample *) { return E_UNEXPECTED; }

HRESULT CTransformFilter::StartStreaming() { return NOERROR; }

HRESULT CTransformFilter::StopStreaming() { return NOERROR; }

// The default handles no quality message, which makes the output pin's Notify send it upstream.
HRESULT CTransformFilter::AlterQuality(Quality) { return S_FALSE; }

HRESULT CTransformFilter::SetMediaType(PIN_DIRECTION, const CMediaType *) { return NOERROR; }

HRESULT CTransformFilter::CheckConnect(PIN_DIRECTION, IPin *) { return NOERROR; }

HRESULT CTransformFilter::BreakConnect(PIN_DIRECTION) { return NOERROR; }

HRESULT CTransformFilter::CompleteConnect(PIN_DIRECTION, IPin *) { return NOERROR; }

// Returns a sample with one reference that the caller must release, or null with the reason in
// phr.
IMediaSample *CTransformFilter::InitializeOutputSample(IMediaSample *sample, HRESULT *phr) {
  IMediaSample *out = nullptr;
  REFERENCE_TIME start = 0, end = 0;
  // GetTime has three outcomes: S_OK gives both times, another success code gives only a start,
  // and a failure gives none. The end pointer is passed only for S_OK, so the unset 0 is not taken
  // for a stop time.
  HRESULT times = sample->GetTime(&start, &end);
  HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, SUCCEEDED(times) ? &start : nullptr,
                                            times == S_OK ? &end : nullptr,
                                            m_bSampleSkipped ? AM_GBF_PREVFRAMESKIPPED : 0);
  if (phr) *phr = hr;
  if (FAILED(hr) || !out) return nullptr;
  if (SUCCEEDED(times)) out->SetTime(&start, times == S_OK ? &end : nullptr);
  out->SetSyncPoint(sample->IsSyncPoint() == S_OK);
  out->SetPreroll(sample->IsPreroll() == S_OK);
  // A dropped sample marks the next one as a discontinuity. If Transform returns S_FALSE for
  // sample 1, sample 2 gets AM_GBF_PREVFRAMESKIPPED and the discontinuity flag, then the flag is
  // cleared and sample 3 is normal.
  out->SetDiscontinuity(m_bSampleSkipped || sample->IsDiscontinuity() == S_OK);
  m_bSampleSkipped = FALSE;
  LONGLONG media_start, media_end;
  if (sample->GetMediaTime(&media_start, &media_end) == NOERROR) out->SetMediaTime(&media_start, &media_end);
  return out;
}

// Runs under m_csReceive, taken by the input pin. The input sample stays the caller's; the output
// sample is released here on each path after it is obtained.
HRESULT CTransformFilter::Receive(IMediaSample *sample) {
  if (!m_pOutput || !m_pOutput->IsConnected()) return VFW_E_NOT_CONNECTED;
  HRESULT hr = S_OK;
  IMediaSample *out = InitializeOutputSample(sample, &hr);
  // A null buffer with a success code still has to be reported as an error, hence E_FAIL.
  if (!out) return FAILED(hr) ? hr : E_FAIL;
  hr = Transform(sample, out);
  if (hr == NOERROR) {
    hr = m_pOutput->Deliver(out);
    m_bSampleSkipped = FALSE;
  } else if (hr == S_FALSE) {
    // The transform dropped the sample: the next one is a discontinuity.
    m_bSampleSkipped = TRUE;
    // A drop is not an error: S_FALSE from Receive would tell upstream to stop sending. Other
    // codes from Transform are returned and nothing is delivered.
    hr = NOERROR;
  }
  out->Release();
  return hr;
}

// Without an output pin there is nobody to tell, which counts as success; the flush and segment
// calls follow the same rule.
HRESULT CTransformFilter::EndOfStream() {
  if (!m_pOutput) return NOERROR;
  return m_pOutput->DeliverEndOfStream();
}

HRESULT CTransformFilter::BeginFlush() {
  if (!m_pOutput) return NOERROR;
  return m_pOutput->DeliverBeginFlush();
}

HRESULT CTransformFilter::EndFlush() {
  if (!m_pOutput) return NOERROR;
  return m_pOutput->DeliverEndFlush();
}

HRESULT CTransformFilter::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  if (!m_pOutput) return NOERROR;
  return m_pOutput->DeliverNewSegment(start, stop, rate);
}
