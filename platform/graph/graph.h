// A minimal filter graph for hosts: it holds filters, connects their pins,
// runs state changes in the right order (downstream filters first), and
// queues the events that filters raise.
#ifndef PLATFORM_GRAPH_GRAPH_H_
#define PLATFORM_GRAPH_GRAPH_H_

#include <deque>
#include <string>
#include <vector>

#include "platform/dshow/baseclasses.h"
#include "platform/dshow/mapper.h"

// One event as a filter raised it.
struct VtGraphEvent {
  LONG code = 0;
  LONG_PTR param1 = 0;
  LONG_PTR param2 = 0;
};

class CFilterGraph : public CUnknown, public IFilterGraph, public IMediaEventSink {
 public:
  // A new graph with one reference (release it with Release).
  static HRESULT Create(CFilterGraph **graph);

  DECLARE_IUNKNOWN
  // IFilterGraph, IMediaEventSink, IUnknown.
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

  // IFilterGraph. The graph holds a reference on each filter it holds.
  STDMETHODIMP AddFilter(IBaseFilter *filter, LPCWSTR name) override;
  // Disconnects the filter's pins and releases it (VFW_E_NOT_STOPPED while
  // running or paused).
  STDMETHODIMP RemoveFilter(IBaseFilter *filter) override;
  STDMETHODIMP EnumFilters(IEnumFilters **enum_filters) override;
  STDMETHODIMP FindFilterByName(LPCWSTR name, IBaseFilter **filter) override;
  // out->Connect(in, mt); both pins' filters must be in the graph.
  STDMETHODIMP ConnectDirect(IPin *out, IPin *in, const AM_MEDIA_TYPE *mt) override;
  // Disconnects the pin and its peer and connects them again with the type
  // they had (stopped graph only).
  STDMETHODIMP Reconnect(IPin *pin) override;
  STDMETHODIMP Disconnect(IPin *pin) override;
  STDMETHODIMP SetDefaultSyncSource() override;

  // IMediaEventSink: queues the event. EC_COMPLETE from a renderer is held
  // until every renderer of the graph has sent one; then a single
  // EC_COMPLETE (S_OK, 0) is queued.
  STDMETHODIMP Notify(LONG event_code, LONG_PTR param1, LONG_PTR param2) override;

  // Connects the first unconnected output pin of up to the first unconnected
  // input pin of down (type negotiation between the two pins).
  HRESULT ConnectFilters(IBaseFilter *up, IBaseFilter *down, const AM_MEDIA_TYPE *mt = nullptr);

  // State changes, each applied to every filter, downstream filters first.
  // A failure stops the filters already changed and is returned.
  HRESULT Pause();
  HRESULT Run();
  HRESULT Stop();
  FILTER_STATE State();

  // The next event: S_OK, or E_ABORT when none arrived within the timeout.
  HRESULT GetEvent(VtGraphEvent *event, DWORD timeout_ms);
  // Waits until EC_COMPLETE, EC_ERRORABORT or EC_USERABORT arrives (other
  // events stay queued for GetEvent); S_OK with *code set, or E_ABORT on
  // timeout.
  HRESULT WaitForCompletion(DWORD timeout_ms, LONG *code);
  // Every event queued so far, removed from the queue.
  std::vector<VtGraphEvent> TakeEvents();

  int FilterCount();

 private:
  CFilterGraph(HRESULT *phr);
  ~CFilterGraph() override;

  // Filters sorted with downstream ones first.
  std::vector<IBaseFilter *> SortDownstreamFirst();
  int CountRenderers();
  HRESULT ChangeState(FILTER_STATE target);

  struct Entry {
    IBaseFilter *filter;
    std::u16string name;
  };
  CCritSec m_csGraph;       // filters, state; taken before m_csEvents
  std::vector<Entry> m_Filters;
  FILTER_STATE m_State = State_Stopped;
  int m_cCompleteSeen = 0;  // EC_COMPLETE received in this run
  int m_cRenderers = 0;     // renderers counted when the run began

  CCritSec m_csEvents;      // the queue
  HANDLE m_hEventArrived;   // auto-reset event, set when an event is queued
  std::deque<VtGraphEvent> m_Events;
};

#endif  // PLATFORM_GRAPH_GRAPH_H_
