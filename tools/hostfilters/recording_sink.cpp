// RecordingSink: a renderer that records what arrives and answers dynamic type changes.
#include <algorithm>
#include <cstring>

#include "hostfilters.h"

namespace vantrel {
namespace host {

// {7D1E4A52-3C9B-4E07-A16F-28D490BE1375}
VT_DEFINE_GUID(CLSID_VantrelRecordingSink, 0x7D1E4A52, 0x3C9B, 0x4E07, 0xA1, 0x6F, 0x28, 0xD4, 0x90, 0xBE, 0x13, 0x75);

// GUID_NULL passed as subtype or formattype leaves that field open, because RecordingSink::Accepts
// skips the comparison for a null GUID.
AcceptedType VideoType(const GUID& subtype, const GUID& formattype) {
    AcceptedType t;
    t.majortype = MEDIATYPE_Video;
    t.subtype = subtype;
    t.formattype = formattype;
    return t;
}

// The sink's allocator: a memory allocator that can put a media type on the next buffer it hands out.
class SinkAllocator : public CMemAllocator {
public:
    explicit SinkAllocator(HRESULT* phr) : CMemAllocator(TEXT("recording sink allocator"), nullptr, phr) {}

    // The base call may block until a buffer is free, so m_attachMutex is taken only after it
    // returns; Attach can then still run while a caller waits here.
    STDMETHODIMP GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end,
                           DWORD flags) override {
        HRESULT hr = CMemAllocator::GetBuffer(sample, start, end, flags);
        if (SUCCEEDED(hr) && sample && *sample) {
            std::lock_guard<std::mutex> lock(m_attachMutex);
            if (m_hasPending) {
                (*sample)->SetMediaType(&m_pending);
                // The type goes out on one buffer only; later buffers carry none until Attach is
                // called again.
                m_hasPending = false;
            }
        }
        return hr;
    }

    // There is one slot, not a queue: Attach(A) followed by Attach(B) before any GetBuffer puts B
    // on the next buffer, and A is lost.
    void Attach(const CMediaType& type) {
        std::lock_guard<std::mutex> lock(m_attachMutex);
        m_pending = type;
        m_hasPending = true;
    }

private:
    std::mutex m_attachMutex;
    CMediaType m_pending;
    bool m_hasPending = false;
};

// Handles the connection protocol for RecordingSink and passes types, samples and end of stream on
// to it. Connection work runs under m_pLock, which is the sink's m_csFilter; sample delivery runs
// under m_csReceive, so the two don't share a lock.
class RecordingSinkPin : public CBaseInputPin, public IPinConnection {
public:
    RecordingSinkPin(RecordingSink* sink, HRESULT* phr)
        : CBaseInputPin(TEXT("recording sink input"), sink, &sink->m_csFilter, phr, VT_WIDE("Input")),
          m_sink(sink) {}

    ~RecordingSinkPin() override {
        // Drops the pin's own reference only; an upstream filter that still holds the allocator
        // keeps it alive.
        if (m_pOwnAllocator) m_pOwnAllocator->Release();
    }

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IPinConnection) {
            // The class implements IPinConnection either way; the configuration decides whether a
            // caller can discover it.
            if (!m_sink->m_config.pinConnection) {
                if (ppv) *ppv = nullptr;
                return E_NOINTERFACE;
            }
            return GetInterface(static_cast<IPinConnection*>(this), ppv);
        }
        return CBaseInputPin::NonDelegatingQueryInterface(riid, ppv);
    }

    HRESULT CheckMediaType(const CMediaType* mt) override {
        if (!mt) return E_POINTER;
        return m_sink->Accepts(*mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }

    HRESULT GetMediaType(int position, CMediaType* mt) override {
        if (position < 0) return E_INVALIDARG;
        // VFW_S_NO_MORE_ITEMS is a success code that ends the enumeration, so callers have to test
        // for S_OK rather than for SUCCEEDED.
        if (static_cast<size_t>(position) >= m_sink->m_config.offer.size()) return VFW_S_NO_MORE_ITEMS;
        if (!mt) return E_POINTER;
        *mt = m_sink->m_config.offer[position];
        return S_OK;
    }

    HRESULT SetMediaType(const CMediaType* mt) override {
        HRESULT hr = CBaseInputPin::SetMediaType(mt);
        // Recorded only after the base class has taken the type, so a failed call leaves the
        // sink's history and its type in force unchanged.
        if (SUCCEEDED(hr) && mt) m_sink->OnTypeTaken(*mt, IsConnected() != FALSE);
        return hr;
    }

    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* mt) override {
        ++m_sink->m_queryAcceptCalls;
        // The forced answer applies only while connected, so the first connection is still
        // negotiated by the real rules. The call is counted either way, and DynamicQueryAccept is
        // counted too since it comes through here.
        if (m_sink->m_queryAcceptForced && IsConnected()) return m_sink->m_queryAcceptAnswer.load();
        return CBaseInputPin::QueryAccept(mt);
    }

    STDMETHODIMP ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override {
        CAutoLock lock(m_pLock);
        // A repeat call from the pin already connected is a type change; a first connection is
        // neither counted nor subject to the forced failure.
        const bool dynamic = IsConnected() && connector && connector == GetConnected();
        if (dynamic) {
            ++m_sink->m_receiveConnectionCalls;
            // Returned before the base class sees the new type, so the old one stays in force. A
            // stored success code has no effect.
            HRESULT forced = m_sink->m_receiveConnectionFailure.load();
            if (FAILED(forced)) return forced;
        }
        HRESULT hr = CBaseInputPin::ReceiveConnection(connector, mt);
        if (dynamic && SUCCEEDED(hr)) {
            if (m_sink->m_config.attachOnReconnect) AttachToOwnAllocator(m_mt);
            std::function<void(const CMediaType&)> hook;
            {
                // The hook is copied out and called without m_mutex, which is not recursive; a
                // hook that calls CurrentType() would otherwise deadlock. The filter lock is still
                // held during the call.
                std::lock_guard<std::mutex> guard(m_sink->m_mutex);
                hook = m_sink->m_reconnectHook;
            }
            if (hook) hook(m_mt);
        }
        return hr;
    }

    STDMETHODIMP GetAllocator(IMemAllocator** allocator) override {
        if (!allocator) return E_POINTER;
        *allocator = nullptr;
        if (!m_sink->m_config.useOwnAllocator) return CBaseInputPin::GetAllocator(allocator);
        CAutoLock lock(m_pLock);
        // Created on first request and then reused, so repeated calls return the same allocator,
        // which AttachToOwnAllocator relies on.
        if (!m_pOwnAllocator) {
            HRESULT hr = S_OK;
            SinkAllocator* a = new SinkAllocator(&hr);
            // A new object starts with a count of zero. This reference belongs to the pin; on
            // failure, releasing it destroys the object.
            a->NonDelegatingAddRef();
            if (FAILED(hr)) {
                a->NonDelegatingRelease();
                return hr;
            }
            m_pOwnAllocator = a;
        }
        // A second reference, which the caller must release.
        m_pOwnAllocator->AddRef();
        *allocator = m_pOwnAllocator;
        return S_OK;
    }

    STDMETHODIMP NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override {
        ++m_sink->m_notifyAllocatorCalls;
        HRESULT hr = CBaseInputPin::NotifyAllocator(allocator, readOnly);
        if (SUCCEEDED(hr) && allocator) {
            ALLOCATOR_PROPERTIES props = {0, 0, 0, 0};
            // The properties are read back from the allocator itself, so they show what was
            // finally agreed on. If the read fails, the previous record stays.
            if (SUCCEEDED(allocator->GetProperties(&props))) {
                std::lock_guard<std::mutex> lock(m_sink->m_mutex);
                m_sink->m_lastProps = props;
            }
        }
        return hr;
    }

    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override {
        // E_NOTIMPL tells the upstream pin that there are no requirements, which is not a
        // connection failure.
        if (!m_sink->m_config.hasRequirements) return E_NOTIMPL;
        if (!props) return E_POINTER;
        *props = m_sink->m_config.requirements;
        return S_OK;
    }

    // CBaseInputPin::Receive is not called, so OnReceive does the streaming check and reads the
    // attached type itself. The lock keeps samples and end of stream in order.
    STDMETHODIMP Receive(IMediaSample* sample) override {
        if (!sample) return E_POINTER;
        CAutoLock lock(&m_csReceive);
        return m_sink->OnReceive(sample);
    }

    STDMETHODIMP EndOfStream() override {
        CAutoLock lock(&m_csReceive);
        HRESULT hr = CheckStreaming();
        // Anything but S_OK, such as S_FALSE during a flush, means that this end of stream is
        // dropped and not recorded.
        if (hr != S_OK) return hr;
        m_sink->OnEndOfStream();
        // Loaded once, so the test and SetEvent use the same handle even if NotifyEndOfStream
        // changes it meanwhile. It is signalled after the sink has recorded the end.
        HANDLE notify = m_hNotifyEndOfStream.load();
        if (notify) SetEvent(notify);
        return S_OK;
    }

    STDMETHODIMP BeginFlush() override {
        ++m_sink->m_flushes;
        return CBaseInputPin::BeginFlush();
    }

    // IPinConnection
    STDMETHODIMP DynamicQueryAccept(const AM_MEDIA_TYPE* mt) override { return QueryAccept(mt); }
    // The handle is stored, not duplicated or closed here; null turns the signal off.
    STDMETHODIMP NotifyEndOfStream(HANDLE notify) override {
        m_hNotifyEndOfStream = notify;
        return S_OK;
    }
    STDMETHODIMP IsEndPin() override { return S_OK; }
    STDMETHODIMP DynamicDisconnect() override {
        CAutoLock lock(m_pLock);
        return Disconnect();
    }

    bool AttachToOwnAllocator(const CMediaType& type) {
        CAutoLock lock(m_pLock);
        // Refuses if the pin never created its allocator or if another one was chosen, since the
        // type would never reach a buffer. A null m_pAllocator, before one is agreed on, is
        // allowed.
        if (!m_pOwnAllocator || (m_pAllocator && m_pAllocator != m_pOwnAllocator)) return false;
        m_pOwnAllocator->Attach(type);
        return true;
    }

private:
    RecordingSink* m_sink;
    SinkAllocator* m_pOwnAllocator = nullptr;
    CCritSec m_csReceive;
    std::atomic<HANDLE> m_hNotifyEndOfStream{nullptr};
};

// ---------------------------------------------------------------------------------------------

RecordingSink::RecordingSink(const SinkConfig& config, HRESULT* phr)
    : CBaseFilter(TEXT("recording sink"), nullptr, &m_csFilter,
                  config.clsid != GUID_NULL ? config.clsid : CLSID_VantrelRecordingSink, phr),
      m_config(config) {
    // The pin reads m_config through the sink, so it is created after that member is set. It
    // shares phr, which lets Create see a failure from either constructor.
    m_pPin = new RecordingSinkPin(this, phr);
}

// A pin shares its filter's reference count, so the filter deletes it directly instead of
// releasing it.
RecordingSink::~RecordingSink() { delete m_pPin; }

HRESULT RecordingSink::Create(const SinkConfig& config, RecordingSink** sink) {
    if (!sink) return E_POINTER;
    *sink = nullptr;
    HRESULT hr = S_OK;
    RecordingSink* s = new RecordingSink(config, &hr);
    // Gives the caller the one reference it receives through sink; on failure the release destroys
    // the half-built filter.
    s->NonDelegatingAddRef();
    if (FAILED(hr)) {
        s->NonDelegatingRelease();
        return hr;
    }
    *sink = s;
    return S_OK;
}

// Changes the class ID in a copy, so the sink identifies itself as the system video renderer while
// the caller's configuration stays as it was.
HRESULT CreateLegacyRendererSink(const SinkConfig& config, RecordingSink** sink) {
    SinkConfig c = config;
    c.clsid = CLSID_VideoRenderer;
    return RecordingSink::Create(c, sink);
}

CBasePin* RecordingSink::GetPin(int n) { return n == 0 ? m_pPin : nullptr; }
IPin* RecordingSink::InputPin() { return m_pPin; }

STDMETHODIMP RecordingSink::Run(REFERENCE_TIME start) {
    CAutoLock lock(&m_csFilter);
    HRESULT hr = CBaseFilter::Run(start);
    bool complete = false;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // An end of stream that arrived before running was held back by OnEndOfStream. It is
        // reported here once, and the flag survives if the base Run fails.
        complete = SUCCEEDED(hr) && m_completePending;
        if (complete) m_completePending = false;
    }
    if (complete) NotifyEvent(EC_COMPLETE, S_OK, 0);
    return hr;
}

// An empty list accepts any video type. Otherwise one entry must match in all three fields, with
// GUID_NULL matching anything: video with a null subtype and format type takes every video type.
bool RecordingSink::Accepts(const AM_MEDIA_TYPE& type) const {
    if (m_config.accept.empty()) return type.majortype == MEDIATYPE_Video;
    for (const AcceptedType& a : m_config.accept) {
        if (a.majortype != GUID_NULL && a.majortype != type.majortype) continue;
        if (a.subtype != GUID_NULL && a.subtype != type.subtype) continue;
        if (a.formattype != GUID_NULL && a.formattype != type.formattype) continue;
        return true;
    }
    return false;
}

void RecordingSink::OnTypeTaken(const CMediaType& type, bool) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Repeated types are appended as well, so the list shows each time a type was set, not the
    // distinct types.
    m_connectionTypes.push_back(type);
    m_inForce = type;
}

HRESULT RecordingSink::OnReceive(IMediaSample* sample) {
    HRESULT hr = m_pPin->CheckStreaming();
    // Samples refused here get no index and are not recorded.
    if (hr != S_OK) return hr;

    RecordedSample r;
    r.timeResult = sample->GetTime(&r.start, &r.stop);
    r.sync = sample->IsSyncPoint() == S_OK;
    r.preroll = sample->IsPreroll() == S_OK;
    r.discontinuity = sample->IsDiscontinuity() == S_OK;
    r.bufferSize = sample->GetSize();
    // Clamps the length to the buffer: 5000 reported for a 4096-byte buffer becomes 4096, and a
    // negative length becomes 0.
    r.actualLength = std::max<LONG>(0, std::min<LONG>(sample->GetActualDataLength(), r.bufferSize));
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data))) data = nullptr;
    if (m_config.recordData && r.actualLength > 0 && data) r.data.assign(data, data + r.actualLength);
    AM_MEDIA_TYPE* attached = nullptr;
    // GetMediaType gives S_FALSE when no type is attached. With S_OK the caller owns the
    // structure, so it is deleted once copied.
    if (sample->GetMediaType(&attached) == S_OK && attached) {
        r.typeAttached = true;
        r.type = *attached;
        DeleteMediaType(attached);
    }

    std::function<HRESULT(const RecordedSample&)> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        r.index = m_arrivals++;
        // An attached type applies to this sample and to those after it; a sample without one is
        // recorded with the type in force.
        if (r.typeAttached)
            m_inForce = r.type;
        else
            r.type = m_inForce;
        // With first 3 and count 2, indexes 3 and 4 are refused, and 5 passes because 5 - 3 is not
        // below 2. Count 0 has no end. Testing the index first keeps the unsigned subtraction from
        // wrapping.
        if (m_refusing && r.index >= m_refuseFirst &&
            (m_refuseCount == 0 || r.index - m_refuseFirst < m_refuseCount))
            r.answer = m_refuseAnswer;
        hook = m_hook;
    }
    if (hook) {
        // The raw pointer is valid only while the sample is held, so it is lent to the hook and
        // cleared before the record is stored.
        r.buffer = data;
        HRESULT h = hook(r);
        r.buffer = nullptr;
        // A failing hook overrides the refusal answer; a succeeding one leaves it in place.
        if (FAILED(h)) r.answer = h;
    }
    if (m_qualityOnReceive) SendQuality(m_qualityLate.load(), SUCCEEDED(r.timeResult) ? r.start : 0);
    // Read before r is moved into m_samples. Refused samples are stored too.
    HRESULT answer = r.answer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_config.keepSamples) m_samples.push_back(std::move(r));
    }
    m_changed.notify_all();
    return answer;
}

void RecordingSink::OnEndOfStream() {
    bool notify = false;
    {
        // Run holds this lock while it changes state and tests m_completePending. Without it, Run
        // could slip between the state test and the flag, and EC_COMPLETE would never be sent.
        // Lock order is filter lock, then m_mutex.
        CAutoLock filter(&m_csFilter);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_endOfStream = true;
        if (m_State == State_Running)
            notify = true;
        else
            m_completePending = true;
    }
    m_changed.notify_all();
    if (notify) NotifyEvent(EC_COMPLETE, S_OK, 0);
}

HRESULT RecordingSink::AttachTypeToNextBuffer(const CMediaType& type) {
    return m_pPin->AttachToOwnAllocator(type) ? S_OK : E_FAIL;
}

void RecordingSink::SetReconnectHook(std::function<void(const CMediaType&)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reconnectHook = std::move(hook);
}

// Indexes count arrivals from the sink's creation and ClearSamples does not reset them. A new call
// replaces the previous range.
void RecordingSink::RefuseSamples(size_t first, size_t count, HRESULT hr) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refusing = true;
    m_refuseFirst = first;
    m_refuseCount = count;
    m_refuseAnswer = hr;
}

void RecordingSink::AcceptAll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refusing = false;
}

void RecordingSink::SetReceiveHook(std::function<HRESULT(const RecordedSample&)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
}

HRESULT RecordingSink::SendQuality(REFERENCE_TIME late, REFERENCE_TIME timestamp,
                                   QualityMessageType type, LONG proportion) {
    // GetConnected adds no reference, so only the interface obtained from QueryInterface is
    // released below.
    IPin* peer = m_pPin->GetConnected();
    if (!peer) return VFW_E_NOT_CONNECTED;
    IQualityControl* qc = nullptr;
    HRESULT hr = peer->QueryInterface(IID_IQualityControl, reinterpret_cast<void**>(&qc));
    if (FAILED(hr) || !qc) return FAILED(hr) ? hr : E_NOINTERFACE;
    Quality q;
    q.Type = type;
    q.Proportion = proportion;
    q.Late = late;
    q.TimeStamp = timestamp;
    hr = qc->Notify(static_cast<IBaseFilter*>(this), q);
    qc->Release();
    return hr;
}

void RecordingSink::SetQualityOnReceive(bool on, REFERENCE_TIME late) {
    // Set before the switch, so turning it on does not send an earlier value.
    m_qualityLate = late;
    m_qualityOnReceive = on;
}

std::vector<RecordedSample> RecordingSink::Samples() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so the caller can read it while samples keep arriving.
    return m_samples;
}

size_t RecordingSink::SampleCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_arrivals rises before the receive hook runs and is untouched by ClearSamples, whereas
    // m_samples grows after the hook and can be emptied.
    return m_config.keepSamples ? m_samples.size() : m_arrivals;
}

// Counts stored samples since the last clear, refused ones included, and returns false if the time
// runs out first.
bool RecordingSink::WaitForSamples(size_t count, DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_samples.size() >= count; });
}

bool RecordingSink::EndOfStreamReceived() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_endOfStream;
}

bool RecordingSink::WaitForEndOfStream(DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_endOfStream; });
}

std::vector<CMediaType> RecordingSink::ConnectionTypes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connectionTypes;
}

CMediaType RecordingSink::CurrentType() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inForce;
}

ALLOCATOR_PROPERTIES RecordingSink::LastAllocatorProperties() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastProps;
}

// Arrival indexes, the type in force and a pending EC_COMPLETE carry over; only the stored samples
// and the end-of-stream mark are reset.
void RecordingSink::ClearSamples() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_samples.clear();
    m_endOfStream = false;
}

}  // namespace host
}  // namespace vantrel
