// The host's filter graph.
#include "platform/graph/graph.h"

#include <algorithm>
#include <functional>
#include <new>
#include <set>

namespace {

// A snapshot of the graph's filters (it never goes out of sync).
class CEnumFilters : public CEnumerator<IEnumFilters> {
 public:
  // Each filter in the copied list gets a reference, so it stays valid in the enumerator even
  // after the graph has removed it.
  explicit CEnumFilters(const std::vector<IBaseFilter *> &filters, size_t position = 0)
      : CEnumerator<IEnumFilters>(IID_IEnumFilters), m_filters(filters), m_position(position) {
    for (IBaseFilter *f : m_filters) f->AddRef();
  }
  ~CEnumFilters() override {
    for (IBaseFilter *f : m_filters) f->Release();
  }
  STDMETHODIMP Next(ULONG count, IBaseFilter **filters, ULONG *fetched) override {
    HRESULT hr = CheckNext(filters, count, fetched);
    if (hr != S_OK) return hr;
    ULONG got = 0;
    // Hands out what is left and reports a short count with S_FALSE. With 3 filters, position 2
    // and count 2, the caller gets 1 filter and the position becomes 3.
    while (got < count && m_position < m_filters.size()) {
      filters[got] = m_filters[m_position++];
      filters[got]->AddRef();
      ++got;
    }
    if (fetched) *fetched = got;
    return got == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    // Compares with the remainder rather than adding to the position, so a huge count cannot
    // overflow; m_position never exceeds the size.
    if (m_filters.size() - m_position < count) {
      m_position = m_filters.size();
      return S_FALSE;
    }
    m_position += count;
    return S_OK;
  }
  STDMETHODIMP Reset() override {
    m_position = 0;
    return S_OK;
  }

 private:
  BOOL AreWeOutOfSync() override { return FALSE; }
  // The copy continues at the current position and takes its own references through the
  // constructor.
  IEnumFilters *Copy() override { return new (std::nothrow) CEnumFilters(m_filters, m_position); }

  std::vector<IBaseFilter *> m_filters;
  size_t m_position;
};

// The pins of a filter, each with a reference.
std::vector<IPin *> PinsOf(IBaseFilter *filter) {
  std::vector<IPin *> pins;
  IEnumPins *e = nullptr;
  // A failure looks the same as a filter without pins: the list is empty. Otherwise the references
  // from Next pass to the list, and the caller gives them back with ReleaseAll.
  if (FAILED(filter->EnumPins(&e)) || !e) return pins;
  IPin *pin = nullptr;
  ULONG fetched = 0;
  while (e->Next(1, &pin, &fetched) == S_OK && fetched == 1) pins.push_back(pin);
  e->Release();
  return pins;
}

void ReleaseAll(std::vector<IPin *> &pins) {
  for (IPin *p : pins) p->Release();
  pins.clear();
}

// Breaks every connection of a filter's pins, on both sides.
void DisconnectPins(IBaseFilter *filter) {
  std::vector<IPin *> pins = PinsOf(filter);
  for (IPin *p : pins) {
    IPin *peer = nullptr;
    // Each pin drops only its own side of a connection, so the peer is disconnected with a call of
    // its own. ConnectedTo returned a reference, which is given back here.
    if (SUCCEEDED(p->ConnectedTo(&peer)) && peer) {
      peer->Disconnect();
      peer->Release();
    }
    p->Disconnect();
  }
  ReleaseAll(pins);
}

PIN_DIRECTION DirectionOf(IPin *pin) {
  // The preset makes a pin that does not report its direction count as an input.
  PIN_DIRECTION dir = PINDIR_INPUT;
  pin->QueryDirection(&dir);
  return dir;
}

// Returns a borrowed pointer. It is good for comparing with m_Filters and may be used only once
// found there, with m_csGraph held.
IBaseFilter *OwnerOf(IPin *pin) {
  PIN_INFO info;
  // Preset so that a pin which leaves the field alone yields null rather than garbage.
  info.pFilter = nullptr;
  if (FAILED(pin->QueryPinInfo(&info))) return nullptr;
  IBaseFilter *f = info.pFilter;
  if (f) f->Release();  // the graph holds it
  return f;
}

// The events that end WaitForCompletion: normal end, error and user abort.
bool IsCompletion(LONG code) { return code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT; }

}  // namespace

HRESULT CFilterGraph::Create(CFilterGraph **graph) {
  if (!graph) return E_POINTER;
  HRESULT hr = S_OK;
  CFilterGraph *g = new (std::nothrow) CFilterGraph(&hr);
  if (!g) return E_OUTOFMEMORY;
  // No reference has been taken yet, so the object is deleted directly instead of released.
  if (FAILED(hr)) {
    delete g;
    return hr;
  }
  // A new object starts with a count of zero; this is the caller's reference.
  g->NonDelegatingAddRef();
  *graph = g;
  return S_OK;
}

CFilterGraph::CFilterGraph(HRESULT *phr) : CUnknown(TEXT("Filter graph"), nullptr) {
  // Auto-reset and initially unsignalled: one SetEvent wakes one waiter. It only hints that
  // something was queued, so the waiters look at m_Events again after waking.
  m_hEventArrived = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  if (!m_hEventArrived && phr) *phr = E_OUTOFMEMORY;
}

CFilterGraph::~CFilterGraph() {
  // Filters must stop before their connections are broken and their references dropped.
  Stop();
  // Release the filters, breaking their connections first so that no pin
  // keeps another filter alive.
  std::vector<Entry> filters;
  {
    CAutoLock lock(&m_csGraph);
    // Swapping the list out keeps the lock short: the calls into the filters below run without it.
    filters.swap(m_Filters);
  }
  for (Entry &e : filters) DisconnectPins(e.filter);
  for (Entry &e : filters) {
    // A filter that someone else still holds must forget its pointer to this graph before the
    // graph is gone.
    e.filter->JoinFilterGraph(nullptr, nullptr);
    e.filter->Release();
  }
  if (m_hEventArrived) CloseHandle(m_hEventArrived);
}

STDMETHODIMP CFilterGraph::NonDelegatingQueryInterface(REFIID riid, void **ppv) {
  if (!ppv) return E_POINTER;
  // The cast selects the right base: the two interfaces sit at different addresses inside the
  // object.
  if (IsEqualIID(riid, IID_IFilterGraph)) return GetInterface(static_cast<IFilterGraph *>(this), ppv);
  if (IsEqualIID(riid, IID_IMediaEventSink)) return GetInterface(static_cast<IMediaEventSink *>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A filter can be in the graph once, and a name given by the caller must be unused. A null or
// empty name gets a generated one.
STDMETHODIMP CFilterGraph::AddFilter(IBaseFilter *filter, LPCWSTR name) {
  if (!filter) return E_POINTER;
  CAutoLock lock(&m_csGraph);
  for (const Entry &e : m_Filters)
    if (e.filter == filter) return E_INVALIDARG;  // already in the graph
  std::u16string n;
  if (name && *name) {
    n = reinterpret_cast<const char16_t *>(name);
    for (const Entry &e : m_Filters)
      if (e.name == n) return VFW_E_DUPLICATE_NAME;
  } else {
    n = VtUtf8ToWide("Filter " + std::to_string(m_Filters.size() + 1));
  }
  // The filter joins before it is listed, so a refusal leaves the graph unchanged and no reference
  // to undo.
  HRESULT hr = filter->JoinFilterGraph(this, reinterpret_cast<LPCWSTR>(n.c_str()));
  if (FAILED(hr)) return hr;
  filter->AddRef();
  m_Filters.push_back(Entry{filter, n});
  return S_OK;
}

// Needs a stopped graph, since connections are broken here.
STDMETHODIMP CFilterGraph::RemoveFilter(IBaseFilter *filter) {
  if (!filter) return E_POINTER;
  CAutoLock lock(&m_csGraph);
  if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
  auto it = std::find_if(m_Filters.begin(), m_Filters.end(), [&](const Entry &e) { return e.filter == filter; });
  if (it == m_Filters.end()) return VFW_E_NOT_FOUND;
  DisconnectPins(filter);
  m_Filters.erase(it);
  filter->JoinFilterGraph(nullptr, nullptr);
  // Comes last because it may be the final reference; the filter must not be touched afterwards.
  filter->Release();
  return S_OK;
}

// The list is copied under the lock, and the enumerator then works without the graph.
STDMETHODIMP CFilterGraph::EnumFilters(IEnumFilters **enum_filters) {
  if (!enum_filters) return E_POINTER;
  CAutoLock lock(&m_csGraph);
  std::vector<IBaseFilter *> list;
  for (const Entry &e : m_Filters) list.push_back(e.filter);
  CEnumFilters *e = new (std::nothrow) CEnumFilters(list);
  if (!e) return E_OUTOFMEMORY;
  e->AddRef();
  *enum_filters = e;
  return S_OK;
}

STDMETHODIMP CFilterGraph::FindFilterByName(LPCWSTR name, IBaseFilter **filter) {
  if (!name || !filter) return E_POINTER;
  *filter = nullptr;
  CAutoLock lock(&m_csGraph);
  std::u16string n = reinterpret_cast<const char16_t *>(name);
  for (const Entry &e : m_Filters) {
    // Exact comparison, so case matters. The filter is returned with a reference for the caller.
    if (e.name == n) {
      *filter = e.filter;
      e.filter->AddRef();
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

// Both pins must belong to filters of this graph and be passed in the order output, input; they
// are not swapped if reversed. The type goes on to the output pin as given.
STDMETHODIMP CFilterGraph::ConnectDirect(IPin *out, IPin *in, const AM_MEDIA_TYPE *mt) {
  if (!out || !in) return E_POINTER;
  CAutoLock lock(&m_csGraph);
  IBaseFilter *up = OwnerOf(out);
  IBaseFilter *down = OwnerOf(in);
  auto held = [&](IBaseFilter *f) {
    return std::any_of(m_Filters.begin(), m_Filters.end(), [&](const Entry &e) { return e.filter == f; });
  };
  if (!up || !down || !held(up) || !held(down)) return VFW_E_NOT_FOUND;
  if (DirectionOf(out) != PINDIR_OUTPUT || DirectionOf(in) != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
  return out->Connect(in, mt);
}

STDMETHODIMP CFilterGraph::Reconnect(IPin *pin) {
  if (!pin) return E_POINTER;
  CAutoLock lock(&m_csGraph);
  if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
  IPin *peer = nullptr;
  if (FAILED(pin->ConnectedTo(&peer)) || !peer) return VFW_E_NOT_CONNECTED;
  AM_MEDIA_TYPE mt;
  // Read before disconnecting, while the connection still has a type. The call allocates a format
  // block that FreeMediaType releases after the new attempt.
  HRESULT hr = pin->ConnectionMediaType(&mt);
  if (FAILED(hr)) {
    peer->Release();
    return hr;
  }
  // The caller may pass either end; Connect has to be called on the output.
  IPin *out = DirectionOf(pin) == PINDIR_OUTPUT ? pin : peer;
  IPin *in = out == pin ? peer : pin;
  out->Disconnect();
  in->Disconnect();
  hr = out->Connect(in, &mt);
  FreeMediaType(mt);
  peer->Release();
  return hr;
}

// Only this pin's side is broken; the other end needs its own call, as in DisconnectPins.
STDMETHODIMP CFilterGraph::Disconnect(IPin *pin) {
  if (!pin) return E_POINTER;
  return pin->Disconnect();
}

// Reports success without giving the filters a clock.
STDMETHODIMP CFilterGraph::SetDefaultSyncSource() { return S_OK; }

// Takes m_csEvents but not m_csGraph, because ChangeState holds the graph lock while filters stop
// and a streaming thread may report an event just then.
STDMETHODIMP CFilterGraph::Notify(LONG event_code, LONG_PTR param1, LONG_PTR param2) {
  {
    CAutoLock lock(&m_csEvents);
    if (event_code == EC_COMPLETE) {
      // One completion for the graph, once all renderers have finished.
      ++m_cCompleteSeen;
      // With 2 renderers the first completion is only counted, the second is queued and a third
      // would be swallowed. Without renderers the first one counts.
      if (m_cCompleteSeen != (m_cRenderers > 0 ? m_cRenderers : 1)) return S_OK;
      param1 = S_OK;
      param2 = 0;
    }
    m_Events.push_back(VtGraphEvent{event_code, param1, param2});
  }
  // Signalled after the lock is released, so the woken thread can take it at once.
  SetEvent(m_hEventArrived);
  return S_OK;
}

// Picks the first unconnected output of one filter and the first unconnected input of the other,
// in enumeration order. If either is lacking, the result is VFW_E_NOT_FOUND.
HRESULT CFilterGraph::ConnectFilters(IBaseFilter *up, IBaseFilter *down, const AM_MEDIA_TYPE *mt) {
  if (!up || !down) return E_POINTER;
  std::vector<IPin *> out_pins = PinsOf(up);
  std::vector<IPin *> in_pins = PinsOf(down);
  IPin *out = nullptr, *in = nullptr;
  for (IPin *p : out_pins) {
    IPin *peer = nullptr;
    if (DirectionOf(p) != PINDIR_OUTPUT) continue;
    if (SUCCEEDED(p->ConnectedTo(&peer)) && peer) {
      peer->Release();
      continue;
    }
    out = p;
    break;
  }
  for (IPin *p : in_pins) {
    IPin *peer = nullptr;
    if (DirectionOf(p) != PINDIR_INPUT) continue;
    if (SUCCEEDED(p->ConnectedTo(&peer)) && peer) {
      peer->Release();
      continue;
    }
    in = p;
    break;
  }
  HRESULT hr = out && in ? ConnectDirect(out, in, mt) : VFW_E_NOT_FOUND;
  // The lists hold the references that keep out and in valid, so they are released only after the
  // connection attempt.
  ReleaseAll(out_pins);
  ReleaseAll(in_pins);
  return hr;
}

// For source, transform, renderer the result is renderer, transform, source. Receivers are thus
// ready before the source sends, and stop before it.
std::vector<IBaseFilter *> CFilterGraph::SortDownstreamFirst() {
  std::vector<IBaseFilter *> order;
  std::set<IBaseFilter *> done, active;
  // Depth first along the connected output pins; a filter goes in after
  // everything downstream of it.
  std::function<void(IBaseFilter *)> visit = [&](IBaseFilter *f) {
    // done keeps a filter reached by two paths from being listed twice; active ends the recursion
    // if the connections form a loop.
    if (done.count(f) || active.count(f)) return;
    active.insert(f);
    std::vector<IPin *> pins = PinsOf(f);
    for (IPin *p : pins) {
      if (DirectionOf(p) != PINDIR_OUTPUT) continue;
      IPin *peer = nullptr;
      if (SUCCEEDED(p->ConnectedTo(&peer)) && peer) {
        IBaseFilter *d = OwnerOf(peer);
        peer->Release();
        // A peer outside this graph is neither visited nor controlled.
        if (d && std::any_of(m_Filters.begin(), m_Filters.end(), [&](const Entry &e) { return e.filter == d; }))
          visit(d);
      }
    }
    ReleaseAll(pins);
    active.erase(f);
    done.insert(f);
    order.push_back(f);
  };
  // Starting from each filter also covers unconnected ones.
  for (const Entry &e : m_Filters) visit(e.filter);
  return order;
}

int CFilterGraph::CountRenderers() {
  int count = 0;
  for (const Entry &e : m_Filters) {
    std::vector<IPin *> pins = PinsOf(e.filter);
    bool has_input = false, has_output = false;
    // The conditional picks which of the two flags is set. A filter with inputs but no output is a
    // renderer; one without pins is not counted.
    for (IPin *p : pins) (DirectionOf(p) == PINDIR_OUTPUT ? has_output : has_input) = true;
    ReleaseAll(pins);
    if (has_input && !has_output) ++count;
  }
  return count;
}

HRESULT CFilterGraph::ChangeState(FILTER_STATE target) {
  CAutoLock lock(&m_csGraph);
  if (target == m_State) return S_OK;
  if (m_State == State_Stopped && target != State_Stopped) {
    // Counters are reset only when leaving stopped, so switching between paused and running keeps
    // completions already seen. The lock order is m_csGraph, then m_csEvents.
    CAutoLock events(&m_csEvents);
    m_cCompleteSeen = 0;
    m_cRenderers = CountRenderers();
  }
  std::vector<IBaseFilter *> order = SortDownstreamFirst();
  HRESULT result = S_OK;
  for (IBaseFilter *f : order) {
    HRESULT hr = target == State_Stopped ? f->Stop() : target == State_Paused ? f->Pause() : f->Run(0);
    if (FAILED(hr)) {
      result = hr;
      // Starting gives up at the first failure; stopping goes on through the remaining filters and
      // keeps the last error.
      if (target != State_Stopped) break;
    }
  }
  if (FAILED(result) && target != State_Stopped) {
    // Stops the whole list, including filters not reached. If the transform fails to pause after
    // the renderer did, the source was never paused but gets Stop too.
    for (IBaseFilter *f : order) f->Stop();
    m_State = State_Stopped;
    return result;
  }
  m_State = target;
  return result;
}

HRESULT CFilterGraph::Pause() { return ChangeState(State_Paused); }
HRESULT CFilterGraph::Run() {
  // Held over both steps so no other thread changes the state between them; ChangeState takes it
  // again on the same thread.
  CAutoLock lock(&m_csGraph);
  // Filters go through paused on their way to running, as DirectShow does.
  if (m_State == State_Stopped) {
    HRESULT hr = ChangeState(State_Paused);
    if (FAILED(hr)) return hr;
  }
  return ChangeState(State_Running);
}
HRESULT CFilterGraph::Stop() { return ChangeState(State_Stopped); }

FILTER_STATE CFilterGraph::State() {
  CAutoLock lock(&m_csGraph);
  return m_State;
}

HRESULT CFilterGraph::GetEvent(VtGraphEvent *event, DWORD timeout_ms) {
  if (!event) return E_POINTER;
  DWORD start = GetTickCount();
  for (;;) {
    {
      CAutoLock lock(&m_csEvents);
      if (!m_Events.empty()) {
        *event = m_Events.front();
        m_Events.pop_front();
        return S_OK;
      }
    }
    // Unsigned subtraction survives the wrap of the tick count: from 0xFFFFFFF0 to 0x10 gives 32
    // ms.
    DWORD waited = GetTickCount() - start;
    // Checked after the queue, so a timeout of 0 polls once and still returns a waiting event.
    if (timeout_ms != INFINITE && waited >= timeout_ms) return E_ABORT;
    // Waits only for the time left, so repeated wake-ups do not stretch the timeout.
    WaitForSingleObject(m_hEventArrived, timeout_ms == INFINITE ? INFINITE : timeout_ms - waited);
  }
}

HRESULT CFilterGraph::WaitForCompletion(DWORD timeout_ms, LONG *code) {
  DWORD start = GetTickCount();
  for (;;) {
    {
      CAutoLock lock(&m_csEvents);
      for (auto it = m_Events.begin(); it != m_Events.end(); ++it) {
        if (IsCompletion(it->code)) {
          if (code) *code = it->code;
          // Takes out just the completion; earlier events stay queued in order for GetEvent or
          // TakeEvents.
          m_Events.erase(it);
          return S_OK;
        }
      }
    }
    DWORD waited = GetTickCount() - start;
    if (timeout_ms != INFINITE && waited >= timeout_ms) return E_ABORT;
    WaitForSingleObject(m_hEventArrived, timeout_ms == INFINITE ? INFINITE : timeout_ms - waited);
  }
}

// Copying and clearing under one lock means no event is lost or returned twice.
std::vector<VtGraphEvent> CFilterGraph::TakeEvents() {
  CAutoLock lock(&m_csEvents);
  std::vector<VtGraphEvent> events(m_Events.begin(), m_Events.end());
  m_Events.clear();
  return events;
}

int CFilterGraph::FilterCount() {
  CAutoLock lock(&m_csGraph);
  return static_cast<int>(m_Filters.size());
}
