// The host filters as other tests use them: the push source's chunking, times and flags, its
// length-prefixed form, and the recording sink's refusals, dynamic type answers, attached types,
// quality messages, events and class ids.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "hostfilters.h"
#include "platform/graph/graph.h"

using namespace vantrel::host;

namespace {

// Holds one COM reference and releases it on destruction. Nothing here calls AddRef, so a pointer
// placed in p must bring its own reference, as one returned through an out parameter does. Don't
// copy a Ref: both copies would release the same reference.
template <class T>
struct Ref {
    T* p = nullptr;
    ~Ref() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
    // Taking the address empties the Ref, so one variable can serve several calls in a row, as s
    // does in RefusesStreamsItCannotDescribe. It also means that &ref is the address of the inner
    // pointer, not of the Ref.
    T** operator&() {  // for an out parameter: whatever was held is given back first
        if (p) p->Release();
        p = nullptr;
        return &p;
    }
    // Lends the pointer without adding a reference. This is what lets a Ref go straight into
    // AddFilter or be tested with if (graph).
    operator T*() const { return p; }
};

// A fixture without a path gives an empty vector instead of an error, so each caller asserts that
// the stream is not empty before using it.
std::vector<uint8_t> Fixture(const char* name) {
    vtest::Stream st = vtest::GeneratedStream(name);
    return st.path.empty() ? std::vector<uint8_t>() : vtest::ReadFile(st.path);
}

// A source that delivers only when the test asks.
SourceConfig ManualSource() {
    // With autoStream off, samples move when the test calls DeliverNext or DeliverRest, so it can
    // change the sink's behaviour between two known samples.
    SourceConfig sc;
    sc.autoStream = false;
    return sc;
}

// Source -> sink in a graph of their own.
struct DirectGraph {
    // Members are destroyed in reverse order: sink, source, then graph. The destructor body runs
    // before that and stops the graph while all three are still held.
    Ref<CFilterGraph> graph;
    Ref<PushSource> source;
    Ref<RecordingSink> sink;
    // Stops at the first creation that fails and returns its code; otherwise the answer is that of
    // the connection. The graph is created last, so a refused stream leaves it null, which the
    // destructor allows for.
    HRESULT Build(const std::vector<uint8_t>& stream, const SourceConfig& sc, const SinkConfig& kc = SinkConfig()) {
        std::string why;
        HRESULT hr = PushSource::Create(stream, sc, &source, &why);
        if (FAILED(hr)) return hr;
        if (FAILED(hr = RecordingSink::Create(kc, &sink))) return hr;
        if (FAILED(hr = CFilterGraph::Create(&graph))) return hr;
        graph->AddFilter(source, VT_WIDE("source"));
        graph->AddFilter(sink, VT_WIDE("sink"));
        return graph->ConnectFilters(source, sink);
    }
    // Runs to the end of the stream; the completion event.
    LONG RunToEnd() {
        // EXPECT and not ASSERT, because a fatal gtest assertion needs a function returning void.
        // After a failure the code goes on, so the graph is still stopped, and code stays 0, which
        // differs from EC_COMPLETE and makes the caller's comparison fail too.
        EXPECT_EQ(graph->Run(), S_OK);
        LONG code = 0;
        // The limit is in milliseconds: a graph that stalls fails the test after 20 seconds
        // instead of hanging it.
        EXPECT_EQ(graph->WaitForCompletion(20000, &code), S_OK);
        // Stopping here means that callers read the recorded samples after streaming has ended.
        graph->Stop();
        return code;
    }
    // A failed ASSERT returns from the test at once, possibly with the graph still running, so the
    // stop has to happen here and not at the end of each test.
    ~DirectGraph() {
        if (graph) graph->Stop();
    }
};

// Joins the sample data in the order of the records, so the result equals the source's payload
// only if nothing was lost, repeated or reordered.
std::vector<uint8_t> Concatenate(const std::vector<RecordedSample>& samples) {
    std::vector<uint8_t> all;
    for (const RecordedSample& s : samples) all.insert(all.end(), s.data.begin(), s.data.end());
    return all;
}

// Builds an uncompressed-style type around a 40-byte bitmap header. The height goes in with its
// sign, so a caller can ask for a top-down picture with a negative value such as -240. Fields not
// set here stay zero, which for biCompression means BI_RGB.
CMediaType VideoTypeWithSize(const GUID& subtype, LONG w, LONG h) {
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&subtype);
    mt.SetFormatType(&FORMAT_VideoInfo);
    VIDEOINFOHEADER v = {};
    v.bmiHeader.biSize = 40;
    v.bmiHeader.biWidth = w;
    v.bmiHeader.biHeight = h;
    v.bmiHeader.biPlanes = 1;
    v.bmiHeader.biBitCount = 32;
    mt.SetFormat(reinterpret_cast<BYTE*>(&v), sizeof(v));
    return mt;
}

}  // namespace

// Every chunking mode, in both forms: the samples cover the stream byte for byte, in order, and
// what the sink recorded is exactly the plan.
TEST(PushSource, ChunkingCoversTheStreamByteForByte) {
    VTEST_REQUIRE_FIXTURES();
    std::vector<uint8_t> stream = Fixture("cabac_main_b");
    ASSERT_FALSE(stream.empty());
    // One row per run. chunk is 0 unless the mode is Fixed, and seed is 0 unless it is Random. The
    // 1-byte row is the hardest on a receiver, since it splits every start code across samples.
    struct Case {
        const char* name;
        InputForm form;
        int lengthSize;
        Chunking chunking;
        size_t chunk;
        uint32_t seed;
    } cases[] = {
        {"annexb units", InputForm::AnnexB, 4, Chunking::NalUnits, 0, 0},
        {"annexb 1 byte", InputForm::AnnexB, 4, Chunking::Fixed, 1, 0},
        {"annexb 4096", InputForm::AnnexB, 4, Chunking::Fixed, 4096, 0},
        {"annexb random 7", InputForm::AnnexB, 4, Chunking::Random, 0, 7},
        {"avc1/4 units", InputForm::LengthPrefixed, 4, Chunking::NalUnits, 0, 0},
        {"avc1/2 random 3", InputForm::LengthPrefixed, 2, Chunking::Random, 0, 3},
        {"avc1/3 777", InputForm::LengthPrefixed, 3, Chunking::Fixed, 777, 0},
    };
    for (const Case& c : cases) {
        // Adds the row's name to any failure message below, as all rows share the same assertions.
        SCOPED_TRACE(c.name);
        SourceConfig sc;
        sc.form = c.form;
        sc.nalLengthSize = c.lengthSize;
        sc.chunking = c.chunking;
        sc.chunkSize = c.chunk;
        sc.seed = c.seed;
        // Set for every row, though the loop below checks the 3000 limit for Random rows alone.
        sc.minChunk = 1;
        sc.maxChunk = 3000;
        DirectGraph g;
        ASSERT_EQ(g.Build(stream, sc), S_OK);
        const std::vector<PlannedSample> plan = g.source->Plan();
        // Running end of the samples seen so far. Each offset must equal it, which rules out gaps
        // and overlaps, and the check after the loop shows that the last sample ends where the
        // payload does.
        size_t at = 0;
        for (const PlannedSample& p : plan) {
            ASSERT_EQ(p.offset, at);
            ASSERT_GT(p.size, 0u);
            // The last sample is recognised by its address, which works because p is a reference
            // into plan. It may be shorter than the rest: 10000 bytes in chunks of 4096 would give
            // 4096, 4096 and 1808.
            if (c.chunking == Chunking::Fixed && &p != &plan.back()) {
                ASSERT_EQ(p.size, c.chunk);
            }
            if (c.chunking == Chunking::Random) {
                ASSERT_LE(p.size, 3000u);
            }
            at += p.size;
        }
        ASSERT_EQ(at, g.source->Payload().size());
        EXPECT_EQ(g.RunToEnd(), EC_COMPLETE);
        std::vector<RecordedSample> got = g.sink->Samples();
        // Fatal on purpose: the loop below indexes got and plan with the same i.
        ASSERT_EQ(got.size(), plan.size());
        EXPECT_EQ(Concatenate(got), g.source->Payload());
        for (size_t i = 0; i < got.size(); ++i) {
            // A start time without a stop time also counts as success here, since
            // VFW_S_NO_STOP_TIME is a success code. The start is compared only for samples that
            // were planned with a time.
            ASSERT_EQ(SUCCEEDED(got[i].timeResult), plan[i].hasTime) << i;
            if (plan[i].hasTime) {
                ASSERT_EQ(got[i].start, plan[i].start) << i;
            }
            ASSERT_EQ(got[i].sync, plan[i].sync) << i;
            ASSERT_EQ(got[i].discontinuity, plan[i].discontinuity) << i;
        }
        EXPECT_TRUE(g.sink->EndOfStreamReceived());
        if (c.form == InputForm::AnnexB) {
            // In this form the payload must be the input unchanged. The length-prefixed payload
            // replaces start codes with lengths, so it has no such direct comparison here.
            EXPECT_EQ(g.source->Payload(), stream);
        }
    }
}

TEST(PushSource, RandomChunksFollowTheSeed) {
    // Random chunking needs no real video, so plain repeated bytes do, and PlanSamples is called
    // directly without a graph or fixtures.
    std::vector<uint8_t> payload(100000, 0x55);
    SourceConfig sc;
    sc.chunking = Chunking::Random;
    sc.minChunk = 10;
    sc.maxChunk = 500;
    sc.seed = 42;
    // Two plans from the same settings must agree chunk for chunk, which is what makes a failing
    // random run repeatable from its seed.
    std::vector<PlannedSample> a = PlanSamples(payload, sc), b = PlanSamples(payload, sc);
    sc.seed = 43;
    std::vector<PlannedSample> c = PlanSamples(payload, sc);
    ASSERT_EQ(a.size(), b.size());
    // Starts false if the two plans differ in length. The loop then reads c[i] only while this is
    // still true, so it never goes past the end of c.
    bool sameAsOtherSeed = a.size() == c.size();
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].size, b[i].size);
        // The last chunk is left out because it takes whatever remains, which may be fewer than 10
        // bytes.
        if (i + 1 < a.size()) {
            EXPECT_GE(a[i].size, 10u);
            EXPECT_LE(a[i].size, 500u);
        }
        if (sameAsOtherSeed && a[i].size != c[i].size) sameAsOtherSeed = false;
    }
    EXPECT_FALSE(sameAsOtherSeed);
    // Chunk limits beyond the payload's size.
    sc.minChunk = 0;
    // With limits 0 and SIZE_MAX, a range worked out as max - min + 1 would wrap to 0. The plan
    // must still end and add up to exactly 100000 bytes.
    sc.maxChunk = SIZE_MAX;
    std::vector<PlannedSample> wide = PlanSamples(payload, sc);
    size_t total = 0;
    for (const PlannedSample& p : wide) total += p.size;
    EXPECT_EQ(total, payload.size());
}

// NAL-unit samples are the framer's units; times go with picture starts, sync points with IDR
// pictures, discontinuities where asked; start-only times and untimed samples as configured.
TEST(PushSource, UnitSamplesTimesAndFlags) {
    VTEST_REQUIRE_FIXTURES();
    std::vector<uint8_t> stream = Fixture("cavlc_baseline");  // IDR every 15 pictures, P only
    ASSERT_FALSE(stream.empty());
    SourceConfig sc;
    // Times are in units of 100 ns, so 400000 is 40 ms per picture. The first three pictures start
    // at 1000, 401000 and 801000.
    sc.firstTime = 1000;
    sc.timePerPicture = 400000;
    // These are sample indexes and not picture numbers, as the check against i below shows.
    sc.discontinuities = {2, 5};
    std::vector<PlannedSample> plan = PlanSamples(stream, sc);
    // The stream is split again here so that the plan is held against the units themselves. The
    // default chunking has to give one sample per unit for the sizes to match.
    std::vector<AnnexBUnit> units = SplitAnnexBUnits(stream.data(), stream.size());
    ASSERT_EQ(plan.size(), units.size());
    int pictures = 0, idr = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        EXPECT_EQ(plan[i].offset, i ? units[i].offset : 0);  // leading bytes go with the first unit
        // The test looks at the payload, past the start code. Units that do not start a picture
        // must carry neither a time nor a sync mark.
        const bool picture = StartsPicture(stream.data() + units[i].payloadOffset, units[i].payloadSize);
        EXPECT_EQ(plan[i].hasTime, picture) << i;
        if (picture) {
            EXPECT_EQ(plan[i].start, 1000 + pictures * 400000) << i;
            EXPECT_EQ(plan[i].stop, plan[i].start + 400000);
            // Type 5 is the H.264 slice unit of an IDR picture, so other pictures must not be
            // marked as sync points.
            EXPECT_EQ(plan[i].sync, units[i].type == 5) << i;
            idr += units[i].type == 5;
            ++pictures;
        } else {
            EXPECT_FALSE(plan[i].sync);
        }
        EXPECT_EQ(plan[i].discontinuity, i == 2 || i == 5) << i;
    }
    // At least two, so that the sync check has also met an IDR picture later than the first.
    EXPECT_GE(idr, 2);

    // Start times only, every sample timed, the first sample only a sync point.
    sc.stopTimes = false;
    sc.timing = Timing::EverySample;
    sc.sync = SyncMarking::FirstOnly;
    // The list has to be emptied, or samples 2 and 5 would be flagged as well as the first.
    sc.discontinuities.clear();
    sc.discontinuityOnFirst = true;
    DirectGraph g;
    ASSERT_EQ(g.Build(stream, sc), S_OK);
    EXPECT_EQ(g.RunToEnd(), EC_COMPLETE);
    std::vector<RecordedSample> got = g.sink->Samples();
    ASSERT_EQ(got.size(), units.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].timeResult, VFW_S_NO_STOP_TIME) << i;
        // Time now advances with each sample and not with each picture, so sample 3 starts at 1000
        // + 3 * 400000 = 1201000. The cast brings the unsigned sum back to the signed type of
        // start.
        EXPECT_EQ(got[i].start, REFERENCE_TIME(1000 + i * 400000)) << i;
        EXPECT_EQ(got[i].sync, i == 0);
        EXPECT_EQ(got[i].discontinuity, i == 0);
    }

    // No times at all: GetTime says so.
    sc.timing = Timing::None;
    DirectGraph g2;
    ASSERT_EQ(g2.Build(stream, sc), S_OK);
    g2.RunToEnd();
    for (const RecordedSample& s : g2.sink->Samples()) {
        EXPECT_EQ(s.timeResult, VFW_E_SAMPLE_TIME_NOT_SET);
        EXPECT_FALSE(s.sync);
    }
}

// The length-prefixed form: the MPEG2VIDEOINFO block carries the parameter sets as 2-byte-length
// units with dwFlags = the length size, and header plus delivered samples convert back to the
// stream's units.
TEST(PushSource, LengthPrefixedFormatBlockAndRoundTrip) {
    VTEST_REQUIRE_FIXTURES();
    std::vector<uint8_t> stream = Fixture("cabac_high_8x8_wp");
    ASSERT_FALSE(stream.empty());
    // A 1-byte length can describe at most 255 bytes, so size 1 may not suit the stream, and the
    // loop body handles both outcomes.
    for (int size : {1, 2, 4}) {
        SCOPED_TRACE(size);
        SourceConfig sc;
        sc.form = InputForm::LengthPrefixed;
        sc.nalLengthSize = size;
        sc.chunking = Chunking::Random;
        sc.seed = 11;
        Avc1Stream expected;
        std::string why;
        // Converts the stream separately from the source. The result tells whether this length
        // size can work at all and supplies the header and data that the source must match.
        const bool fits = ConvertAnnexBToAvc1(stream.data(), stream.size(), size, &expected, &why);
        DirectGraph g;
        if (!fits) {  // units too long for 1-byte lengths: the source refuses the stream
            Ref<PushSource> s;
            EXPECT_EQ(PushSource::Create(stream, sc, &s, &why), E_INVALIDARG);
            // A failed Create must leave the out pointer null, or the Ref would release something
            // it does not own.
            EXPECT_EQ(s.p, nullptr);
            continue;
        }
        ASSERT_EQ(g.Build(stream, sc), S_OK);
        const CMediaType& mt = g.source->OfferedType();
        EXPECT_EQ(*mt.Subtype(), MEDIASUBTYPE_AVC1);
        ASSERT_EQ(*mt.FormatType(), FORMAT_MPEG2Video);
        const MPEG2VIDEOINFO* m = reinterpret_cast<const MPEG2VIDEOINFO*>(mt.Format());
        // 132 is the size of the block up to the start of the sequence header.
        // sizeof(MPEG2VIDEOINFO) is larger, as it includes the first element of the trailing
        // array, so it cannot be used here.
        ASSERT_EQ(mt.FormatLength(), 132u + m->cbSequenceHeader);
        EXPECT_EQ(m->dwFlags, DWORD(size));
        EXPECT_EQ(m->hdr.bmiHeader.biCompression, MAKEFOURCC('a', 'v', 'c', '1'));
        EXPECT_EQ(m->hdr.bmiHeader.biWidth, g.source->StreamInfo().width);
        std::vector<uint8_t> header(mt.Format() + 132, mt.Format() + mt.FormatLength());
        EXPECT_EQ(header, expected.sequenceHeader);
        EXPECT_EQ(g.RunToEnd(), EC_COMPLETE);

        // Rebuilds a whole stream from what really crossed the connection: the header from the
        // media type and the data from the samples, whose random cuts vanish when they are joined.
        Avc1Stream delivered;
        delivered.sequenceHeader = header;
        delivered.data = Concatenate(g.sink->Samples());
        delivered.nalLengthSize = size;
        std::vector<uint8_t> back, direct;
        ASSERT_TRUE(ConvertAvc1ToAnnexB(delivered, &back, &why)) << why;
        ASSERT_TRUE(ConvertAvc1ToAnnexB(expected, &direct, &why)) << why;
        // Both sides go through the same conversion instead of being compared with the original
        // stream, because length prefixes do not record whether a start code had three or four
        // bytes.
        EXPECT_EQ(back, direct);
    }
    // The Annex B type: VIDEOINFOHEADER with the parameter set's size and FourCC 'H264'.
    DirectGraph g;
    ASSERT_EQ(g.Build(stream, SourceConfig()), S_OK);
    const CMediaType& mt = g.source->OfferedType();
    EXPECT_EQ(*mt.Subtype(), MEDIASUBTYPE_H264);
    ASSERT_EQ(*mt.FormatType(), FORMAT_VideoInfo);
    const VIDEOINFOHEADER* v = reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format());
    EXPECT_EQ(v->bmiHeader.biCompression, MAKEFOURCC('H', '2', '6', '4'));
    EXPECT_EQ(v->bmiHeader.biWidth, g.source->StreamInfo().width);
    EXPECT_EQ(v->bmiHeader.biHeight, g.source->StreamInfo().height);
}

TEST(PushSource, RefusesStreamsItCannotDescribe) {
    Ref<PushSource> s;
    std::string why;
    EXPECT_EQ(PushSource::Create({}, SourceConfig(), &s, &why), E_INVALIDARG);
    std::vector<uint8_t> noSps = {0, 0, 1, 0x65, 0x88, 0x80, 0, 0, 1, 0x41, 0x9a};
    EXPECT_EQ(PushSource::Create(noSps, SourceConfig(), &s, &why), E_INVALIDARG);
    EXPECT_NE(why.find("picture size"), std::string::npos);
    SourceConfig sized;
    sized.width = 64;
    sized.height = 48;
    EXPECT_EQ(PushSource::Create(noSps, sized, &s, &why), S_OK);
    EXPECT_EQ(PushSource::CreateFromFile("/nonexistent/stream.264", sized, &s, &why),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
    // A folder is refused with the system's reason, not with an exception from the read.
    EXPECT_EQ(PushSource::CreateFromFile("/", sized, &s, &why), HRESULT_FROM_WIN32(ERROR_READ_FAULT));
    EXPECT_NE(why.find("Is a directory"), std::string::npos) << why;
}

// A refused delivery ends the source's run with EC_ERRORABORT; the manual mode reports every
// answer and goes on when asked.
TEST(RecordingSink, RefusesDeliveries) {
    VTEST_REQUIRE_FIXTURES();
    std::vector<uint8_t> stream = Fixture("cavlc_baseline");
    {
        DirectGraph g;
        ASSERT_EQ(g.Build(stream, SourceConfig()), S_OK);
        // Arguments are the first index to refuse, how many, and the answer. Samples 0 to 2 are
        // accepted and sample 3 gets E_FAIL, which gives four results.
        g.sink->RefuseSamples(3, 1, E_FAIL);
        EXPECT_EQ(g.RunToEnd(), EC_ERRORABORT);
        std::vector<HRESULT> r = g.source->Results();
        ASSERT_EQ(r.size(), 4u);
        EXPECT_EQ(r[2], S_OK);
        EXPECT_EQ(r[3], E_FAIL);
        std::vector<RecordedSample> got = g.sink->Samples();
        // The refused sample is recorded too, along with the answer it got. After it the source
        // sends neither more samples nor an end of stream.
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[3].answer, E_FAIL);
        EXPECT_FALSE(g.sink->EndOfStreamReceived());
    }
    {
        const SourceConfig sc = ManualSource();
        DirectGraph g;
        ASSERT_EQ(g.Build(stream, sc), S_OK);
        ASSERT_EQ(g.graph->Run(), S_OK);
        // Refuses samples 1 and 2. With the hook set below, the answers run: 0 accepted, 1 and 2
        // rejected, 3 accepted, 4 aborted.
        g.sink->RefuseSamples(1, 2, VFW_E_SAMPLE_REJECTED);
        EXPECT_EQ(g.source->DeliverNext(), S_OK);
        EXPECT_EQ(g.source->DeliverNext(), VFW_E_SAMPLE_REJECTED);
        EXPECT_EQ(g.source->DeliverNext(), VFW_E_SAMPLE_REJECTED);
        g.sink->SetReceiveHook([](const RecordedSample& r) { return r.index == 4 ? E_ABORT : S_OK; });
        EXPECT_EQ(g.source->DeliverNext(), S_OK);
        EXPECT_EQ(g.source->DeliverNext(), E_ABORT);
        // The hook has to go before DeliverRest, which is expected to succeed for all that
        // remains.
        g.sink->SetReceiveHook(nullptr);
        EXPECT_EQ(g.source->DeliverRest(), S_OK);
        // Refused samples count and are not sent again, so the total equals the plan.
        EXPECT_EQ(g.sink->SampleCount(), g.source->Plan().size());
        LONG code = 0;
        EXPECT_EQ(g.graph->WaitForCompletion(5000, &code), S_OK);
        EXPECT_EQ(code, EC_COMPLETE);
        // Once the stream is used up, a further request answers S_FALSE and is not an error.
        EXPECT_EQ(g.source->DeliverNext(), S_FALSE);
    }
}

// The answers a dynamic reconnection gets: IPinConnection as a capability, QueryAccept by the
// accept list or forced, ReceiveConnection from the connected pin while running (and the type in
// force for the next samples), from another pin, or forced to fail.
TEST(RecordingSink, DynamicTypeChangeAnswers) {
    VTEST_REQUIRE_FIXTURES();
    std::vector<uint8_t> stream = Fixture("cavlc_baseline");
    const SourceConfig sc = ManualSource();
    SinkConfig kc;
    // The list holds the source's own type, needed to connect at all, and RGB32 as the type to
    // change to. YUY2 is left out so that it can be refused.
    kc.accept = {VideoType(MEDIASUBTYPE_H264), VideoType(MEDIASUBTYPE_RGB32, FORMAT_VideoInfo)};
    DirectGraph g;
    ASSERT_EQ(g.Build(stream, sc, kc), S_OK);
    IPin* in = g.sink->InputPin();
    IPin* out = g.source->OutputPin();

    Ref<IPinConnection> pc;
    ASSERT_EQ(in->QueryInterface(IID_IPinConnection, reinterpret_cast<void**>(&pc)), S_OK);
    EXPECT_EQ(pc->IsEndPin(), S_OK);

    const CMediaType rgb = VideoTypeWithSize(MEDIASUBTYPE_RGB32, 320, 240);
    const CMediaType yuy2 = VideoTypeWithSize(MEDIASUBTYPE_YUY2, 320, 240);
    EXPECT_EQ(in->QueryAccept(&rgb), S_OK);
    EXPECT_EQ(pc->DynamicQueryAccept(&rgb), S_OK);
    EXPECT_EQ(in->QueryAccept(&yuy2), S_FALSE);
    // A forced answer wins over the accept list: RGB32 is on the list and is still refused until
    // the answer is cleared.
    g.sink->SetQueryAcceptAnswer(S_FALSE);
    EXPECT_EQ(in->QueryAccept(&rgb), S_FALSE);
    g.sink->ClearQueryAcceptAnswer();
    // The four questions above, the one through IPinConnection among them, must be counted.
    // Connecting may ask as well, hence at least.
    EXPECT_GE(g.sink->QueryAcceptCalls(), 4);

    ASSERT_EQ(g.graph->Run(), S_OK);
    EXPECT_EQ(g.source->DeliverNext(), S_OK);
    EXPECT_EQ(in->ReceiveConnection(out, &rgb), S_OK);
    // The first entry is the original connection and the second this change.
    ASSERT_EQ(g.sink->ConnectionTypes().size(), 2u);
    EXPECT_TRUE(g.sink->CurrentType() == rgb);
    EXPECT_EQ(in->ReceiveConnection(out, &yuy2), VFW_E_TYPE_NOT_ACCEPTED);
    g.sink->SetReceiveConnectionFailure(E_FAIL);
    EXPECT_EQ(in->ReceiveConnection(out, &rgb), E_FAIL);
    g.sink->SetReceiveConnectionFailure(S_OK);
    // Counts the three attempts on the connected pin, refused ones included, but not the graph's
    // first connection. The list of types does the opposite: it holds the first connection and
    // leaves out refused attempts.
    EXPECT_EQ(g.sink->ReceiveConnectionCalls(), 3);
    EXPECT_EQ(g.sink->ConnectionTypes().size(), 2u);

    // Another pin cannot take the connection over.
    SourceConfig other;
    Ref<PushSource> stranger;
    std::string why;
    ASSERT_EQ(PushSource::Create(stream, other, &stranger, &why), S_OK);
    EXPECT_EQ(in->ReceiveConnection(stranger->OutputPin(), &rgb), VFW_E_ALREADY_CONNECTED);

    EXPECT_EQ(g.source->DeliverNext(), S_OK);
    std::vector<RecordedSample> got = g.sink->Samples();
    ASSERT_EQ(got.size(), 2u);
    // Each record keeps the type in force when its sample arrived, so the first still shows the
    // source's type after the change to RGB32.
    EXPECT_TRUE(got[0].type == g.source->OfferedType());
    EXPECT_TRUE(got[1].type == rgb);

    // A sink that announces each new type on its next buffer, and a hook that sees the type.
    SinkConfig announcing = kc;
    announcing.attachOnReconnect = true;
    DirectGraph g3;
    ASSERT_EQ(g3.Build(stream, sc, announcing), S_OK);
    int hooked = 0;
    // Adds 1 only when the hook is given the RGB32 type, so the count of 1 checks both the call
    // and its argument.
    g3.sink->SetReconnectHook([&](const CMediaType& t) { hooked += t == rgb; });
    ASSERT_EQ(g3.graph->Run(), S_OK);
    EXPECT_EQ(g3.sink->InputPin()->ReceiveConnection(g3.source->OutputPin(), &rgb), S_OK);
    EXPECT_EQ(hooked, 1);
    EXPECT_EQ(g3.source->DeliverNext(), S_OK);
    EXPECT_EQ(g3.source->DeliverNext(), S_OK);
    got = g3.sink->Samples();
    ASSERT_EQ(got.size(), 2u);
    // The change came before any delivery, so the first buffer carries the new type. The second
    // has none attached, as the announcement is made once.
    EXPECT_TRUE(got[0].typeAttached && got[0].type == rgb);
    EXPECT_FALSE(got[1].typeAttached);

    // Without the capability.
    SinkConfig plain = kc;
    plain.pinConnection = false;
    DirectGraph g2;
    ASSERT_EQ(g2.Build(stream, sc, plain), S_OK);
    Ref<IPinConnection> none;
    EXPECT_EQ(g2.sink->InputPin()->QueryInterface(IID_IPinConnection, reinterpret_cast<void**>(&none)),
              E_NOINTERFACE);
    EXPECT_EQ(none.p, nullptr);
}

// A type attached to the next buffer of the sink's allocator: the upstream filter sees it on that
// buffer only, and the sink keeps it in force from the sample that carried it.
TEST(RecordingSink, AttachesATypeToTheNextBuffer) {
    VTEST_REQUIRE_FIXTURES();
    std::vector<uint8_t> stream = Fixture("cavlc_baseline");
    const SourceConfig sc = ManualSource();
    DirectGraph g;
    ASSERT_EQ(g.Build(stream, sc), S_OK);
    ASSERT_EQ(g.graph->Run(), S_OK);
    EXPECT_EQ(g.source->DeliverNext(), S_OK);
    // A negative height marks a top-down RGB picture, so this differs from the same type with
    // height 240.
    const CMediaType topDown = VideoTypeWithSize(MEDIASUBTYPE_RGB32, 320, -240);
    // Sample 0 has already gone, so the type travels on sample 1. Sample 2 carries no type of its
    // own but is recorded with the same one, since it stays in force.
    ASSERT_EQ(g.sink->AttachTypeToNextBuffer(topDown), S_OK);
    EXPECT_EQ(g.source->DeliverNext(), S_OK);
    EXPECT_EQ(g.source->DeliverNext(), S_OK);
    std::vector<RecordedSample> got = g.sink->Samples();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[0].typeAttached);
    EXPECT_TRUE(got[1].typeAttached);
    EXPECT_TRUE(got[1].type == topDown);
    EXPECT_FALSE(got[2].typeAttached);
    EXPECT_TRUE(got[2].type == topDown);

    SinkConfig kc;
    // Without an allocator of its own the sink has no buffer to mark, so the request fails.
    kc.useOwnAllocator = false;
    DirectGraph g2;
    ASSERT_EQ(g2.Build(stream, sc, kc), S_OK);
    EXPECT_EQ(g2.sink->AttachTypeToNextBuffer(topDown), E_FAIL);
}

// Quality messages reach the upstream output pin with the lateness given, on demand and from
// inside every Receive.
TEST(RecordingSink, SendsQualityMessagesUpstream) {
    VTEST_REQUIRE_FIXTURES();
    std::vector<uint8_t> stream = Fixture("cavlc_baseline");
    const SourceConfig sc = ManualSource();
    DirectGraph g;
    ASSERT_EQ(g.Build(stream, sc), S_OK);
    // Sent before the graph runs: a message on demand needs the connection but no streaming.
    EXPECT_EQ(g.sink->SendQuality(3000000, 77), S_OK);
    ASSERT_EQ(g.graph->Run(), S_OK);
    g.sink->SetQualityOnReceive(true, -5);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g.source->DeliverNext(), S_OK);
    g.sink->SetQualityOnReceive(false);
    EXPECT_EQ(g.source->DeliverNext(), S_OK);
    std::vector<Quality> q = g.source->QualityMessages();
    // One message on demand and four from Receive. The fifth delivery adds none, because the
    // setting was switched off before it.
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(q[0].Late, 3000000);
    EXPECT_EQ(q[0].TimeStamp, 77);
    EXPECT_EQ(q[0].Type, Famine);
    EXPECT_EQ(q[0].Proportion, 1000);
    std::vector<RecordedSample> got = g.sink->Samples();
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(q[i].Late, -5);
        // Message i belongs to sample i - 1, since message 0 was sent before any sample. Its time
        // stamp is the start of that sample, or 0 if the sample has no time.
        EXPECT_EQ(q[i].TimeStamp, SUCCEEDED(got[i - 1].timeResult) ? got[i - 1].start : 0);
    }
}

// End of stream while paused completes when the graph runs; the legacy renderer's class id is what
// a pin's owner reports through QueryPinInfo and GetClassID.
TEST(RecordingSink, CompletionAndClassIds) {
    VTEST_REQUIRE_FIXTURES();
    std::vector<uint8_t> stream = Fixture("cavlc_baseline");
    const SourceConfig sc = ManualSource();
    DirectGraph g;
    ASSERT_EQ(g.Build(stream, sc), S_OK);
    ASSERT_EQ(g.graph->Pause(), S_OK);
    // This returns while the graph is paused, so the sink accepts every sample without holding the
    // caller, as a renderer waiting in pause would.
    EXPECT_EQ(g.source->DeliverRest(), S_OK);
    EXPECT_TRUE(g.sink->EndOfStreamReceived());
    LONG code = 0;
    // E_ABORT is the timeout answer: the sink has its end of stream, but completion is not
    // reported until the graph runs.
    EXPECT_EQ(g.graph->WaitForCompletion(100, &code), E_ABORT);
    ASSERT_EQ(g.graph->Run(), S_OK);
    EXPECT_EQ(g.graph->WaitForCompletion(5000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);

    // QueryPinInfo hands out the filter with a reference added, so it must be released here. Any
    // failure leaves GUID_NULL, which the last check of this test rules out for the plain sink.
    auto ownerClsid = [](IPin* pin) {
        PIN_INFO info = {};
        CLSID id = GUID_NULL;
        if (SUCCEEDED(pin->QueryPinInfo(&info)) && info.pFilter) {
            info.pFilter->GetClassID(&id);
            info.pFilter->Release();
        }
        return id;
    };
    Ref<RecordingSink> legacy, plain;
    ASSERT_EQ(CreateLegacyRendererSink(SinkConfig(), &legacy), S_OK);
    ASSERT_EQ(RecordingSink::Create(SinkConfig(), &plain), S_OK);
    EXPECT_EQ(ownerClsid(legacy->InputPin()), CLSID_VideoRenderer);
    EXPECT_NE(ownerClsid(plain->InputPin()), CLSID_VideoRenderer);
    EXPECT_NE(ownerClsid(plain->InputPin()), GUID_NULL);
}
