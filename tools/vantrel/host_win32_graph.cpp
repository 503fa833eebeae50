// The Windows host's graph in the system's filter graph manager: the project's push source (it
// streams from Pause: the system's Run waits for its renderers to cue a sample), the decoder
// filter, and either the project's recording sink (it serves IPinConnection, so the decoder can
// follow size changes) or the system's SampleGrabber and NullRenderer. The graph has no clock,
// so the pictures flow as fast as the filters take them.
#include <windows.h>

#include <qedit.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "Interfaces.h"
#include "host_win32.h"
#include "hostfilters.h"

// In the system's strmiids library; the SDK header does not declare them.
extern "C" const CLSID CLSID_SampleGrabber;
extern "C" const CLSID CLSID_NullRenderer;

namespace vantrel {
namespace tool {
namespace {

// The system grabber's callback: every sample with the type in force (a sample may attach a new
// one, as after a reconnection).
class GrabberCallback : public ISampleGrabberCB {
public:
    // Deep-copies the connection's type, format block included, so the caller can free its own at
    // once; the destructor frees whichever copy is held last.
    GrabberCallback(Pictures* pictures, const AM_MEDIA_TYPE& connected) : m_pictures(pictures) {
        CopyMediaType(&m_type, &connected);
    }
    virtual ~GrabberCallback() { FreeMediaType(m_type); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
            *ppv = static_cast<ISampleGrabberCB*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the host's stack for the whole run.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    // The counts are constants and QueryInterface adds none, so Release never destroys the object.
    // RunSystemGraph creates it with new and deletes it after the grabber has been detached and
    // released.
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    // Runs for each sample that passes the grabber. A type attached to one sample replaces m_type
    // and stays in force: if the tenth sample brings a new size, the eleventh, with nothing
    // attached, is read with that size too.
    STDMETHODIMP SampleCB(double, IMediaSample* sample) override {
        if (!sample) return E_POINTER;
        AM_MEDIA_TYPE* attached = nullptr;
        // GetMediaType answers S_FALSE, a success code, when the type has not changed, so the test
        // is for S_OK itself.
        if (sample->GetMediaType(&attached) == S_OK && attached) {
            FreeMediaType(m_type);
            CopyMediaType(&m_type, attached);
            // GetMediaType allocated both the structure and its format block; DeleteMediaType
            // frees the two, while FreeMediaType would leave the structure behind.
            DeleteMediaType(attached);
        }
        BYTE* data = nullptr;
        if (FAILED(sample->GetPointer(&data))) data = nullptr;
        REFERENCE_TIME start = 0, stop = 0;
        // A sample with a start but no stop time answers with a success code as well, and its
        // start is still usable; stop is not passed on.
        const bool hasTime = SUCCEEDED(sample->GetTime(&start, &stop));
        // A sample without a data pointer is still handed over, as null with length 0, so that
        // Take decides what to make of it.
        m_pictures->Take(m_type, data, data ? static_cast<size_t>(sample->GetSize()) : 0, hasTime, start);
        return S_OK;
    }
    STDMETHODIMP BufferCB(double, BYTE*, LONG) override { return E_NOTIMPL; }

private:
    Pictures* m_pictures;
    AM_MEDIA_TYPE m_type = {};
};

// What the filter's sample callback saw.
struct Callbacks {
    std::atomic<uint64_t> count{0};
    // Guards problem; count is atomic and needs no lock.
    std::mutex mutex;
    std::string problem;

    // Each call is counted, even one whose record is faulty. The checks are ordered so that each
    // may rely on the earlier ones: h is filled by ReadPictureHeader before the strides are
    // compared with it. For a picture 720 wide the strides must be at least 720, 360 and 360, the
    // chroma planes of YV12 being half as wide.
    static void OnSample(void* context, SampleCallbackInfo* info) {
        Callbacks* self = static_cast<Callbacks*>(context);
        self->count++;
        std::string why;
        BITMAPINFOHEADER h;
        if (!info || !info->pMediaType) why = "no record or no media type";
        else if (info->pMediaType->subtype != MEDIASUBTYPE_YV12 || !ReadPictureHeader(*info->pMediaType, &h))
            why = "the record's type is not a YV12 picture";
        else if (!info->pPlane[0] || !info->pPlane[1] || !info->pPlane[2])
            why = "a plane is missing";
        else if (info->lStride[0] < h.biWidth || info->lStride[1] < h.biWidth / 2 || info->lStride[2] < h.biWidth / 2)
            why = "a stride is shorter than the picture's row";
        else if (info->rtStop != info->rtStart)
            why = "the stop time differs from the start time";
        if (!why.empty()) {
            std::lock_guard<std::mutex> lock(self->mutex);
            // Keeps the first problem; later ones are dropped.
            if (self->problem.empty()) self->problem = why;
        }
    }
};

// Gives the first pin of that direction, connected or not, or null. The reference that Next added
// passes to the caller, who must release it; pins of the other direction are released here.
IPin* FindPin(IBaseFilter* filter, PIN_DIRECTION direction) {
    IEnumPins* pins = nullptr;
    if (FAILED(filter->EnumPins(&pins))) return nullptr;
    IPin* pin = nullptr;
    IPin* found = nullptr;
    while (!found && pins->Next(1, &pin, nullptr) == S_OK) {
        PIN_DIRECTION d;
        if (SUCCEEDED(pin->QueryDirection(&d)) && d == direction) found = pin;
        else pin->Release();
    }
    pins->Release();
    return found;
}

// A missing pin on either side gives E_UNEXPECTED. ConnectDirect puts no other filter in between,
// so a refusal comes from these two pins, which settle the type themselves since none is given.
HRESULT Connect(IGraphBuilder* graph, IBaseFilter* from, IBaseFilter* to) {
    IPin* out = FindPin(from, PINDIR_OUTPUT);
    IPin* in = FindPin(to, PINDIR_INPUT);
    HRESULT hr = out && in ? graph->ConnectDirect(out, in, nullptr) : E_UNEXPECTED;
    SafeRelease(out);
    SafeRelease(in);
    return hr;
}

// A partial type: no size and no format block, just the three GUIDs that the grabber has to match.
// It owns no memory, so nothing is freed after use.
AM_MEDIA_TYPE WantedType(const DecodeOptions& o) {
    AM_MEDIA_TYPE mt = {};
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = FormatSubtype(o.format);
    mt.formattype = o.vih2 ? FORMAT_VideoInfo2 : FORMAT_VideoInfo;
    return mt;
}

}  // namespace

GraphResult RunSystemGraph(const DecodeOptions& o, const WindowsOptions& w, const RunFacts& facts,
                           host::PushSource* source, IBaseFilter* filter, FrameWriter* writer) {
    GraphResult result;
    // An alias, so each message assigned below is already in the result that is returned.
    std::string& failure = result.failure;
    HRESULT hr = S_OK;

    Pictures pictures;
    pictures.writer = writer;
    Callbacks callbacks;
    IKovVantrelControl* control = nullptr;
    IKovVantrelConfig* config = nullptr;
    IKovMediaSampleCallback* callback = nullptr;
    IGraphBuilder* graph = nullptr;
    IMediaControl* mediaControl = nullptr;
    IMediaEvent* events = nullptr;
    IMediaFilter* clock = nullptr;
    host::RecordingSink* sink = nullptr;
    IBaseFilter* grabberFilter = nullptr;
    ISampleGrabber* grabber = nullptr;
    IBaseFilter* nullRenderer = nullptr;
    GrabberCallback* grabberCallback = nullptr;
    bool running = false;

    // The body runs once; break is the way out on a failure. The pointers above start as null, so
    // the cleanup after the loop works from whichever step was reached.
    do {
        failure = ConfigureFilter(filter, o, &config, &control);
        if (!failure.empty()) break;
        if (w.sampleCallback) {
            if (FAILED(filter->QueryInterface(IID_IKovMediaSampleCallback, reinterpret_cast<void**>(&callback)))) {
                failure = "the filter has no IKovMediaSampleCallback (--sample-callback)";
                break;
            }
            // The filter gets the address of a local variable, which is why the callback is taken
            // back before this function returns.
            hr = callback->SetSampleCallback(&callbacks, &Callbacks::OnSample, nullptr);
            if (FAILED(hr)) {
                failure = "cannot register the sample callback (" + HrText(hr) + ")";
                break;
            }
        }

        hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                              reinterpret_cast<void**>(&graph));
        if (FAILED(hr)) {
            failure = "cannot create the system's filter graph (" + HrText(hr) + ")";
            break;
        }
        if (FAILED(hr = graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&mediaControl))) ||
            FAILED(hr = graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events))) ||
            FAILED(hr = graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&clock)))) {
            failure = "the graph lacks IMediaControl, IMediaEvent or IMediaFilter (" + HrText(hr) + ")";
            break;
        }

        IBaseFilter* renderer = nullptr;
        if (w.systemRenderer) {
            if (FAILED(hr = CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                             reinterpret_cast<void**>(&grabberFilter))) ||
                FAILED(hr = grabberFilter->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&grabber))) ||
                FAILED(hr = CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                             reinterpret_cast<void**>(&nullRenderer)))) {
                failure = "cannot create the system's SampleGrabber and NullRenderer (" + HrText(hr) + ")";
                break;
            }
            // The type has to be set before the grabber is connected, as it limits what its input
            // pin accepts. Buffering is off because SampleCB takes the pictures, and one-shot is
            // off because it would end the run after the first sample.
            AM_MEDIA_TYPE wanted = WantedType(o);
            grabber->SetMediaType(&wanted);
            grabber->SetBufferSamples(FALSE);
            grabber->SetOneShot(FALSE);
            renderer = grabberFilter;
        } else {
            failure = MakeRecordingSink(o, &pictures, &sink);
            if (!failure.empty()) break;
            // A borrowed pointer: renderer has no reference of its own, and the cleanup releases
            // sink or grabberFilter instead.
            renderer = sink;
        }

        if (FAILED(hr = graph->AddFilter(source, L"source")) || FAILED(hr = graph->AddFilter(filter, L"decoder")) ||
            FAILED(hr = graph->AddFilter(renderer, L"renderer")) ||
            (nullRenderer && FAILED(hr = graph->AddFilter(nullRenderer, L"null renderer")))) {
            failure = "cannot add the filters to the graph (" + HrText(hr) + ")";
            break;
        }
        // The two sides of the decoder are connected separately so that the message can tell a
        // refused input from a refused output.
        hr = Connect(graph, source, filter);
        if (FAILED(hr)) {
            failure = InputRefused(hr, facts);
            break;
        }
        hr = Connect(graph, filter, renderer);
        if (FAILED(hr)) {
            failure = OutputRefused(hr, facts);
            break;
        }
        if (grabber) {
            hr = Connect(graph, grabberFilter, nullRenderer);
            if (FAILED(hr)) {
                failure = "the SampleGrabber does not connect to the NullRenderer (" + HrText(hr) + ")";
                break;
            }
            AM_MEDIA_TYPE connected = {};
            hr = grabber->GetConnectedMediaType(&connected);
            if (FAILED(hr)) {
                failure = "the SampleGrabber reports no connection type (" + HrText(hr) + ")";
                break;
            }
            grabberCallback = new GrabberCallback(&pictures, connected);
            FreeMediaType(connected);
            // 0 selects SampleCB, which sees the sample with its type and times; 1 would select
            // BufferCB, which is not implemented here.
            grabber->SetCallback(grabberCallback, 0);
        }
        // Without this call the graph would choose a default clock when run, and a renderer could
        // hold samples back until their time stamps.
        clock->SetSyncSource(nullptr);

        const auto t0 = std::chrono::steady_clock::now();
        hr = mediaControl->Run();
        if (FAILED(hr)) {
            failure = StartFailed(hr, facts);
            break;
        }
        running = true;
        // GetEvent, not WaitForCompletion, which may answer with an earlier run's completion.
        const auto deadline = t0 + std::chrono::seconds(o.timeoutSeconds);
        long code = 0;
        bool done = false;
        // GetEvent waits at most 100 ms, so a failed picture or Ctrl-C is noticed about that soon.
        // The deadline is looked at only when no event was waiting: an EC_COMPLETE already queued
        // still counts after the time is up.
        while (!done && !pictures.failed && !Interrupted()) {
            LONG_PTR p1 = 0, p2 = 0;
            if (events->GetEvent(&code, &p1, &p2, 100) == S_OK) {
                // Frees what the event's parameters may hold; code is a plain number and stays
                // valid.
                events->FreeEventParams(code, p1, p2);
                if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT || code == EC_ERROR_STILLPLAYING)
                    done = true;
            } else if (std::chrono::steady_clock::now() > deadline) {
                break;
            }
        }
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // An end event or a failed picture takes precedence: if Ctrl-C comes just after
        // EC_COMPLETE was read, done is true and the run is judged as a normal one. The verdict
        // comes before Stop, so a snapshot is taken while the graph is still running.
        result.interrupted = !done && !pictures.failed && Interrupted();
        if (!result.interrupted) failure = EndOfRunFailure(o, facts, pictures, done, code, control);
    } while (false);

    // Comes before the counts are read and the callbacks are removed, since streaming threads may
    // use pictures and callbacks until the graph has stopped.
    if (running) mediaControl->Stop();
    IKovVantrelDiagnostics* diagnostics = nullptr;
    // Asked after failures as well. A filter without this interface leaves caughtFaults at -1.
    if (SUCCEEDED(filter->QueryInterface(IID_IKovVantrelDiagnostics, reinterpret_cast<void**>(&diagnostics)))) {
        LONG count = 0;
        if (SUCCEEDED(diagnostics->GetCaughtFaultCount(&count))) result.caughtFaults = count;
        diagnostics->Release();
    }
    // The filter is borrowed and outlives this call, so it must not keep a pointer to callbacks.
    if (callback) callback->SetSampleCallback(nullptr, nullptr, nullptr);
    if (grabber) grabber->SetCallback(nullptr, 0);
    // The graph lets go of its filters when it is released.
    if (graph) {
        // The results are ignored because an early break gets here with filters that were never
        // added.
        for (IBaseFilter* f : {static_cast<IBaseFilter*>(source), filter, static_cast<IBaseFilter*>(sink),
                               grabberFilter, nullRenderer})
            if (f) graph->RemoveFilter(f);
    }
    SafeRelease(clock);
    SafeRelease(events);
    SafeRelease(mediaControl);
    SafeRelease(graph);
    SafeRelease(callback);
    SafeRelease(control);
    SafeRelease(config);
    SafeRelease(grabber);
    SafeRelease(grabberFilter);
    SafeRelease(nullRenderer);
    SafeRelease(sink);
    // Gives up the reference taken over from the caller; filter is left alone because the caller
    // releases it.
    SafeRelease(source);
    // Must follow the release of the grabber, which holds a pointer that its reference counting
    // does not protect. Null when the recording sink was used.
    delete grabberCallback;

    result.TakeCounts(pictures);
    result.callbacks = callbacks.count;
    result.callbackProblem = callbacks.problem;
    return result;
}

}  // namespace tool
}  // namespace vantrel
