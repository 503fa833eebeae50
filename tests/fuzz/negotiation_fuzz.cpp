// Fuzz target: media-type negotiation. Random types and format blocks go to the filter's checks
// directly (CheckInputType, SetMediaType on both pins, CheckOutputType, CheckTransform,
// GetMediaType, DecideBufferSize, the half-size switch), before and after a graph connects a push
// source offering a random input type to the filter and the filter to a sink that accepts and
// offers random output types with random allocator requirements; a connected graph then streams
// the start of a real stream (the decoder starts from what was recorded) and stops.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Vantrel.h"
#include "fuzz_common.h"
#include "fuzz_types.h"
#include "hostfilters.h"
#include "platform/graph/graph.h"

namespace {

using namespace vtfuzz;
using vantrel::host::PushSource;
using vantrel::host::RecordingSink;

// Reads one input as a sequence of negotiation steps; the single Reader is shared by all the
// helpers, so each byte's meaning depends on what was read before it. DirectCall picks one filter
// method per step, and OneOf compares its result with the codes that method may give; a result
// outside the list fails Require. The entry point first runs such steps on an unconnected filter,
// then links source, filter and the sink drawn by FuzzSink, runs more steps, streams, and finally
// asks for output types again.
bool OneOf(HRESULT hr, std::initializer_list<HRESULT> allowed)
{
    for (HRESULT a : allowed)
        if (hr == a)
            return true;
    return false;
}

// connected: the filter's pins are connected, so that a size decision would leave the filter
// with the caller's allocator (only the output pin may decide then).
void DirectCall(Vantrel *f, Reader &r, const std::vector<uint8_t> &sequence, bool connected)
{
    switch (r.Byte() % 9) {
    case 0: {
        CMediaType mt = MakeFuzzType(r, sequence);
        Require(OneOf(f->CheckInputType(&mt), {S_OK, E_INVALIDARG, E_OUTOFMEMORY}));
        break;
    }
    case 1: {
        CMediaType mt = MakeFuzzType(r, sequence);
        // The input type is set without CheckInputType before it, so S_OK is demanded even for a
        // type that check would refuse.
        Require(f->SetMediaType(PINDIR_INPUT, &mt) == S_OK);
        break;
    }
    case 2: {
        CMediaType mt = MakeFuzzType(r, sequence);
        Require(OneOf(f->SetMediaType(PINDIR_OUTPUT, &mt), {S_OK, E_FAIL}));
        break;
    }
    case 3: {
        CMediaType mt = MakeFuzzType(r, sequence);
        Require(OneOf(f->CheckOutputType(&mt), {S_OK, E_FAIL}));
        break;
    }
    case 4: {
        // Declarators are initialised in order, so the first bytes always describe the input type
        // and the next ones the output type.
        CMediaType in = MakeFuzzType(r, sequence), out = MakeFuzzType(r, sequence);
        Require(OneOf(f->CheckTransform(&in, &out), {S_OK, E_FAIL}));
        break;
    }
    case 5: {
        // Positions run from -4 to 251, which covers negative ones and those far past the end of a
        // list.
        const int position = static_cast<int>(r.Byte()) - 4;
        CMediaType mt;
        const HRESULT hr = f->GetMediaType(position, (r.Byte() & 7) ? &mt : nullptr);
        Require(OneOf(hr, {S_OK, E_UNEXPECTED, E_INVALIDARG, E_FAIL, E_OUTOFMEMORY, VFW_S_NO_MORE_ITEMS}));
        // A null pointer must not be answered with S_OK either: mt would then still have no format
        // block and the next check would fail.
        if (hr == S_OK) {
            Require(mt.pbFormat != nullptr);
            // Whatever the filter offers it must also accept.
            Require(f->CheckOutputType(&mt) == S_OK);
        }
        break;
    }
    case 6: {
        if (connected)
            break;
        HRESULT hr = S_OK;
        CUnknown *unknown = CMemAllocator::CreateInstance(nullptr, &hr);
        if (!unknown)
            break;
        IMemAllocator *alloc = nullptr;
        unknown->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void **>(&alloc));
        if (alloc) {
            // The braces fix the order of the reads: 0 to 255 buffers of up to 16777215 bytes,
            // with an alignment of 1 to 16 that need not be a power of two.
            ALLOCATOR_PROPERTIES props = {static_cast<LONG>(r.Byte()), static_cast<LONG>(r.U32() & 0xffffff),
                                          1 + (r.Byte() & 15), 0};
            const HRESULT d = f->DecideBufferSize(alloc, &props);
            Require(d == E_UNEXPECTED);  // the input pin is not connected
            alloc->Release();
        }
        break;
    }
    case 7: {
        LONG half = r.Byte() & 1;
        Require(f->AccessProperty(KOV_PROPERTY_HALF_SIZE, TRUE, &half, 0, 0, 0) == S_OK);
        break;
    }
    default: {
        // The cast to a signed 32-bit value comes before the widening, so lateness can be
        // negative: 0xffffffff gives -16, not a large positive time. Multiplying in 64 bits cannot
        // overflow.
        Quality q = {Famine, 1000, static_cast<REFERENCE_TIME>(static_cast<int32_t>(r.U32())) * 16, 0};
        Require(f->AlterQuality(q) == S_OK);
        break;
    }
    }
}

vantrel::host::SinkConfig FuzzSink(Reader &r, const std::vector<uint8_t> &sequence)
{
    vantrel::host::SinkConfig config;
    // One byte holds the counts and the switches. For 0x96 the sink accepts two types, offers one,
    // has no pin connection, uses its own allocator and has requirements.
    const uint8_t b = r.Byte();
    for (int i = 0; i < (b & 3); ++i) {
        vantrel::host::AcceptedType t;
        t.majortype = MEDIATYPE_Video;
        t.subtype = PickSubtype(r.Byte());
        t.formattype = PickFormatType(r.Byte());
        config.accept.push_back(t);
    }
    for (int i = 0; i < ((b >> 2) & 3); ++i)
        config.offer.push_back(MakeFuzzType(r, sequence));
    config.pinConnection = (b & 0x10) == 0;
    config.useOwnAllocator = (b & 0x20) == 0;
    config.attachOnReconnect = (b & 0x40) != 0;
    config.recordData = false;
    config.keepSamples = false;
    if (b & 0x80) {
        // Ranges: 0 to 7 buffers, up to 67108863 bytes each, alignment a power of two from 1 to
        // 128, prefix 0 to 63.
        config.hasRequirements = true;
        config.requirements.cBuffers = r.Byte() & 7;
        config.requirements.cbBuffer = static_cast<LONG>(r.U32() & 0x3ffffff);
        config.requirements.cbAlign = 1 << (r.Byte() & 7);
        config.requirements.cbPrefix = r.Byte() & 63;
    }
    return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader r(data, size);
    const std::vector<uint8_t> &stream = StartOfStream();
    const std::vector<uint8_t> &sequence = StartSequenceHeader();

    HRESULT hr = S_OK;
    Vantrel *f = static_cast<Vantrel *>(Vantrel::CreateInstance(nullptr, &hr));
    Require(f != nullptr);
    // A new object's count is zero; this reference keeps the filter alive after the graph lets go
    // of it, until the release at the end.
    f->NonDelegatingAddRef();

    for (int n = r.Byte() % 8; n > 0 && !r.Empty(); --n)
        DirectCall(f, r, sequence, false);

    CFilterGraph *graph = nullptr;
    PushSource *source = nullptr;
    RecordingSink *sink = nullptr;
    Require(CFilterGraph::Create(&graph) == S_OK);
    vantrel::host::SourceConfig config;
    config.autoStream = false;
    config.width = 176;
    config.height = 144;
    // Bit 0 picks length prefixes, bits 1 and 2 their size, the upper five bits the chunk limit
    // (64 to 2048). 0x0b gives one-byte prefixes and chunks of up to 128.
    const uint8_t form = r.Byte();
    if (form & 1) {
        config.form = vantrel::host::InputForm::LengthPrefixed;
        static const int kSizes[] = {4, 1, 2, 3};
        config.nalLengthSize = kSizes[(form >> 1) & 3];
    }
    config.chunking = vantrel::host::Chunking::Random;
    config.seed = form;
    config.maxChunk = 64 + (form >> 3) * 64;
    if (PushSource::Create(stream, config, &source) == S_OK) {
        if (r.Byte() & 1) {
            CMediaType offered = MakeFuzzType(r, sequence);
            source->SetOfferedType(offered);
        }
        const vantrel::host::SinkConfig sinkConfig = FuzzSink(r, sequence);
        graph->AddFilter(source, VT_WIDE("source"));
        graph->AddFilter(static_cast<IBaseFilter *>(f), VT_WIDE("Kov Vantrel"));
        if (SUCCEEDED(graph->ConnectFilters(source, static_cast<IBaseFilter *>(f))) &&
            RecordingSink::Create(sinkConfig, &sink) == S_OK) {
            graph->AddFilter(sink, VT_WIDE("sink"));
            // A refused output link does not end the run: the steps below still apply to a filter
            // with only its input connected, hence connected is true.
            const HRESULT out = graph->ConnectFilters(static_cast<IBaseFilter *>(f), sink);
            for (int n = r.Byte() % 6; n > 0 && !r.Empty(); --n)
                DirectCall(f, r, sequence, true);
            if (SUCCEEDED(out) && SUCCEEDED(graph->Run())) {
                source->DeliverRest(true);
                graph->Stop();
            }
            for (int position = -1; position <= 10; ++position) {
                CMediaType mt;
                const HRESULT g = f->GetMediaType(position, &mt);
                // E_FAIL, allowed in the direct calls, is not accepted here.
                Require(OneOf(g, {S_OK, E_UNEXPECTED, E_INVALIDARG, E_OUTOFMEMORY, VFW_S_NO_MORE_ITEMS}));
            }
        }
    }
    // Reached on every path, including those where Run failed or was not tried, so the graph is
    // stopped before it is released.
    graph->Stop();
    graph->Release();
    if (sink)
        sink->Release();
    if (source)
        source->Release();
    f->NonDelegatingRelease();
    return 0;
}
