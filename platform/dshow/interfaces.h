// The DirectShow interfaces the filter, its base classes and the hosts use,
// with DirectShow's method order.
#ifndef PLATFORM_DSHOW_INTERFACES_H_
#define PLATFORM_DSHOW_INTERFACES_H_

#include "platform/dshow/types.h"

#ifdef _WIN32
#include <strmif.h>
#include <control.h>
#else

// Declares, for builds outside Windows, the COM interfaces through which filters, pins, allocators
// and the graph talk to each other; on Windows the same names come from strmif.h and control.h.
// Everything but REGPINMEDIUM is a pure virtual contract without state. Two pins first agree a
// media type through IPin, then an allocator through IMemInputPin, after which samples travel
// downstream by Receive while quality messages go back up through IQualityControl. The order of
// methods and the base of each interface fix the vtable layout, so inserting or moving a method
// breaks callers built against the DirectShow order.
struct IPin;
struct IEnumPins;
struct IEnumMediaTypes;
struct IEnumFilters;
struct IMemAllocator;
struct IMediaSample;
struct IReferenceClock;
struct IFilterGraph;

struct IReferenceClock : public IUnknown {
  // Times are in units of 100 ns. CBaseFilter::StreamTime subtracts the filter's start time from
  // this value: a clock at 50,000,000 and a start at 30,000,000 give 20,000,000, two seconds into
  // the stream.
  STDMETHOD(GetTime)(REFERENCE_TIME *time) PURE;
  STDMETHOD(AdviseTime)(REFERENCE_TIME base_time, REFERENCE_TIME stream_time, HEVENT event,
                        DWORD_PTR *cookie) PURE;
  STDMETHOD(AdvisePeriodic)(REFERENCE_TIME start_time, REFERENCE_TIME period, HSEMAPHORE semaphore,
                            DWORD_PTR *cookie) PURE;
  STDMETHOD(Unadvise)(DWORD_PTR cookie) PURE;
};

// Deriving from IPersist puts GetClassID ahead of Stop in the vtable, so the base must not be
// replaced by IUnknown.
struct IMediaFilter : public IPersist {
  STDMETHOD(Stop)() PURE;
  STDMETHOD(Pause)() PURE;
  // The start is a reference clock time, not a stream time; it is what the stream time is later
  // measured from.
  STDMETHOD(Run)(REFERENCE_TIME start) PURE;
  STDMETHOD(GetState)(DWORD milliseconds_timeout, FILTER_STATE *state) PURE;
  STDMETHOD(SetSyncSource)(IReferenceClock *clock) PURE;
  STDMETHOD(GetSyncSource)(IReferenceClock **clock) PURE;
};

struct IBaseFilter : public IMediaFilter {
  STDMETHOD(EnumPins)(IEnumPins **enum_pins) PURE;
  STDMETHOD(FindPin)(LPCWSTR id, IPin **pin) PURE;
  STDMETHOD(QueryFilterInfo)(FILTER_INFO *info) PURE;
  STDMETHOD(JoinFilterGraph)(IFilterGraph *graph, LPCWSTR name) PURE;
  STDMETHOD(QueryVendorInfo)(LPWSTR *vendor_info) PURE;
};

struct IPin : public IUnknown {
  // Called on the pin that starts the connection; that pin then calls ReceiveConnection on
  // receive_pin. A null or partly specified mt leaves the type to be negotiated.
  STDMETHOD(Connect)(IPin *receive_pin, const AM_MEDIA_TYPE *mt) PURE;
  STDMETHOD(ReceiveConnection)(IPin *connector, const AM_MEDIA_TYPE *mt) PURE;
  STDMETHOD(Disconnect)() PURE;
  STDMETHOD(ConnectedTo)(IPin **pin) PURE;
  STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE *mt) PURE;
  STDMETHOD(QueryPinInfo)(PIN_INFO *info) PURE;
  STDMETHOD(QueryDirection)(PIN_DIRECTION *dir) PURE;
  STDMETHOD(QueryId)(LPWSTR *id) PURE;
  STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE *mt) PURE;
  STDMETHOD(EnumMediaTypes)(IEnumMediaTypes **enum_types) PURE;
  STDMETHOD(QueryInternalConnections)(IPin **pins, ULONG *count) PURE;
  // This and the three methods below travel downstream with the data and are meant for input pins;
  // CBaseOutputPin answers the end of stream and flush calls with E_UNEXPECTED.
  STDMETHOD(EndOfStream)() PURE;
  STDMETHOD(BeginFlush)() PURE;
  STDMETHOD(EndFlush)() PURE;
  STDMETHOD(NewSegment)(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) PURE;
};

struct IEnumPins : public IUnknown {
  // A null fetched is allowed only for a count of at most one: in CEnumerator::CheckNext, Next(1,
  // &pin, nullptr) passes that check, while Next(4, pins, nullptr) gets E_INVALIDARG, since the
  // caller could not tell how many entries were filled.
  STDMETHOD(Next)(ULONG count, IPin **pins, ULONG *fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumPins **clone) PURE;
};

struct IEnumMediaTypes : public IUnknown {
  STDMETHOD(Next)(ULONG count, AM_MEDIA_TYPE **types, ULONG *fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  // Clone takes the enumerator's own interface type, which is the shape the CEnumerator template
  // overrides; the other enumerators here follow it too.
  STDMETHOD(Clone)(IEnumMediaTypes **clone) PURE;
};

struct IEnumFilters : public IUnknown {
  STDMETHOD(Next)(ULONG count, IBaseFilter **filters, ULONG *fetched) PURE;
  STDMETHOD(Skip)(ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
  STDMETHOD(Clone)(IEnumFilters **clone) PURE;
};

struct IFilterGraph : public IUnknown {
  STDMETHOD(AddFilter)(IBaseFilter *filter, LPCWSTR name) PURE;
  STDMETHOD(RemoveFilter)(IBaseFilter *filter) PURE;
  STDMETHOD(EnumFilters)(IEnumFilters **enum_filters) PURE;
  STDMETHOD(FindFilterByName)(LPCWSTR name, IBaseFilter **filter) PURE;
  STDMETHOD(ConnectDirect)(IPin *out, IPin *in, const AM_MEDIA_TYPE *mt) PURE;
  STDMETHOD(Reconnect)(IPin *pin) PURE;
  STDMETHOD(Disconnect)(IPin *pin) PURE;
  STDMETHOD(SetDefaultSyncSource)() PURE;
};

// One buffer with its timing and flags. The LONG getters return their value directly instead of an
// HRESULT, hence STDMETHOD_.
struct IMediaSample : public IUnknown {
  STDMETHOD(GetPointer)(BYTE **buffer) PURE;
  STDMETHOD_(LONG, GetSize)() PURE;
  STDMETHOD(GetTime)(REFERENCE_TIME *start, REFERENCE_TIME *end) PURE;
  STDMETHOD(SetTime)(REFERENCE_TIME *start, REFERENCE_TIME *end) PURE;
  // The answer is the code itself, S_OK for yes and S_FALSE for no. Both pass SUCCEEDED, so
  // compare with S_OK; IsPreroll and IsDiscontinuity work alike.
  STDMETHOD(IsSyncPoint)() PURE;
  STDMETHOD(SetSyncPoint)(BOOL sync_point) PURE;
  STDMETHOD(IsPreroll)() PURE;
  STDMETHOD(SetPreroll)(BOOL preroll) PURE;
  STDMETHOD_(LONG, GetActualDataLength)() PURE;
  STDMETHOD(SetActualDataLength)(LONG length) PURE;
  // Yields a type only when it changed with this sample; the caller then owns the copy and frees
  // it with DeleteMediaType.
  STDMETHOD(GetMediaType)(AM_MEDIA_TYPE **mt) PURE;
  STDMETHOD(SetMediaType)(AM_MEDIA_TYPE *mt) PURE;
  STDMETHOD(IsDiscontinuity)() PURE;
  STDMETHOD(SetDiscontinuity)(BOOL discontinuity) PURE;
  STDMETHOD(GetMediaTime)(LONGLONG *start, LONGLONG *end) PURE;
  STDMETHOD(SetMediaTime)(LONGLONG *start, LONGLONG *end) PURE;
};

struct IMemAllocator : public IUnknown {
  STDMETHOD(SetProperties)(ALLOCATOR_PROPERTIES *request, ALLOCATOR_PROPERTIES *actual) PURE;
  STDMETHOD(GetProperties)(ALLOCATOR_PROPERTIES *props) PURE;
  // Buffers can be had only between Commit and Decommit; CBaseOutputPin makes these calls in
  // Active and Inactive.
  STDMETHOD(Commit)() PURE;
  STDMETHOD(Decommit)() PURE;
  STDMETHOD(GetBuffer)(IMediaSample **sample, REFERENCE_TIME *start, REFERENCE_TIME *end,
                       DWORD flags) PURE;
  STDMETHOD(ReleaseBuffer)(IMediaSample *sample) PURE;
};

struct IMemInputPin : public IUnknown {
  STDMETHOD(GetAllocator)(IMemAllocator **allocator) PURE;
  // Ends the allocator negotiation: the output side tells the input pin which allocator was
  // chosen, whichever side supplied it. With read_only set, the receiver must not alter the
  // samples' data.
  STDMETHOD(NotifyAllocator)(IMemAllocator *allocator, BOOL read_only) PURE;
  STDMETHOD(GetAllocatorRequirements)(ALLOCATOR_PROPERTIES *props) PURE;
  STDMETHOD(Receive)(IMediaSample *sample) PURE;
  STDMETHOD(ReceiveMultiple)(IMediaSample **samples, LONG count, LONG *processed) PURE;
  STDMETHOD(ReceiveCanBlock)() PURE;
};

struct IQualityControl : public IUnknown {
  // Quality is passed by value, so the receiver may keep or change it without regard to the
  // sender.
  STDMETHOD(Notify)(IBaseFilter *self, Quality q) PURE;
  STDMETHOD(SetSink)(IQualityControl *sink) PURE;
};

// Offered by pins that take a new media type while connected and streaming.
struct IPinConnection : public IUnknown {
  STDMETHOD(DynamicQueryAccept)(const AM_MEDIA_TYPE *mt) PURE;
  STDMETHOD(NotifyEndOfStream)(HANDLE notify_event) PURE;
  STDMETHOD(IsEndPin)() PURE;
  STDMETHOD(DynamicDisconnect)() PURE;
};

struct IMediaEventSink : public IUnknown {
  STDMETHOD(Notify)(LONG event_code, LONG_PTR param1, LONG_PTR param2) PURE;
};

struct IAMovieSetup : public IUnknown {
  STDMETHOD(Register)() PURE;
  STDMETHOD(Unregister)() PURE;
};

// Appears here only as a pointer parameter of EnumMatchingFilters.
struct REGPINMEDIUM {
  CLSID clsMedium;
  DWORD dw1;
  DWORD dw2;
};

// A null category or instance is a valid argument: CFilterMapper2 then takes
// CLSID_LegacyAmFilterCategory and the filter's CLSID as the key name.
struct IFilterMapper2 : public IUnknown {
  STDMETHOD(CreateCategory)(REFCLSID category, DWORD merit, LPCWSTR description) PURE;
  STDMETHOD(UnregisterFilter)(const CLSID *category, LPCOLESTR instance, REFCLSID filter) PURE;
  STDMETHOD(RegisterFilter)(REFCLSID filter, LPCWSTR name, IMoniker **moniker,
                            const CLSID *category, LPCOLESTR instance,
                            const REGFILTER2 *filter_data) PURE;
  STDMETHOD(EnumMatchingFilters)(IEnumMoniker **enum_moniker, DWORD flags, BOOL exact_match,
                                 DWORD merit, BOOL input_needed, DWORD input_type_count,
                                 const GUID *input_types, const REGPINMEDIUM *medium_in,
                                 const CLSID *pin_category_in, BOOL render, BOOL output_needed,
                                 DWORD output_type_count, const GUID *output_types,
                                 const REGPINMEDIUM *medium_out, const CLSID *pin_category_out) PURE;
};

#endif  // !_WIN32

#endif  // PLATFORM_DSHOW_INTERFACES_H_
