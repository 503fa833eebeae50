// Host filters for tests and the command-line host:
//   PushSource     delivers an H.264 stream (Annex B, or converted to the length-prefixed AVC1 form)
//                  in samples: whole NAL units, fixed-size chunks or seeded random chunks, with
//                  start times, sync points and optional discontinuities;
//   RecordingSink  a renderer that accepts a configurable set of types, answers dynamic type
//                  changes through IPinConnection, QueryAccept and ReceiveConnection, can attach a
//                  media type to the next buffer its allocator hands out, can refuse deliveries,
//                  sends quality messages upstream and records every sample it receives;
//   a sink that reports the legacy video renderer's class id (CreateLegacyRendererSink).
//
// Both are COM objects of the platform's base classes. Create functions hand out one reference;
// give it back with Release (or hand the filter to a graph and release yours).
#ifndef KOV_VANTREL_TOOLS_HOSTFILTERS_HOSTFILTERS_H_
#define KOV_VANTREL_TOOLS_HOSTFILTERS_HOSTFILTERS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dshow/baseclasses.h"
#include "h264_stream.h"

namespace vantrel {
namespace host {

// ---------------------------------------------------------------------------------------------
// Push source

enum class InputForm {
    AnnexB,          // the stream's bytes as they are
    LengthPrefixed,  // AVC1: parameter sets in the format block, units behind big-endian lengths
};

enum class Chunking {
    NalUnits,  // one sample per NAL unit (Annex B: from its start code to the next one)
    Fixed,     // chunkSize bytes per sample, the last one shorter
    Random,    // sizes drawn from [minChunk, maxChunk] by a generator seeded with seed
};

enum class Timing {
    None,           // no sample carries a time
    PictureStarts,  // a sample in which a picture begins carries the time of the first picture
                    // beginning in it: firstTime + k * timePerPicture for picture k (decode order)
    EverySample,    // sample i carries firstTime + i * timePerPicture
};

enum class SyncMarking {
    None,
    All,          // every sample that carries a time
    IdrPictures,  // samples in which an IDR picture begins (and that carry a time)
    FirstOnly,    // the first sample that carries a time
};

struct SourceConfig {
    InputForm form = InputForm::AnnexB;
    int nalLengthSize = 4;  // LengthPrefixed: 1, 2, 3 or 4; also the format block's dwFlags

    Chunking chunking = Chunking::NalUnits;
    size_t chunkSize = 4096;
    uint32_t seed = 1;
    size_t minChunk = 1;
    size_t maxChunk = 8192;

    Timing timing = Timing::PictureStarts;
    REFERENCE_TIME firstTime = 0;
    REFERENCE_TIME timePerPicture = 400000;  // 25 pictures per second
    bool stopTimes = true;                   // false: start times only
    SyncMarking sync = SyncMarking::IdrPictures;
    bool discontinuityOnFirst = false;
    std::vector<size_t> discontinuities;  // indices of samples that carry the discontinuity flag

    // The offered media type. GUID_NULL subtype / format type: AnnexB gives MEDIASUBTYPE_H264
    // with FORMAT_VideoInfo and FourCC 'H264'; LengthPrefixed gives MEDIASUBTYPE_AVC1 with
    // FORMAT_MPEG2Video and FourCC 'avc1' (LengthPrefixed always uses FORMAT_MPEG2Video).
    GUID subtype = GUID_NULL;
    GUID formatType = GUID_NULL;
    DWORD fourcc = 0;
    LONG width = 0;   // 0: from the stream's first sequence parameter set
    LONG height = 0;
    DWORD aspectX = 0;  // picture aspect ratio of VIDEOINFOHEADER2 / MPEG2VIDEOINFO blocks
    DWORD aspectY = 0;

    LONG buffers = 4;        // samples of the allocator asked for
    bool autoStream = true;  // deliver on a thread of the source from Run; false: DeliverNext
    bool streamFromPause = false;  // with autoStream: the thread starts in Pause (as a system
                                   // graph's renderers wait to cue a sample before Run)
    bool endOfStream = true; // end of stream after the last sample
};

// One sample of the delivery plan.
struct PlannedSample {
    size_t offset = 0;  // into Payload()
    size_t size = 0;
    bool hasTime = false;
    bool hasStop = false;
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    bool sync = false;
    bool discontinuity = false;
};

// Cuts payload into samples as config says (the times and flags too). form tells how payload is
// framed: Annex B bytes, or units behind nalLengthSize-byte lengths. The samples cover payload
// byte for byte, in order. Empty when payload is empty.
std::vector<PlannedSample> PlanSamples(const std::vector<uint8_t>& payload, const SourceConfig& config);

// The largest stream a source holds (the largest sample a buffer can carry).
constexpr size_t kMaxStreamBytes = 0x7FFFFFF0u;

// Reads a whole stream file: a regular file, a pipe or a socket. On failure the data is empty
// and error holds one line naming the path and the system's reason ("cannot open PATH: No such
// file or directory", "cannot read PATH: Is a directory", "PATH: the stream is too large"):
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when it cannot be opened, ERROR_READ_FAULT when it
// cannot be read (also a folder or a device), E_INVALIDARG beyond kMaxStreamBytes.
HRESULT ReadStreamFile(const std::string& path, std::vector<uint8_t>* data, std::string* error = nullptr);

class PushSourcePin;

class PushSource : public CBaseFilter {
public:
    // stream: an Annex B H.264 stream. Fails with E_INVALIDARG (and a reason) for an empty stream, a
    // stream that cannot be converted, or an unknown picture size. CreateFromFile reads the file
    // with ReadStreamFile first (and fails as it does).
    static HRESULT Create(const std::vector<uint8_t>& stream, const SourceConfig& config,
                          PushSource** source, std::string* error = nullptr);
    static HRESULT CreateFromFile(const std::string& path, const SourceConfig& config,
                                  PushSource** source, std::string* error = nullptr);

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;
    IPin* OutputPin();

    // The bytes that the samples carry in order (Annex B as given, or the length-prefixed units),
    // and for LengthPrefixed the sequence header of the format block.
    const std::vector<uint8_t>& Payload() const { return m_payload; }
    const std::vector<uint8_t>& SequenceHeader() const { return m_sequenceHeader; }
    const SpsInfo& StreamInfo() const { return m_info; }

    // The offered type (replace it before connecting to offer another one).
    const CMediaType& OfferedType() const { return m_type; }
    void SetOfferedType(const CMediaType& type) { m_type = type; }

    // The plan; edit it before streaming starts (offsets must stay within Payload()).
    std::vector<PlannedSample>& Plan() { return m_plan; }

    // Manual delivery (while the source is paused or running and autoStream is off): the next
    // planned sample. The downstream answer; S_FALSE when the plan is exhausted (nothing sent).
    HRESULT DeliverNext();
    // Every remaining sample, then end of stream when asked; the first failure ends it.
    HRESULT DeliverRest(bool endOfStream = true);
    HRESULT SendEndOfStream();

    // Samples delivered so far and the downstream answer to each.
    size_t DeliveredCount();
    std::vector<HRESULT> Results();
    // Quality messages that reached the output pin from downstream, in order.
    std::vector<Quality> QualityMessages();
    // Waits until the streaming thread has finished (true) or the timeout passed (false).
    bool WaitUntilDone(DWORD timeoutMs);

private:
    friend class PushSourcePin;
    PushSource(HRESULT* phr);
    ~PushSource() override;

    HRESULT DeliverSample(size_t index);
    void StartThread();
    void StopThread();
    void ThreadMain();
    LONG LargestSample() const;

    CCritSec m_csFilter;
    PushSourcePin* m_pPin = nullptr;
    SourceConfig m_config;
    std::vector<uint8_t> m_payload;
    std::vector<uint8_t> m_sequenceHeader;
    SpsInfo m_info;
    CMediaType m_type;
    std::vector<PlannedSample> m_plan;

    std::mutex m_mutex;  // delivery position and results
    std::condition_variable m_done;
    size_t m_next = 0;
    std::vector<HRESULT> m_results;
    std::vector<Quality> m_quality;
    bool m_threadDone = true;
    std::mutex m_deliverMutex;  // one delivery at a time
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

// ---------------------------------------------------------------------------------------------
// Recording sink

// A type the sink accepts: GUID_NULL fields match anything.
struct AcceptedType {
    GUID majortype = GUID_NULL;
    GUID subtype = GUID_NULL;
    GUID formattype = GUID_NULL;
};

struct RecordedSample {
    size_t index = 0;                // order of arrival
    HRESULT timeResult = E_FAIL;     // IMediaSample::GetTime's answer
    REFERENCE_TIME start = 0;        // valid when timeResult succeeded
    REFERENCE_TIME stop = 0;
    bool sync = false;
    bool preroll = false;
    bool discontinuity = false;
    LONG actualLength = 0;           // GetActualDataLength, kept within the buffer
    LONG bufferSize = 0;             // GetSize
    std::vector<uint8_t> data;       // copy of actualLength bytes (when recording data)
    bool typeAttached = false;       // the sample carried a media type
    CMediaType type;                 // the type in force for this sample
    HRESULT answer = S_OK;           // what Receive answered
    // The sample's own buffer: set only while the receive hook runs (null in stored records).
    const BYTE* buffer = nullptr;
};

struct SinkConfig {
    // Empty: every video type. Otherwise a type is accepted when it matches one entry.
    std::vector<AcceptedType> accept;
    // Types offered while connecting (in this order); empty: none, the upstream pin proposes.
    std::vector<CMediaType> offer;
    CLSID clsid = GUID_NULL;        // class id reported by GetClassID (GUID_NULL: the sink's own)
    bool pinConnection = true;      // the input pin exposes IPinConnection
    bool recordData = true;         // keep a copy of every sample's bytes
    bool keepSamples = true;        // false: samples are counted and handed to the hook only
    bool useOwnAllocator = true;    // GetAllocator offers the sink's allocator
    // After a dynamic change taken through ReceiveConnection, attach the new type to the next
    // buffer of the sink's allocator (as a renderer announces the layout of its buffers).
    bool attachOnReconnect = false;
    // GetAllocatorRequirements: E_NOTIMPL unless given.
    bool hasRequirements = false;
    ALLOCATOR_PROPERTIES requirements = {0, 0, 0, 0};
};

class SinkAllocator;
class RecordingSinkPin;

class RecordingSink : public CBaseFilter
#ifdef _WIN32
    // The system's graph manager counts the renderers whose EC_COMPLETE it waits for by this flag.
    , public IAMFilterMiscFlags
#endif
{
public:
    static HRESULT Create(const SinkConfig& config, RecordingSink** sink);
#ifdef _WIN32
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }
#endif

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;
    IPin* InputPin();
    STDMETHODIMP Run(REFERENCE_TIME start) override;

    // --- dynamic type changes
    // QueryAccept / DynamicQueryAccept answer while connected: S_OK (default: the accept list
    // decides) or a forced answer. ReceiveConnection of a connected peer: forced failure when set.
    void SetQueryAcceptAnswer(HRESULT hr) { m_queryAcceptForced = true; m_queryAcceptAnswer = hr; }
    void ClearQueryAcceptAnswer() { m_queryAcceptForced = false; }
    void SetReceiveConnectionFailure(HRESULT hr) { m_receiveConnectionFailure = hr; }
    // Called inside a ReceiveConnection that took a new type while connected (after
    // attachOnReconnect's attach), with that type; it may attach another type.
    void SetReconnectHook(std::function<void(const CMediaType&)> hook);
    // The next buffer handed out by the sink's allocator carries this type (once).
    // E_FAIL when the upstream pin does not use the sink's allocator.
    HRESULT AttachTypeToNextBuffer(const CMediaType& type);

    // --- deliveries
    // Receive answers hr for count samples starting with arrival index first (count 0: all).
    void RefuseSamples(size_t first, size_t count, HRESULT hr = E_FAIL);
    void AcceptAll();
    // Called inside Receive (on the streaming thread) after the sample was recorded, with the
    // sample's buffer in RecordedSample::buffer; a failure becomes Receive's answer.
    void SetReceiveHook(std::function<HRESULT(const RecordedSample&)> hook);

    // --- quality
    // Sends a quality message upstream (IQualityControl::Notify on the connected output pin).
    HRESULT SendQuality(REFERENCE_TIME late, REFERENCE_TIME timestamp = 0,
                        QualityMessageType type = Famine, LONG proportion = 1000);
    // Sends a quality message with this lateness from inside every Receive (once per sample).
    void SetQualityOnReceive(bool on, REFERENCE_TIME late = 0);

    // --- what was recorded
    std::vector<RecordedSample> Samples();
    size_t SampleCount();
    bool WaitForSamples(size_t count, DWORD timeoutMs);
    bool EndOfStreamReceived();
    bool WaitForEndOfStream(DWORD timeoutMs);
    // Every type the pin took: the connection type first, then each dynamic change.
    std::vector<CMediaType> ConnectionTypes();
    CMediaType CurrentType();
    int QueryAcceptCalls() const { return m_queryAcceptCalls.load(); }
    int ReceiveConnectionCalls() const { return m_receiveConnectionCalls.load(); }
    int NotifyAllocatorCalls() const { return m_notifyAllocatorCalls.load(); }
    int FlushCount() const { return m_flushes.load(); }
    // The properties of the allocator last notified (zero before).
    ALLOCATOR_PROPERTIES LastAllocatorProperties();
    void ClearSamples();

private:
    friend class RecordingSinkPin;
    RecordingSink(const SinkConfig& config, HRESULT* phr);
    ~RecordingSink() override;

    bool Accepts(const AM_MEDIA_TYPE& type) const;
    HRESULT OnReceive(IMediaSample* sample);
    void OnEndOfStream();
    void OnTypeTaken(const CMediaType& type, bool dynamic);

    CCritSec m_csFilter;
    RecordingSinkPin* m_pPin = nullptr;
    SinkConfig m_config;

    std::atomic<bool> m_queryAcceptForced{false};
    std::atomic<HRESULT> m_queryAcceptAnswer{S_OK};
    std::atomic<HRESULT> m_receiveConnectionFailure{S_OK};
    std::atomic<bool> m_qualityOnReceive{false};
    std::atomic<REFERENCE_TIME> m_qualityLate{0};
    std::atomic<int> m_queryAcceptCalls{0};
    std::atomic<int> m_receiveConnectionCalls{0};
    std::atomic<int> m_notifyAllocatorCalls{0};
    std::atomic<int> m_flushes{0};

    std::mutex m_mutex;  // everything below
    std::condition_variable m_changed;
    std::vector<RecordedSample> m_samples;
    size_t m_arrivals = 0;
    std::vector<CMediaType> m_connectionTypes;
    CMediaType m_inForce;
    size_t m_refuseFirst = 0;
    size_t m_refuseCount = 0;
    bool m_refusing = false;
    HRESULT m_refuseAnswer = E_FAIL;
    std::function<HRESULT(const RecordedSample&)> m_hook;
    std::function<void(const CMediaType&)> m_reconnectHook;
    bool m_endOfStream = false;
    bool m_completePending = false;
    ALLOCATOR_PROPERTIES m_lastProps = {0, 0, 0, 0};
};

// A recording sink whose GetClassID reports CLSID_VideoRenderer.
HRESULT CreateLegacyRendererSink(const SinkConfig& config, RecordingSink** sink);

// The accepted-type entry for a video subtype with one format type (GUID_NULL: any).
AcceptedType VideoType(const GUID& subtype, const GUID& formattype = GUID_NULL);

}  // namespace host
}  // namespace vantrel

#endif  // KOV_VANTREL_TOOLS_HOSTFILTERS_HOSTFILTERS_H_
