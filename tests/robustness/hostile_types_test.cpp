// Media types and format blocks that are short, of the wrong kind or full of sizes that overflow,
// offered to both pins and attached to output buffers in the middle of a stream.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>

#include "MediaTypes.h"
#include "robust_helpers.h"

namespace {

using namespace vtrobust;

// An audio format block's type and the audio major type: foreign to a video filter.
const GUID kFormatAudio = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
const GUID kMajorAudio = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// A video type with a zero-filled block of cb bytes whose picture header (at offset 48 or 72)
// is filled as given (when the block holds it).
CMediaType VideoType(const GUID &subtype, const GUID &formatType, ULONG cb, LONG width, LONG height,
                     DWORD compression, WORD bitCount = 12)
{
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&subtype);
    mt.SetFormatType(&formatType);
    BYTE *p = mt.AllocFormatBuffer(cb);
    if (!p)
        return mt;
    memset(p, 0, cb);
    const size_t at = IsEqualGUID(formatType, FORMAT_VideoInfo) ? 48 : 72;
    if (cb >= at + sizeof(BITMAPINFOHEADER)) {
        BITMAPINFOHEADER h;
        memset(&h, 0, sizeof h);
        h.biSize = sizeof h;
        h.biWidth = width;
        h.biHeight = height;
        h.biPlanes = 1;
        h.biBitCount = bitCount;
        h.biCompression = compression;
        h.biSizeImage = GetBitmapSize(&h);
        memcpy(p + at, &h, sizeof h);
    }
    return mt;
}

void PutDword(CMediaType &mt, size_t at, DWORD v)
{
    if (mt.pbFormat && mt.cbFormat >= at + 4)
        memcpy(mt.pbFormat + at, &v, 4);
}

Vantrel *NewFilter()
{
    HRESULT hr = S_OK;
    Vantrel *f = static_cast<Vantrel *>(Vantrel::CreateInstance(nullptr, &hr));
    if (f)
        f->NonDelegatingAddRef();
    return f;
}

// Input types checked directly and through the input pin: every short, foreign or lying block
// is refused with E_INVALIDARG and the pin's QueryAccept says S_FALSE.
TEST(HostileTypes, InputBlocksThatAreShortForeignOrLie)
{
    const DWORD h264 = kFourCC_H264;
    const DWORD avc1 = kFourCC_avc1;
    struct Case {
        const char *name;
        std::function<CMediaType()> make;
        HRESULT expected;
    };
    const Case cases[] = {
        {"VIDEOINFOHEADER of 87 bytes",
         [&] { return VideoType(MEDIASUBTYPE_H264, FORMAT_VideoInfo, 87, 176, 144, h264); }, E_INVALIDARG},
        {"VIDEOINFOHEADER of 88 bytes",
         [&] { return VideoType(MEDIASUBTYPE_H264, FORMAT_VideoInfo, 88, 176, 144, h264); }, S_OK},
        {"VIDEOINFOHEADER2 of 111 bytes",
         [&] { return VideoType(MEDIASUBTYPE_H264, FORMAT_VideoInfo2, 111, 176, 144, h264); }, E_INVALIDARG},
        {"MPEG2VIDEOINFO of 131 bytes",
         [&] { return VideoType(MEDIASUBTYPE_AVC1, FORMAT_MPEG2Video, 131, 176, 144, avc1); }, E_INVALIDARG},
        {"MPEG2VIDEOINFO of 132 bytes",
         [&] { return VideoType(MEDIASUBTYPE_AVC1, FORMAT_MPEG2Video, 132, 176, 144, avc1); }, S_OK},
        {"no block", [&] {
             CMediaType mt = VideoType(MEDIASUBTYPE_H264, FORMAT_VideoInfo, 88, 176, 144, h264);
             mt.ResetFormatBuffer();
             return mt;
         }, E_INVALIDARG},
        {"a format type of no video block",
         [&] { return VideoType(MEDIASUBTYPE_H264, kFormatAudio, 200, 176, 144, h264); }, E_INVALIDARG},
        {"a null format type",
         [&] { return VideoType(MEDIASUBTYPE_H264, GUID_NULL, 200, 176, 144, h264); }, E_INVALIDARG},
        {"an audio major type", [&] {
             CMediaType mt = VideoType(MEDIASUBTYPE_H264, FORMAT_VideoInfo, 88, 176, 144, h264);
             mt.SetType(&kMajorAudio);
             return mt;
         }, E_INVALIDARG},
        {"an unknown subtype",
         [&] { return VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 88, 176, 144, h264); }, E_INVALIDARG},
        {"MPEG-2 video of FourCC MPG2", [&] {
             return VideoType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_VideoInfo, 88, 176, 144, KovFourCC('M', 'P', 'G', '2'));
         }, E_INVALIDARG},
        {"sequence header one byte past the block", [&] {
             CMediaType mt = VideoType(MEDIASUBTYPE_AVC1, FORMAT_MPEG2Video, 140, 176, 144, avc1);
             PutDword(mt, 116, 9);
             return mt;
         }, E_INVALIDARG},
        {"sequence header filling the block", [&] {
             CMediaType mt = VideoType(MEDIASUBTYPE_AVC1, FORMAT_MPEG2Video, 140, 176, 144, avc1);
             PutDword(mt, 116, 8);
             return mt;
         }, S_OK},
        {"sequence header of 0xFFFFFFFF bytes", [&] {
             CMediaType mt = VideoType(MEDIASUBTYPE_AVC1, FORMAT_MPEG2Video, 140, 176, 144, avc1);
             PutDword(mt, 116, 0xFFFFFFFFu);
             return mt;
         }, E_INVALIDARG},
        {"sequence header whose end wraps to the block's size", [&] {
             CMediaType mt = VideoType(MEDIASUBTYPE_AVC1, FORMAT_MPEG2Video, 140, 176, 144, avc1);
             PutDword(mt, 116, 0xFFFFFFFFu - 123);  // 132 + cb wraps to 8 in 32 bits
             return mt;
         }, E_INVALIDARG},
        {"sequence header of INT_MIN bytes", [&] {
             CMediaType mt = VideoType(MEDIASUBTYPE_AVC1, FORMAT_MPEG2Video, 140, 176, 144, avc1);
             PutDword(mt, 116, 0x80000000u);
             return mt;
         }, E_INVALIDARG},
    };
    Vantrel *filter = NewFilter();
    ASSERT_NE(nullptr, filter);
    EXPECT_EQ(E_INVALIDARG, filter->CheckInputType(nullptr));
    EXPECT_EQ(E_FAIL, filter->CheckOutputType(nullptr));
    EXPECT_EQ(E_FAIL, filter->CheckTransform(nullptr, nullptr));
    IPin *input = filter->GetPin(0);
    ASSERT_NE(nullptr, input);
    EXPECT_NE(S_OK, input->QueryAccept(nullptr));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CMediaType mt = c.make();
        EXPECT_EQ(c.expected, filter->CheckInputType(&mt));
        EXPECT_EQ(c.expected == S_OK ? S_OK : S_FALSE, input->QueryAccept(&mt));
        // The header reader itself never reads a short or foreign block.
        if (c.expected != S_OK && !std::strstr(c.name, "sequence") &&
            (std::strstr(c.name, "bytes") || std::strstr(c.name, "block") || std::strstr(c.name, "format type"))) {
            EXPECT_EQ(nullptr, Vantrel::ReadVideoHeader(&mt, filter, nullptr));
        }
    }
    filter->NonDelegatingRelease();
}

// Connects a graph whose source offers the stream with an input header of this size (the
// half-size switch set before the output connects), then streams it when the output connected.
void ConnectWithInputSize(const std::vector<uint8_t> &bytes, const LONG size[2], bool halfSize, int *streamed)
{
    SCOPED_TRACE(std::to_string(size[0]) + " x " + std::to_string(size[1]) + (halfSize ? ", half size" : ""));
    PushSource *source = MakeSource(bytes, ManualSource(Chunking::NalUnits, 176, 144));
    ASSERT_NE(nullptr, source);
    CMediaType offered = source->OfferedType();
    ASSERT_TRUE(IsEqualGUID(offered.formattype, FORMAT_VideoInfo));
    BITMAPINFOHEADER *h = &reinterpret_cast<VIDEOINFOHEADER *>(offered.pbFormat)->bmiHeader;
    h->biWidth = size[0];
    h->biHeight = size[1];
    h->biSizeImage = GetBitmapSize(h);

    // The sink accepts every video type: the filter's own checks decide.
    SinkConfig sink;
    {
        Graph g(source, sink, &offered);
        if (halfSize && g.filter) {
            // Set before the output connects: taken by the offered types.
            LONG one = 1;
            EXPECT_EQ(S_OK, g.filter->AccessProperty(KOV_PROPERTY_HALF_SIZE, TRUE, &one, 0, 0, 0));
        }
        ASSERT_EQ(S_OK, g.inputResult) << "input types are taken whatever their size";
        // Every offered output type: its header as the filter's own reader sees it.
        IEnumMediaTypes *types = nullptr;
        ASSERT_EQ(S_OK, g.filter->GetPin(1)->EnumMediaTypes(&types));
        AM_MEDIA_TYPE *mt = nullptr;
        ULONG got = 0;
        int count = 0;
        while (types->Next(1, &mt, &got) == S_OK && got == 1) {
            ++count;
            const BITMAPINFOHEADER *oh = Vantrel::ReadVideoHeader(mt, nullptr, nullptr);
            EXPECT_NE(nullptr, oh);
            if (oh) {
                EXPECT_GE(oh->biHeight, 0);
                EXPECT_EQ(GetBitmapSize(oh), oh->biSizeImage);
            }
            DeleteMediaType(mt);
        }
        types->Release();
        EXPECT_EQ(10, count);

        // Re-connect the output now that the switch is set.
        if (SUCCEEDED(g.outputResult)) {
            g.graph->Disconnect(g.filter->GetPin(1));
            g.graph->Disconnect(g.sink->InputPin());
        }
        g.outputResult = g.graph->ConnectFilters(g.base, g.sink);
        // The buffers are sized by the input picture, halved or not.
        int64_t cb = static_cast<int64_t>(size[0]) * std::llabs(static_cast<int64_t>(size[1]));
        if (__builtin_mul_overflow(cb, int64_t{4}, &cb) || cb <= 0 || cb > INT_MAX) {
            EXPECT_TRUE(FAILED(g.outputResult)) << "no buffer can hold these pictures";
            return;
        }
        if (FAILED(g.outputResult))
            return;  // a buffer of this size could not be had: a clear refusal
        ASSERT_EQ(S_OK, g.graph->Run());
        g.source->DeliverRest(true);
        EXPECT_TRUE(g.sink->WaitForEndOfStream(20000));
        EXPECT_EQ(S_OK, g.graph->Stop());
        const std::vector<RecordedSample> samples = g.sink->Samples();
        ExpectWellFormed(samples);
        EXPECT_FALSE(samples.empty()) << "the pictures reconnect the output to their size";
        ++*streamed;
    }
}

// Input picture sizes of every extreme: the output pin's types stay consistent, a connection
// that no buffer can serve is refused, and one that is made streams the real pictures.
TEST(HostileTypes, InputPictureSizesThatOverflow)
{
    VTEST_REQUIRE_FIXTURES();
    const LONG sizes[][2] = {
        {0, 0},         {-176, 144},    {176, -144},        {INT_MIN, 144}, {176, INT_MIN},
        {1 << 16, 1 << 16}, {46341, 46341}, {177, 145},     {1, 1},         {176, 1088},
        {176, -1088},   {INT_MAX, 1},   {1, INT_MAX},       {INT_MIN, 1},
    };
    const std::vector<uint8_t> bytes = StreamBytes("cavlc_baseline");
    int streamed = 0;
    for (bool halfSize : {false, true})
        for (const auto &size : sizes)
            ConnectWithInputSize(bytes, size, halfSize, &streamed);
    EXPECT_EQ(10, streamed) << "every size whose buffers fit 32 bits streams";
}

// Sizes whose buffer size (height x width x 4) does not even fit 64 bits: refused, without
// arithmetic that overflows on the way.
TEST(HostileTypes, InputPictureSizesWhoseBufferSizeOverflows64Bits)
{
    VTEST_REQUIRE_FIXTURES();
    const LONG sizes[][2] = {{INT_MAX, INT_MAX}, {INT_MIN, INT_MIN}, {INT_MIN, INT_MAX}};
    const std::vector<uint8_t> bytes = StreamBytes("cavlc_baseline");
    int streamed = 0;
    for (const auto &size : sizes)
        ConnectWithInputSize(bytes, size, false, &streamed);
    EXPECT_EQ(0, streamed);
}

// Output types offered by the downstream pin that are short, foreign or of absurd sizes: the
// check follows the compression alone; a connection made with a type of an absurd size never
// delivers a picture that its buffer cannot hold.
TEST(HostileTypes, OutputTypesOfferedDownstream)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = StreamBytes("cavlc_baseline");
    const DWORD yv12 = kFourCC_YV12;
    struct Case {
        const char *name;
        CMediaType type;
        HRESULT check;  // CheckTransform against the connected input
    };
    const Case cases[] = {
        {"YV12 176x144", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 88, 176, 144, yv12), S_OK},
        {"VIDEOINFOHEADER of 87 bytes", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 87, 176, 144, yv12), E_FAIL},
        {"VIDEOINFOHEADER2 of 111 bytes", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo2, 111, 176, 144, yv12), E_FAIL},
        {"foreign format type", VideoType(MEDIASUBTYPE_YV12, kFormatAudio, 200, 176, 144, yv12), E_FAIL},
        {"I420", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 88, 176, 144, KovFourCC('I', '4', '2', '0')), E_FAIL},
        {"BI_BITFIELDS", VideoType(MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, 88, 176, 144, 3, 32), E_FAIL},
        {"YV12 INT_MAX wide", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 88, INT_MAX, 144, yv12), S_OK},
        {"YV12 INT_MIN high", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 88, 176, INT_MIN, yv12), S_OK},
        {"YV12 of no size", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 88, 0, 0, yv12), S_OK},
        {"YV12 negative width", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo2, 112, -176, 144, yv12), S_OK},
        {"YV12 odd size", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 88, 177, 145, yv12), S_OK},
        {"RGB32 INT_MAX wide", VideoType(MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, 88, INT_MAX, 144, BI_RGB, 32), S_OK},
        {"RGB of 255 bits", VideoType(MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, 88, 176, 144, BI_RGB, 255), S_OK},
        {"RGB of 0 bits", VideoType(MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, 88, 176, 144, BI_RGB, 0), S_OK},
        {"RGB24 top-down, huge",
         VideoType(MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, 88, 100000, -100000, BI_RGB, 24), S_OK},
        {"YUY2 in an MPEG2VIDEOINFO",
         VideoType(MEDIASUBTYPE_YUY2, FORMAT_MPEG2Video, 132, 176, 144, kFourCC_YUY2, 16), S_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SinkConfig sink;
        sink.offer.push_back(c.type);
        sink.accept.push_back(AcceptedType{c.type.majortype, c.type.subtype, c.type.formattype});
        Graph g(MakeSource(bytes, ManualSource(Chunking::NalUnits, 176, 144)), sink);
        ASSERT_EQ(S_OK, g.inputResult);
        EXPECT_EQ(c.check, g.filter->CheckTransform(&g.source->OfferedType(), &c.type));
        EXPECT_EQ(c.check == S_OK ? S_OK : S_FALSE, g.filter->GetPin(1)->QueryAccept(&c.type));
        if (FAILED(g.outputResult))
            continue;
        ASSERT_EQ(S_OK, g.graph->Run());
        g.source->DeliverRest(true);
        EXPECT_TRUE(g.sink->WaitForEndOfStream(20000));
        EXPECT_EQ(S_OK, g.graph->Stop());
        ExpectWellFormed(g.sink->Samples());
    }
}

// Types attached by the downstream allocator to an output buffer in the middle of the stream:
// absurd ones never make the filter write past the buffer or deliver a picture its header
// misdescribes; a sane type attached afterwards brings the pictures back.
TEST(HostileTypes, TypesAttachedToOutputBuffers)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = StreamBytes("cavlc_baseline");
    const DWORD yv12 = kFourCC_YV12;
    struct Case {
        const char *name;
        CMediaType type;
    };
    CMediaType shortBlock = VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 10, 176, 144, yv12);
    const Case cases[] = {
        {"YV12 INT_MAX wide", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 88, INT_MAX, 144, yv12)},
        {"YV12 INT_MIN high", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 88, 176, INT_MIN, yv12)},
        {"YV12 INT_MIN both", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 88, INT_MIN, INT_MIN, yv12)},
        {"YV12 negative width", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 88, -176, 144, yv12)},
        {"YV12 of no width", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 88, 0, 144, yv12)},
        {"YV12 of no height", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 88, 176, 0, yv12)},
        {"YV12 odd size", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 88, 177, 145, yv12)},
        {"YV12 odd height", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 88, 176, 143, yv12)},
        {"YV12 top-down", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 88, 176, -144, yv12)},
        {"YV12 wider pitch", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo2, 112, 192, 144, yv12)},
        {"YV12 larger than the buffer", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 88, 4096, 4096, yv12)},
        {"YV12 smaller than the picture", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 88, 64, 32, yv12)},
        {"YUY2 of the picture", VideoType(MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, 88, 176, 144, kFourCC_YUY2, 16)},
        {"YUY2 odd width", VideoType(MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, 88, 175, 144, kFourCC_YUY2, 16)},
        {"RGB32 INT_MAX wide", VideoType(MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, 88, INT_MAX, 144, BI_RGB, 32)},
        {"RGB32 top-down INT_MIN", VideoType(MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, 88, 176, INT_MIN, BI_RGB, 32)},
        {"RGB24 odd size", VideoType(MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, 88, 175, 143, BI_RGB, 24)},
        {"RGB24 top-down", VideoType(MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, 88, 176, -144, BI_RGB, 24)},
        {"RGB of 255 bits", VideoType(MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, 88, 176, 144, BI_RGB, 255)},
        {"RGB of 0 bits", VideoType(MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, 88, 176, 144, BI_RGB, 0)},
        {"RGB of 1 bit", VideoType(MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, 88, 176, 144, BI_RGB, 1)},
        {"I420", VideoType(MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 88, 176, 144, KovFourCC('I', '4', '2', '0'))},
        {"short block", shortBlock},
        {"foreign format type", VideoType(MEDIASUBTYPE_YV12, kFormatAudio, 200, 176, 144, yv12)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Graph g(MakeSource(bytes, ManualSource(Chunking::NalUnits, 176, 144)), SinkTaking());
        ASSERT_TRUE(g.Connected());
        const CMediaType sane = g.sink->CurrentType();
        ASSERT_EQ(S_OK, g.graph->Run());
        while (g.sink->SampleCount() < 3 && g.source->DeliverNext() == S_OK) {
        }
        ASSERT_EQ(S_OK, g.sink->AttachTypeToNextBuffer(c.type));
        for (int i = 0; i < 12; ++i)
            g.source->DeliverNext();
        const size_t before = g.sink->SampleCount();
        ASSERT_EQ(S_OK, g.sink->AttachTypeToNextBuffer(sane));
        g.source->DeliverRest(true);
        EXPECT_TRUE(g.sink->WaitForEndOfStream(20000));
        EXPECT_EQ(S_OK, g.graph->Stop());
        const std::vector<RecordedSample> samples = g.sink->Samples();
        ExpectWellFormed(samples);
        EXPECT_GT(samples.size(), before) << "pictures come back with a sane attached type";
    }
}

// The input pin's dwFlags (the size of the length prefix) of every value: sizes the decoder
// cannot read are refused when the input connects, and nothing crashes.
TEST(HostileTypes, LengthPrefixSizesOfEveryValue)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = StreamBytes("cavlc_baseline");
    for (DWORD flags : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 255u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("dwFlags " + std::to_string(flags));
        SourceConfig config;
        config.autoStream = false;
        config.form = InputForm::LengthPrefixed;
        config.nalLengthSize = 4;
        PushSource *source = MakeSource(bytes, config);
        ASSERT_NE(nullptr, source);
        CMediaType type = source->OfferedType();
        PutDword(type, 128, flags);
        Graph g(source, SinkTaking(), &type);
        const bool defined = flags == 0 || flags == 1 || flags == 2 || flags == 4;
        EXPECT_EQ(defined, SUCCEEDED(g.inputResult));
        if (!g.Connected())
            continue;
        const HRESULT run = g.graph->Run();
        if (flags == 0 || flags == 4) {
            EXPECT_EQ(S_OK, run);
        }
        if (SUCCEEDED(run)) {
            g.source->DeliverRest(true);
            EXPECT_TRUE(g.sink->WaitForEndOfStream(20000));
        }
        EXPECT_EQ(S_OK, g.graph->Stop());
        ExpectWellFormed(g.sink->Samples());
        if (flags == 0 || flags == 4) {
            EXPECT_GT(g.sink->SampleCount(), 20u);
        }
    }
}

}  // namespace

namespace {

// A stream that changes size while the downstream filter refuses the new type, fails to take
// it, or names odd buffer requirements: the old buffers and header stay or new ones are made,
// and every delivered picture fits its buffer, in every layout and at half size.
TEST(HostileTypes, SizeChangesThatDownstreamRefusesOrBends)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> one = StreamBytes("size_change");
    std::vector<uint8_t> bytes = one;
    bytes.insert(bytes.end(), one.begin(), one.end());  // 176x144, 320x240, 176x144, 320x240
    const GUID *layouts[] = {&MEDIASUBTYPE_YV12, &MEDIASUBTYPE_YUY2, &MEDIASUBTYPE_RGB32, &MEDIASUBTYPE_RGB24};
    struct Downstream {
        const char *name;
        HRESULT queryAccept;         // S_OK: the accept list decides
        HRESULT receiveConnection;   // S_OK: taken
        bool hasRequirements;
        ALLOCATOR_PROPERTIES requirements;
        bool attachOdd;              // attaches an odd-sized type of its layout at each change
    };
    const Downstream cases[] = {
        {"refuses every change", S_FALSE, S_OK, false, {0, 0, 0, 0}, false},
        {"accepts but fails to take it", S_OK, E_FAIL, false, {0, 0, 0, 0}, false},
        {"asks for no buffers of no size", S_OK, S_OK, true, {0, 0, 0, 0}, false},
        {"asks for a huge prefix", S_OK, S_OK, true, {2, 1 << 20, 1, 1 << 30}, false},
        {"asks for an odd alignment", S_OK, S_OK, true, {3, 100, 3, 7}, false},
        {"asks for negative sizes", S_OK, S_OK, true, {-1, -1, -1, -1}, false},
        {"attaches odd-sized types", S_OK, S_OK, false, {0, 0, 0, 0}, true},
    };
    int streamed = 0;
    for (const GUID *layout : layouts) {
        for (LONG half : {0, 1}) {
            for (const Downstream &d : cases) {
                SCOPED_TRACE(std::string(d.name) + ", layout " + std::to_string(layout->Data1) +
                             (half ? ", half size" : ""));
                SinkConfig sink = SinkTaking(*layout);
                sink.hasRequirements = d.hasRequirements;
                sink.requirements = d.requirements;
                sink.attachOnReconnect = d.attachOdd;
                Graph g(MakeSource(bytes, ManualSource(Chunking::NalUnits, 0, 0)), sink);
                if (!g.Connected())
                    continue;  // requirements refused at the connection: a clear result
                ++streamed;
                if (d.queryAccept != S_OK)
                    g.sink->SetQueryAcceptAnswer(d.queryAccept);
                if (d.receiveConnection != S_OK)
                    g.sink->SetReceiveConnectionFailure(d.receiveConnection);
                RecordingSink *s = g.sink;
                if (d.attachOdd) {
                    g.sink->SetReconnectHook([s](const CMediaType &type) {
                        CMediaType odd(type);
                        if (BITMAPINFOHEADER *h = const_cast<BITMAPINFOHEADER *>(HeaderOf(odd))) {
                            h->biWidth -= 3;
                            h->biHeight = -(h->biHeight - 5);
                        }
                        s->AttachTypeToNextBuffer(odd);
                    });
                }
                EXPECT_EQ(S_OK, g.filter->AccessProperty(KOV_PROPERTY_HALF_SIZE, TRUE, &half, 0, 0, 0));
                ASSERT_EQ(S_OK, g.graph->Run());
                g.source->DeliverRest(true);
                // A refused change may abort the stream; either way the graph stops cleanly.
                g.sink->WaitForEndOfStream(5000);
                EXPECT_EQ(S_OK, g.graph->Stop());
                ExpectWellFormed(g.sink->Samples());
            }
        }
    }
    EXPECT_GE(streamed, 32);  // the allocator refuses a huge prefix, an odd alignment and negative sizes
}

}  // namespace
