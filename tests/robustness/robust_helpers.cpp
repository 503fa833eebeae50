/*
 * Builds a source, filter and sink graph for one stream, runs it and judges what the sink
 * recorded. RunStream is the main path: MakeSource wraps the bytes, Graph connects the three
 * filters, and the recorded samples are copied out before the graph is torn down. Damaged supplies
 * the altered streams, repeatably from a seed. ExpectWellFormed and the md5 helpers then work on
 * the recorded samples alone, both finding the picture header through HeaderOf.
 */
#include "robust_helpers.h"

#include <algorithm>
#include <cstdlib>
#include <random>

#include "../filter_module/host_graph.h"
#include "MediaTypes.h"

namespace vtrobust {

SourceConfig ManualSource(Chunking chunking, int width, int height)
{
    SourceConfig config;
    config.autoStream = false;
    config.chunking = chunking;
    config.width = width;
    config.height = height;
    return config;
}

SinkConfig SinkTaking(const GUID &subtype, const GUID &formatType)
{
    SinkConfig config;
    config.accept.push_back(vantrel::host::VideoType(subtype, formatType));
    return config;
}

// Each early return leaves inputResult or outputResult at E_FAIL, so Connected() reports false and
// a caller needs no other check for a half-built graph. A null src, as MakeSource gives on
// failure, ends here the same way.
Graph::Graph(PushSource *src, const SinkConfig &sinkConfig, const CMediaType *offered, IBaseFilter *external)
    : source(src)
{
    // Stored before the first return, so the destructor gives up the caller's reference even when
    // nothing else was built.
    m_external = external;
    if (!source || FAILED(CFilterGraph::Create(&graph)))
        return;
    if (offered)
        source->SetOfferedType(*offered);
    if (external) {
        base = external;
    } else {
        HRESULT hr = S_OK;
        filter = static_cast<Vantrel *>(Vantrel::CreateInstance(nullptr, &hr));
        if (!filter)
            return;
        // This reference belongs to the Graph itself, apart from those the filter graph takes. It
        // keeps the filter alive until the destructor's NonDelegatingRelease.
        filter->NonDelegatingAddRef();
        base = static_cast<IBaseFilter *>(filter);
    }
    if (FAILED(RecordingSink::Create(sinkConfig, &sink)))
        return;
    if (FAILED(graph->AddFilter(source, VT_WIDE("source"))) ||
        FAILED(graph->AddFilter(base, VT_WIDE("Kov Vantrel"))) || FAILED(graph->AddFilter(sink, VT_WIDE("sink"))))
        return;
    inputResult = graph->ConnectFilters(source, base);
    if (SUCCEEDED(inputResult))
        outputResult = graph->ConnectFilters(base, sink);
}

Graph::~Graph()
{
    // Hostile input is never a reason for a memory access fault: the guard catches none.
    vtest::ExpectNoCaughtFaults(base);
    // The graph goes first, while the reference held on the filter still keeps it valid; that
    // reference is dropped only afterwards.
    vtest::ReleaseHostGraph(graph, source, sink);
    if (filter)
        filter->NonDelegatingRelease();
    if (m_external)
        m_external->Release();
}

PushSource *MakeSource(const std::vector<uint8_t> &stream, const SourceConfig &config)
{
    PushSource *source = nullptr;
    std::string error;
    const HRESULT hr = PushSource::Create(stream, config, &source, &error);
    EXPECT_EQ(S_OK, hr) << error;
    return SUCCEEDED(hr) ? source : nullptr;
}

// The result points into the type's own format block, so it is valid only as long as that block.
// The size checks come before each cast, so a truncated block gives null instead of a read past
// its end.
const BITMAPINFOHEADER *HeaderOf(const AM_MEDIA_TYPE &type)
{
    if (!type.pbFormat)
        return nullptr;
    if (IsEqualGUID(type.formattype, FORMAT_VideoInfo) && type.cbFormat >= sizeof(VIDEOINFOHEADER))
        return &reinterpret_cast<const VIDEOINFOHEADER *>(type.pbFormat)->bmiHeader;
    if (IsEqualGUID(type.formattype, FORMAT_VideoInfo2) && type.cbFormat >= sizeof(VIDEOINFOHEADER2))
        return &reinterpret_cast<const VIDEOINFOHEADER2 *>(type.pbFormat)->bmiHeader;
    // MPEG2VIDEOINFO begins with a VIDEOINFOHEADER2, so the same cast reaches its bmiHeader.
    if (IsEqualGUID(type.formattype, FORMAT_MPEG2Video) && type.cbFormat >= 132)
        return &reinterpret_cast<const VIDEOINFOHEADER2 *>(type.pbFormat)->bmiHeader;
    return nullptr;
}

int64_t LayoutBytes(const BITMAPINFOHEADER &h)
{
    const int64_t w = h.biWidth;
    // Negative heights mark top-down pictures and occupy the same space. Widening before taking
    // the absolute value keeps the most negative 32-bit height representable.
    const int64_t rows = std::llabs(static_cast<int64_t>(h.biHeight));
    if (w <= 0 || rows <= 0)
        return -1;
    switch (h.biCompression) {
    case kFourCC_YV12:
        // For 176x144 this is 25344 + 2 * (88 * 72) = 38016 bytes.
        return w * rows + 2 * ((w / 2) * ((rows + 1) / 2));
    case kFourCC_YUY2:
        return 2 * w * rows;
    case BI_RGB:
        // Rows are padded to 4 bytes: 1366 pixels at 24 bits are 32784 bits, which round up to
        // 1025 groups of 32, or 4100 bytes a row. A bit count of 0 gives 0, which ExpectWellFormed
        // rejects.
        return (w * h.biBitCount + 31) / 32 * 4 * rows;
    default:
        return -1;
    }
}

void ExpectWellFormed(const std::vector<RecordedSample> &samples)
{
    bool haveTime = false;
    REFERENCE_TIME last = 0;
    // Points into the samples vector, which stays unchanged during the loop.
    const BITMAPINFOHEADER *inForce = nullptr;
    for (const RecordedSample &s : samples) {
        SCOPED_TRACE("sample " + std::to_string(s.index));
        // A type attached downstream without a readable header leaves the layout in force.
        const BITMAPINFOHEADER *h = HeaderOf(s.type) ? HeaderOf(s.type) : inForce;
        // A fatal assertion leaves the function, so later samples go unchecked; without a header
        // there is nothing to measure them by.
        ASSERT_NE(nullptr, h) << "a delivered sample without a picture header in force";
        inForce = h;
        EXPECT_GT(h->biWidth, 0);
        EXPECT_LE(h->biWidth, 8192);
        EXPECT_NE(h->biHeight, 0);
        EXPECT_LE(std::llabs(static_cast<int64_t>(h->biHeight)), 8192);
        const int64_t need = LayoutBytes(*h);
        EXPECT_GT(need, 0) << "unknown layout " << h->biCompression;
        EXPECT_LE(need, s.bufferSize) << h->biWidth << "x" << h->biHeight;
        EXPECT_GE(s.actualLength, 0);
        EXPECT_LE(s.actualLength, s.bufferSize);
        // Output times start again after a discontinuity (a new run, a flush).
        if (s.discontinuity)
            haveTime = false;
        // A sample without a time is passed over and leaves last as it was. Starts of 0, 400000, 0
        // fail at the third sample unless it carries the discontinuity flag; equal starts pass.
        if (SUCCEEDED(s.timeResult)) {
            if (haveTime) {
                EXPECT_GE(s.start, last) << "output times went backwards";
            }
            EXPECT_LE(s.start, s.stop);
            haveTime = true;
            last = s.start;
        }
    }
}

// Problems come back as short texts in place of a digest, so a comparison with a reference md5
// fails and shows why. A sample whose own type has no readable header counts as "not yv12".
std::string Yv12Md5(const RecordedSample &s)
{
    const BITMAPINFOHEADER *h = HeaderOf(s.type);
    if (!h || h->biCompression != kFourCC_YV12)
        return "not yv12";
    const int w = h->biWidth;
    const int rows = std::abs(h->biHeight);
    const size_t luma = static_cast<size_t>(w) * rows;
    const size_t chroma = static_cast<size_t>(w / 2) * (rows / 2);
    if (s.data.size() < luma + 2 * chroma)
        return "short";
    const uint8_t *y = s.data.data();
    // FrameMd5 wants Y, U, V. At 176x144, V starts at 25344 and U at 31680.
    const uint8_t *planes[3] = {y, y + luma + chroma, y + luma};  // YV12: V before U
    const int strides[3] = {w, w / 2, w / 2};
    return vtest::FrameMd5(planes, strides, w, rows);
}

std::vector<std::string> Yv12Md5s(const std::vector<RecordedSample> &samples)
{
    std::vector<std::string> out;
    for (const RecordedSample &s : samples)
        out.push_back(Yv12Md5(s));
    return out;
}

// An early return keeps the defaults: endOfStream false and stop E_FAIL. A failed Run therefore
// shows as connected without an end of stream.
RunResult RunStream(const std::vector<uint8_t> &stream, const SourceConfig &config, const CMediaType *offered,
                    IBaseFilter *external)
{
    RunResult result;
    Graph g(MakeSource(stream, config), SinkTaking(), offered, external);
    result.connected = g.Connected();
    if (!result.connected)
        return result;
    if (FAILED(g.graph->Run()))
        return result;
    // Delivery follows Run, and the end of stream is awaited before Stop, so that the recording
    // covers the whole stream.
    g.source->DeliverRest(true);
    result.endOfStream = g.sink->WaitForEndOfStream(20000);
    result.stop = g.graph->Stop();
    result.samples = g.sink->Samples();
    return result;
}

const char *DamageName(Damage d)
{
    switch (d) {
    case Damage::BitFlips: return "bit flips";
    case Damage::Truncate: return "truncation";
    case Damage::Insert: return "insertions";
    case Damage::Delete: return "deletions";
    case Damage::Garbage: return "garbage ranges";
    case Damage::ZeroRuns: return "zero runs";
    case Damage::ShuffleUnits: return "shuffled units";
    case Damage::DropUnits: return "dropped units";
    case Damage::DuplicateUnits: return "duplicated units";
    case Damage::AllGarbage: return "all garbage";
    }
    return "?";
}

std::vector<uint8_t> Damaged(const std::vector<uint8_t> &in, Damage d, uint32_t seed)
{
    // The same input, kind and seed repeat the same damage, though std::shuffle may order units
    // differently under another standard library.
    std::mt19937 rng(seed);
    // Gives 0 to n - 1; for n = 0 it returns 0 without dividing or drawing a number.
    auto pick = [&](size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; };
    std::vector<uint8_t> out = in;
    switch (d) {
    case Damage::BitFlips:
        for (int i = 0; i < 48 && !out.empty(); ++i)
            out[pick(out.size())] ^= static_cast<uint8_t>(1u << pick(8));
        break;
    case Damage::Truncate:
        // The new length is below the old one, so a non-empty stream loses at least one byte.
        out.resize(pick(out.size()));
        break;
    case Damage::Insert:
        for (int i = 0; i < 12; ++i) {
            std::vector<uint8_t> bytes(1 + pick(64));
            for (uint8_t &b : bytes)
                b = static_cast<uint8_t>(rng());
            // The + 1 allows insertion at the very end, and makes empty input work.
            out.insert(out.begin() + static_cast<ptrdiff_t>(pick(out.size() + 1)), bytes.begin(), bytes.end());
        }
        break;
    case Damage::Delete:
        for (int i = 0; i < 12 && !out.empty(); ++i) {
            const size_t at = pick(out.size());
            // Clamped to the bytes left: at 950 of 1000, at most 50 are removed.
            const size_t n = std::min(out.size() - at, 1 + pick(200));
            out.erase(out.begin() + static_cast<ptrdiff_t>(at), out.begin() + static_cast<ptrdiff_t>(at + n));
        }
        break;
    case Damage::Garbage:
        for (int i = 0; i < 8 && !out.empty(); ++i) {
            const size_t at = pick(out.size());
            const size_t n = std::min(out.size() - at, 1 + pick(300));
            for (size_t k = 0; k < n; ++k)
                out[at + k] = static_cast<uint8_t>(rng());
        }
        break;
    case Damage::ZeroRuns:
        for (int i = 0; i < 16 && !out.empty(); ++i) {
            const size_t at = pick(out.size());
            const size_t n = std::min(out.size() - at, 2 + pick(40));
            std::fill(out.begin() + static_cast<ptrdiff_t>(at), out.begin() + static_cast<ptrdiff_t>(at + n), 0);
            // A run not reaching the end has at least two zeros, so the 1 completes 00 00 01.
            if (at + n < out.size() && pick(2))
                out[at + n] = 1;  // a start code right behind the run
        }
        break;
    case Damage::ShuffleUnits:
    case Damage::DropUnits:
    case Damage::DuplicateUnits: {
        // Units are offsets into the untouched input, from which out is rebuilt. Bytes before the
        // first start code are lost, and input without units gives an empty result.
        const std::vector<vtest::Unit> units = vtest::SplitAnnexB(in);
        std::vector<size_t> order;
        for (size_t i = 0; i < units.size(); ++i) {
            if (d == Damage::DropUnits && pick(4) == 0)
                continue;
            order.push_back(i);
            // A repeated unit directly follows its original, with probability 1/3.
            if (d == Damage::DuplicateUnits && pick(3) == 0)
                order.push_back(i);
        }
        if (d == Damage::ShuffleUnits)
            std::shuffle(order.begin(), order.end(), rng);
        out.clear();
        for (size_t i : order)
            out.insert(out.end(), in.begin() + static_cast<ptrdiff_t>(units[i].offset),
                       in.begin() + static_cast<ptrdiff_t>(units[i].offset + units[i].size));
        break;
    }
    case Damage::AllGarbage:
        // 4096 to 36863 bytes, whatever the input's length.
        out.resize(4096 + pick(32768));
        for (uint8_t &b : out)
            b = static_cast<uint8_t>(rng());
        break;
    }
    return out;
}

std::vector<uint8_t> StreamBytes(const char *name)
{
    return vtest::ReadFile(vtest::GeneratedStream(name).path);
}

}  // namespace vtrobust
