// Fuzz target: the whole filter in a graph (push source -> Kov Vantrel -> recording sink), fed the
// input's stream in random samples with random discontinuities, sync points and times, with
// quality messages, the half-size and blend switches, snapshots, the sample callback, refused
// deliveries, types attached by the sink, reconnections the sink refuses, a decoder without free
// picture slots (it is reopened), and state changes between the samples. Every delivered buffer must hold the picture its type describes.
//
// Header (fuzz_input.h), byte 0:
//   bit 0     two decoder threads          bit 1     length-prefixed input (AVC1 form)
//   bits 2-3  length-field size (4, 1, 2, 4)
//   bit 4     the sink takes VIDEOINFOHEADER2 (else VIDEOINFOHEADER)
//   bit 5     the sink attaches the new type to the next buffer after a reconnection
//   bit 6     half-size output from the start  bit 7     vertical blend off
// byte 6: the sink's layout (low 3 bits, of five) and the largest sample (high bits); byte 7: the
// share of samples that carry a discontinuity, a sync point or no time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "MediaTypes.h"
#include "Vantrel.h"
#include "fuzz_common.h"
#include "fuzz_input.h"
#include "hostfilters.h"
#include "platform/graph/graph.h"

struct VantrelTestAccess {
    static void SetThreads(Vantrel *f, int n) { f->m_nThreads = n; }
    // Leaves the decoder keepFree free picture slots, so that a picture start soon finds none and
    // the loop reopens the decoder.
    static void FillPicturePool(Vantrel *f, int keepFree)
    {
        CAutoLock lock(&f->m_csDecoder);
        if (f->m_pCodecCtx)
            legacy_test_fill_picture_pool(f->m_pCodecCtx, keepFree);
    }
};

namespace {

using namespace vtfuzz;
using vantrel::host::PushSource;
using vantrel::host::RecordingSink;

const GUID *const kLayouts[] = {&MEDIASUBTYPE_YV12, &MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_RGB32, &MEDIASUBTYPE_ARGB32,
                                &MEDIASUBTYPE_RGB24};

// The application's callback: reads the planes it is given over the size its type names.
void OnSample(void *context, SampleCallbackInfo *info)
{
    Require(info && info->pMediaType && info->pMediaType->pbFormat &&
            info->pMediaType->cbFormat >= sizeof(VIDEOINFOHEADER));
    const BITMAPINFOHEADER &h = reinterpret_cast<const VIDEOINFOHEADER *>(info->pMediaType->pbFormat)->bmiHeader;
    const uint8_t *planes[3] = {info->pPlane[0], info->pPlane[1], info->pPlane[2]};
    const int strides[3] = {info->lStride[0], info->lStride[1], info->lStride[2]};
    Require(h.biWidth > 0 && h.biHeight != 0);
    *static_cast<uint32_t *>(context) += TouchPlanes(planes, strides, h.biWidth, abs(h.biHeight));
}

// Bytes a picture of this header occupies in its layout; -1 for none the filter delivers.
int64_t LayoutBytes(const BITMAPINFOHEADER &h)
{
    const int64_t w = h.biWidth, rows = llabs(static_cast<int64_t>(h.biHeight));
    if (w <= 0 || rows <= 0)
        return -1;
    if (h.biCompression == kFourCC_YV12)
        return w * rows + 2 * ((w / 2) * ((rows + 1) / 2));
    if (h.biCompression == kFourCC_YUY2)
        return 2 * w * rows;
    if (h.biCompression == BI_RGB)
        return (w * h.biBitCount + 31) / 32 * 4 * rows;
    return -1;
}

const BITMAPINFOHEADER *HeaderOf(const AM_MEDIA_TYPE &t)
{
    if (!t.pbFormat)
        return nullptr;
    if (IsEqualGUID(t.formattype, FORMAT_VideoInfo) && t.cbFormat >= sizeof(VIDEOINFOHEADER))
        return &reinterpret_cast<const VIDEOINFOHEADER *>(t.pbFormat)->bmiHeader;
    if (IsEqualGUID(t.formattype, FORMAT_VideoInfo2) && t.cbFormat >= sizeof(VIDEOINFOHEADER2))
        return &reinterpret_cast<const VIDEOINFOHEADER2 *>(t.pbFormat)->bmiHeader;
    return nullptr;
}

// Every delivered sample's buffer holds the picture that the type in force describes (the
// output buffers lie side by side in one block, so writing past one would not be caught by the
// sanitizer alone).
HRESULT CheckDelivered(const vantrel::host::RecordedSample &s)
{
    Require(s.actualLength >= 0 && s.actualLength <= s.bufferSize);
    if (const BITMAPINFOHEADER *h = HeaderOf(s.type)) {
        const int64_t need = LayoutBytes(*h);
        Require(need > 0 && need <= s.bufferSize);
    }
    return S_OK;
}

std::string SnapshotPath()
{
    static const std::string path = "/tmp/vantrel-fuzz-snapshot-" + std::to_string(getpid()) + ".bmp";
    return path;
}

void Snapshot(Vantrel *f, Rng &rng)
{
    BITMAPINFOHEADER header = {};
    const HRESULT hr = f->GetCurrentImage(&header, nullptr);
    Require(hr == S_OK || hr == S_FALSE || hr == E_FAIL || hr == E_OUTOFMEMORY);
    if (hr == S_OK && header.biSizeImage > 0 && header.biSizeImage < (64u << 20)) {
        std::vector<BYTE> bits(header.biSizeImage);  // exactly what the header asks for
        BITMAPINFOHEADER again = {};
        const HRESULT h2 = f->GetCurrentImage(&again, bits.data());
        Require(SUCCEEDED(h2) || h2 == E_OUTOFMEMORY || h2 == E_FAIL);
    }
    if (rng.Below(4) == 0) {
        const HRESULT s = f->SaveCurrentImage(SnapshotPath().c_str());
        (void)s;
        unlink(SnapshotPath().c_str());
    }
}

struct Run {
    CFilterGraph *graph = nullptr;
    PushSource *source = nullptr;
    RecordingSink *sink = nullptr;
    Vantrel *filter = nullptr;
    ~Run()
    {
        if (graph) {
            graph->Stop();
            graph->Release();
        }
        if (sink)
            sink->Release();
        if (source)
            source->Release();
        if (filter)
            filter->NonDelegatingRelease();
    }
};

void Between(Run &g, Rng &rng, uint32_t *callbackSum, size_t next)
{
    Vantrel *f = g.filter;
    switch (rng.Below(15)) {
    case 0: case 1: {
        static const REFERENCE_TIME kLate[] = {0, 999999, 1000000, 2999999, 3000000, 10000000, -400000, INT64_MAX};
        g.sink->SendQuality(kLate[rng.Below(8)]);
        break;
    }
    case 2: {
        LONG half = static_cast<LONG>(rng.Below(2));
        Require(f->AccessProperty(KOV_PROPERTY_HALF_SIZE, TRUE, &half, 0, 0, 0) == S_OK);
        break;
    }
    case 3:
        Require(f->SetDeinterlace(static_cast<LONG>(rng.Below(2))) == S_OK);
        break;
    case 4: case 5:
        Snapshot(f, rng);
        break;
    case 6:
        Require(f->SetSampleCallback(callbackSum, rng.Below(3) ? OnSample : nullptr, nullptr) == S_OK);
        break;
    case 7:
        g.sink->RefuseSamples(g.sink->SampleCount(), 1 + rng.Below(2));
        break;
    case 8: {  // the sink announces another layout or size on its next buffer
        CMediaType mt;
        if (SUCCEEDED(f->GetMediaType(static_cast<int>(rng.Below(10)), &mt))) {
            if (rng.Below(2)) {
                BITMAPINFOHEADER *h = IsEqualGUID(mt.formattype, FORMAT_VideoInfo)
                                          ? &reinterpret_cast<VIDEOINFOHEADER *>(mt.pbFormat)->bmiHeader
                                          : &reinterpret_cast<VIDEOINFOHEADER2 *>(mt.pbFormat)->bmiHeader;
                h->biWidth += 16 * static_cast<LONG>(rng.Below(5));
                h->biHeight = -h->biHeight;
            }
            g.sink->AttachTypeToNextBuffer(mt);
        }
        break;
    }
    case 9:
        g.graph->Pause();
        g.graph->Run();
        break;
    case 10:  // a new streaming run in the middle of the stream
        g.graph->Stop();
        g.graph->Run();
        break;
    case 11: {  // the next reconnection meets a sink that refuses the new type, or fails to take it
        static const HRESULT kAnswers[] = {S_FALSE, E_FAIL, VFW_E_TYPE_NOT_ACCEPTED};
        if (rng.Below(2))
            g.sink->SetQueryAcceptAnswer(kAnswers[rng.Below(3)]);
        else
            g.sink->SetReceiveConnectionFailure(rng.Below(2) ? E_FAIL : S_OK);
        break;
    }
    case 13:
        VantrelTestAccess::FillPicturePool(f, static_cast<int>(rng.Below(3)));
        break;
    case 12:
        g.sink->ClearQueryAcceptAnswer();
        g.sink->SetReceiveConnectionFailure(S_OK);
        break;
    default:
        (void)next;
        g.sink->AcceptAll();
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Input in = ParseInput(data, size);
    if (!in.stream || in.streamSize == 0)
        return 0;
    const std::vector<uint8_t> stream(in.stream, in.stream + in.streamSize);

    vantrel::host::SourceConfig config;
    config.autoStream = false;
    vantrel::host::SpsInfo info;
    if (!vantrel::host::FindStreamSps(stream.data(), stream.size(), &info) || info.width <= 0 ||
        info.height <= 0 || info.width > 4096 || info.height > 4096) {
        config.width = 176;
        config.height = 144;
    }
    if (in.flags & 2) {
        config.form = vantrel::host::InputForm::LengthPrefixed;
        static const int kSizes[] = {4, 1, 2, 4};
        config.nalLengthSize = kSizes[(in.flags >> 2) & 3];
    }
    config.chunking = vantrel::host::Chunking::Random;
    config.seed = in.seed;
    config.minChunk = 1;
    config.maxChunk = 16 + (in.extra[0] >> 3) * 128u;
    config.endOfStream = true;

    Run g;
    if (PushSource::Create(stream, config, &g.source) != S_OK) {
        config.form = vantrel::host::InputForm::AnnexB;
        if (PushSource::Create(stream, config, &g.source) != S_OK)
            return 0;
    }
    Rng rng(in.seed ^ 0x5bd1e995u);
    for (vantrel::host::PlannedSample &s : g.source->Plan()) {
        if (rng.Chance(in.extra[1] / 4)) s.discontinuity = true;
        if (rng.Chance(in.extra[1] / 4)) s.sync = !s.sync;
        if (rng.Chance(in.extra[1] / 8)) s.hasTime = false;
        if (rng.Chance(in.extra[1] / 8)) s.hasStop = false;
        if (rng.Chance(in.extra[1] / 16)) s.start = static_cast<REFERENCE_TIME>(rng.Next()) << (rng.Below(4) * 10);
    }

    HRESULT hr = S_OK;
    g.filter = static_cast<Vantrel *>(Vantrel::CreateInstance(nullptr, &hr));
    Require(g.filter != nullptr);
    g.filter->NonDelegatingAddRef();
    VantrelTestAccess::SetThreads(g.filter, (in.flags & 1) ? 2 : 1);
    LONG half = (in.flags >> 6) & 1;
    g.filter->AccessProperty(KOV_PROPERTY_HALF_SIZE, TRUE, &half, 0, 0, 0);
    g.filter->SetDeinterlace((in.flags & 0x80) ? 0 : 1);

    vantrel::host::SinkConfig sinkConfig;
    sinkConfig.accept.push_back(vantrel::host::VideoType(*kLayouts[(in.extra[0] & 7) % 5],
                                                         (in.flags & 0x10) ? FORMAT_VideoInfo2 : FORMAT_VideoInfo));
    sinkConfig.attachOnReconnect = (in.flags & 0x20) != 0;
    sinkConfig.recordData = false;
    sinkConfig.keepSamples = false;
    // Now and then a sink without IPinConnection, without an allocator of its own, or with
    // allocator requirements of its own (the reconnection then meets buffers it cannot resize).
    sinkConfig.pinConnection = rng.Below(4) != 0;
    sinkConfig.useOwnAllocator = rng.Below(4) != 0;
    if (rng.Below(4) == 0) {
        sinkConfig.hasRequirements = true;
        sinkConfig.requirements.cBuffers = static_cast<LONG>(rng.Below(4));
        sinkConfig.requirements.cbBuffer = static_cast<LONG>(rng.Below(1u << 20));
        sinkConfig.requirements.cbAlign = 1 << rng.Below(6);
        sinkConfig.requirements.cbPrefix = static_cast<LONG>(rng.Below(64));
    }
    Require(CFilterGraph::Create(&g.graph) == S_OK);
    // One run in eight meets a sink that reports the legacy video renderer's class.
    if (rng.Below(8) == 0)
        Require(vantrel::host::CreateLegacyRendererSink(sinkConfig, &g.sink) == S_OK);
    else
        Require(RecordingSink::Create(sinkConfig, &g.sink) == S_OK);
    g.sink->SetReceiveHook(CheckDelivered);
    g.graph->AddFilter(g.source, VT_WIDE("source"));
    g.graph->AddFilter(static_cast<IBaseFilter *>(g.filter), VT_WIDE("Kov Vantrel"));
    g.graph->AddFilter(g.sink, VT_WIDE("sink"));
    if (FAILED(g.graph->ConnectFilters(g.source, static_cast<IBaseFilter *>(g.filter))) ||
        FAILED(g.graph->ConnectFilters(static_cast<IBaseFilter *>(g.filter), g.sink)) || FAILED(g.graph->Run()))
        return 0;

    uint32_t callbackSum = 0;
    const size_t planned = g.source->Plan().size();
    for (size_t i = 0; i < planned; ++i) {
        if (rng.Chance(in.density))
            Between(g, rng, &callbackSum, i);
        if (g.source->DeliverNext() == S_FALSE)
            break;
    }
    g.source->SendEndOfStream();
    Snapshot(g.filter, rng);
    Require(g.graph->Stop() == S_OK);
    g.filter->SetSampleCallback(nullptr, nullptr, nullptr);
    return 0;
}
