// Output reconnection: a size change mid-stream followed by an accepting renderer, the refusals
// (QueryAccept, ReceiveConnection, no IPinConnection), the legacy renderer's abort, half-size
// switched on while streaming, the picture aspect ratio of VIDEOINFOHEADER2 types, and a type
// that the renderer attaches to a buffer.
#include <gtest/gtest.h>

#include "streaming_helpers.h"

namespace {

using namespace vtstream;
using A = VantrelTestAccess;

std::vector<VtGraphEvent> EventsOf(const std::vector<VtGraphEvent> &events, LONG code)
{
    std::vector<VtGraphEvent> out;
    for (const VtGraphEvent &e : events)
        if (e.code == code)
            out.push_back(e);
    return out;
}

std::vector<uint8_t> StreamBytes(const char *name)
{
    return vtest::ReadFile(vtest::GeneratedStream(name).path);
}

// The top-left w x h of a picture.
Picture Crop(const Picture &p, int w, int h)
{
    Picture c;
    c.Allocate(w, h);
    for (int r = 0; r < h; ++r)
        std::memcpy(c.y.data() + r * w, p.y.data() + r * p.width, w);
    for (int r = 0; r < h / 2; ++r) {
        std::memcpy(c.u.data() + r * (w / 2), p.u.data() + r * (p.width / 2), w / 2);
        std::memcpy(c.v.data() + r * (w / 2), p.v.data() + r * (p.width / 2), w / 2);
    }
    return c;
}

CMediaType OutputConnectionType(Vantrel *filter)
{
    CMediaType mt;
    AM_MEDIA_TYPE am;
    std::memset(&am, 0, sizeof(am));
    if (SUCCEEDED(filter->GetPin(1)->ConnectionMediaType(&am))) {
        mt = am;
        FreeMediaType(am);
    }
    return mt;
}

TEST(Reconnect, SizeChangeWithAnAcceptingRenderer)
{
    VTEST_REQUIRE_FIXTURES();
    Chain chain(StreamBytes("size_change"), ManualSource(), SinkFor(Layout::YV12));
    ASSERT_TRUE(chain.ok()) << chain.error;
    ASSERT_EQ(S_OK, chain.Run());
    chain.DeliverAll();

    // The connection type, the first picture's change (its aspect ratio is not 4:3), the size.
    const std::vector<CMediaType> types = chain.sink->ConnectionTypes();
    ASSERT_EQ(3u, types.size());
    const CMediaType &last = types.back();
    ASSERT_TRUE(IsEqualGUID(last.formattype, FORMAT_VideoInfo));
    const VIDEOINFOHEADER *vih = reinterpret_cast<const VIDEOINFOHEADER *>(last.pbFormat);
    EXPECT_EQ(0, vih->rcSource.left);
    EXPECT_EQ(0, vih->rcSource.top);
    EXPECT_EQ(320, vih->rcSource.right);
    EXPECT_EQ(240, vih->rcSource.bottom);
    EXPECT_EQ(320, vih->rcTarget.right);
    EXPECT_EQ(240, vih->rcTarget.bottom);
    EXPECT_EQ(320, vih->bmiHeader.biWidth);
    EXPECT_EQ(240, vih->bmiHeader.biHeight);
    EXPECT_EQ(320u * 240 * 12 / 8, vih->bmiHeader.biSizeImage);
    EXPECT_EQ(320u * 240 * 12 / 8, last.lSampleSize);

    // Two buffers of w x h x 4 bytes, announced to the renderer.
    const ALLOCATOR_PROPERTIES props = chain.sink->LastAllocatorProperties();
    EXPECT_EQ(2, props.cBuffers);
    EXPECT_EQ(320 * 240 * 4, props.cbBuffer);
    EXPECT_GE(chain.sink->NotifyAllocatorCalls(), 3);

    const std::vector<VtGraphEvent> sized = EventsOf(chain.Events(), EC_VIDEO_SIZE_CHANGED);
    ASSERT_EQ(2u, sized.size());
    EXPECT_EQ(MAKELONG(176, 144), sized[0].param1);
    EXPECT_EQ(0x00F00140, sized[1].param1);
    EXPECT_EQ(0, sized[1].param2);

    // The output header in force follows the picture; a buffer without an attached type does
    // not make a YV12 picture wider than it is.
    EXPECT_EQ(320, A::OutputHeader(chain.filter).biWidth);
    EXPECT_EQ(240, A::OutputHeader(chain.filter).biHeight);
    const std::vector<RecordedSample> samples = chain.Samples();
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(320, HeaderOfType(samples.back().type)->biWidth);
}

// The renderer keeps the old type: the pictures of the new size are delivered in the part that
// both sizes share, nothing is written past the old buffers, and no size event is raised.
TEST(Reconnect, RefusedChangesKeepTheOldOutput)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = StreamBytes("size_change");
    const std::vector<Picture> pictures = DecodeYV12(bytes, ManualSource());
    ASSERT_GT(pictures.size(), 40u);

    enum class Refusal { QueryAccept, ReceiveConnection, NoPinConnection };
    for (Refusal refusal : {Refusal::QueryAccept, Refusal::ReceiveConnection, Refusal::NoPinConnection}) {
        SCOPED_TRACE(static_cast<int>(refusal));
        SinkConfig config = SinkFor(Layout::YV12);
        config.pinConnection = refusal != Refusal::NoPinConnection;
        Chain chain(bytes, ManualSource(), config);
        ASSERT_TRUE(chain.ok()) << chain.error;
        if (refusal == Refusal::QueryAccept)
            chain.sink->SetQueryAcceptAnswer(S_FALSE);
        if (refusal == Refusal::ReceiveConnection)
            chain.sink->SetReceiveConnectionFailure(E_FAIL);
        ASSERT_EQ(S_OK, chain.Run());
        chain.DeliverAll();

        EXPECT_EQ(1u, chain.sink->ConnectionTypes().size());
        if (refusal != Refusal::ReceiveConnection) {
            EXPECT_EQ(0, chain.sink->ReceiveConnectionCalls());
        }
        EXPECT_TRUE(EventsOf(chain.Events(), EC_VIDEO_SIZE_CHANGED).empty());
        EXPECT_EQ(176, A::OutputHeader(chain.filter).biWidth);
        EXPECT_EQ(144, A::OutputHeader(chain.filter).biHeight);
        // The pin reports the edited type as its own.
        const CMediaType pinType = OutputConnectionType(chain.filter);
        const BITMAPINFOHEADER *pinHeader = HeaderOfType(pinType);
        ASSERT_NE(nullptr, pinHeader);
        EXPECT_EQ(320, pinHeader->biWidth);

        const std::vector<RecordedSample> samples = chain.Samples();
        ASSERT_EQ(pictures.size(), samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            const Picture out = PictureFromYV12(samples[i]);
            ASSERT_EQ(176, out.width);
            ASSERT_EQ(Crop(pictures[i], 176, 144).Md5(), out.Md5()) << "picture " << i;
        }
    }
}

// A size whose buffers cannot be had (w x h x 4 bytes beyond 32 bits): the renderer takes the
// type, but the old buffers are committed again and the output header stays the one they hold,
// so that the pictures go on as before.
TEST(Reconnect, BuffersThatCannotBeHadKeepTheOldOnes)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = StreamBytes("cavlc_baseline");
    const std::vector<Picture> pictures = DecodeYV12(bytes, ManualSource());
    Chain chain(bytes, ManualSource(), SinkFor(Layout::YV12));
    ASSERT_TRUE(chain.ok()) << chain.error;
    ASSERT_EQ(S_OK, chain.Run());
    while (chain.sink->SampleCount() < 3 && chain.source->DeliverNext() != S_FALSE) {
    }
    chain.Events();
    const int notified = chain.sink->NotifyAllocatorCalls();

    EXPECT_EQ(S_OK, A::Reconnect(chain.filter, 40000, 40000));
    EXPECT_EQ(176, A::OutputHeader(chain.filter).biWidth);
    EXPECT_EQ(144, A::OutputHeader(chain.filter).biHeight);
    EXPECT_EQ(notified, chain.sink->NotifyAllocatorCalls());
    EXPECT_EQ(176 * 144 * 4, chain.sink->LastAllocatorProperties().cbBuffer);
    const std::vector<VtGraphEvent> sized = EventsOf(chain.Events(), EC_VIDEO_SIZE_CHANGED);
    ASSERT_EQ(1u, sized.size());
    EXPECT_EQ(MAKELONG(40000, 40000), sized[0].param1);

    chain.DeliverAll();
    const std::vector<RecordedSample> samples = chain.Samples();
    ASSERT_EQ(pictures.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(Convert(pictures[i], Layout::YV12, false), PayloadOf(samples[i], Layout::YV12, 176, 144)) << i;
}

TEST(Reconnect, TheLegacyRendererAbortsTheGraph)
{
    VTEST_REQUIRE_FIXTURES();
    Chain chain(StreamBytes("cavlc_baseline"), ManualSource(), SinkFor(Layout::YV12), true);
    ASSERT_TRUE(chain.ok()) << chain.error;
    ASSERT_EQ(S_OK, chain.Run());
    // Up to the first picture.
    while (chain.sink->SampleCount() == 0 && chain.source->DeliverNext() != S_FALSE) {
    }
    const std::vector<VtGraphEvent> events = chain.Events();
    const std::vector<VtGraphEvent> aborts = EventsOf(events, EC_ERRORABORT);
    ASSERT_EQ(1u, aborts.size());
    EXPECT_EQ(0, aborts[0].param1);
    EXPECT_EQ(0, aborts[0].param2);
    EXPECT_TRUE(EventsOf(events, EC_VIDEO_SIZE_CHANGED).empty());
    EXPECT_EQ(0, chain.sink->QueryAcceptCalls());
    EXPECT_EQ(1u, chain.sink->ConnectionTypes().size());
}

TEST(Reconnect, HalfSizeSwitchedOnWhileStreaming)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = StreamBytes("cabac_main_b");
    const std::vector<Picture> pictures = DecodeYV12(bytes, ManualSource());
    for (Layout layout : {Layout::YV12, Layout::YUY2, Layout::RGB24}) {
        SCOPED_TRACE(LayoutName(layout));
        Chain chain(bytes, ManualSource(), SinkFor(layout));
        ASSERT_TRUE(chain.ok()) << chain.error;
        ASSERT_EQ(S_OK, chain.Run());
        while (chain.sink->SampleCount() < 10 && chain.source->DeliverNext() != S_FALSE) {
        }
        LONG on = 1;
        ASSERT_EQ(S_OK, chain.filter->AccessProperty(KOV_PROPERTY_HALF_SIZE, TRUE, &on, 0, 0, 0));
        chain.DeliverAll();

        const std::vector<VtGraphEvent> sized = EventsOf(chain.Events(), EC_VIDEO_SIZE_CHANGED);
        ASSERT_EQ(2u, sized.size());
        EXPECT_EQ(MAKELONG(88, 72), sized[1].param1);
        EXPECT_EQ(88 * 72 * 4, chain.sink->LastAllocatorProperties().cbBuffer);
        const std::vector<RecordedSample> samples = chain.Samples();
        ASSERT_EQ(pictures.size(), samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            const bool half = i >= 10;
            const int w = half ? 88 : 176, h = half ? 72 : 144;
            ASSERT_EQ(w, HeaderOfType(samples[i].type)->biWidth) << i;
            const std::vector<uint8_t> expected =
                half ? ConvertHalf(pictures[i], layout) : Convert(pictures[i], layout, false);
            ASSERT_EQ(expected, PayloadOf(samples[i], layout, w, h)) << "picture " << i;
        }
    }
}

// VIDEOINFOHEADER2 types carry the display aspect ratio of the decoded picture; a stream without
// a sample aspect ratio counts as square pixels. A sample aspect ratio of 4:3 at the input size is
// no change: the connection type (4:3, as negotiated) stays.
TEST(Reconnect, PictureAspectRatioOfVideoInfo2Types)
{
    VTEST_REQUIRE_FIXTURES();
    struct Case {
        const char *stream;
        DWORD x, y;
        bool reconnected;
    } cases[] = {
        {"sar_1_1", 11, 9, true},         // 176 x 144
        {"cavlc_baseline", 11, 9, true},  // no sample aspect ratio
        {"sar_4_3", 4, 3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stream);
        Chain chain(StreamBytes(c.stream), ManualSource(), SinkFor(Layout::YV12, FORMAT_VideoInfo2));
        ASSERT_TRUE(chain.ok()) << chain.error;
        ASSERT_EQ(S_OK, chain.Run());
        chain.DeliverAll();
        EXPECT_EQ(c.reconnected ? 2u : 1u, chain.sink->ConnectionTypes().size());
        EXPECT_EQ(c.reconnected ? 1u : 0u, EventsOf(chain.Events(), EC_VIDEO_SIZE_CHANGED).size());
        const CMediaType type = chain.sink->CurrentType();
        ASSERT_TRUE(IsEqualGUID(type.formattype, FORMAT_VideoInfo2));
        const VIDEOINFOHEADER2 *v2 = reinterpret_cast<const VIDEOINFOHEADER2 *>(type.pbFormat);
        EXPECT_EQ(c.x, v2->dwPictAspectRatioX);
        EXPECT_EQ(c.y, v2->dwPictAspectRatioY);
        EXPECT_EQ(176, v2->rcTarget.right);
        if (c.reconnected) {
            // Rewritten for the new size: one plane, no row padding, no control flags.
            EXPECT_EQ(1, v2->bmiHeader.biPlanes);
            EXPECT_EQ(176u * 144 * 12 / 8, v2->bmiHeader.biSizeImage);
            EXPECT_EQ(0u, v2->dwControlFlags);
        }
    }
}

// A top-down RGB32 connection: the reconnection at the first picture proposes the new type
// bottom-up (a positive height), and the pictures follow that header.
TEST(Reconnect, ATopDownConnectionIsProposedBottomUp)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = StreamBytes("cavlc_baseline");
    const std::vector<Picture> pictures = DecodeYV12(bytes, ManualSource());
    SinkConfig config = SinkFor(Layout::RGB32);
    CMediaType topDown;
    topDown.SetType(&MEDIATYPE_Video);
    topDown.SetSubtype(&MEDIASUBTYPE_RGB32);
    topDown.SetFormatType(&FORMAT_VideoInfo);
    VIDEOINFOHEADER *vih = reinterpret_cast<VIDEOINFOHEADER *>(topDown.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    ASSERT_NE(nullptr, vih);
    std::memset(vih, 0, sizeof(*vih));
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = 176;
    vih->bmiHeader.biHeight = -144;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = 32;
    vih->bmiHeader.biCompression = BI_RGB;
    vih->bmiHeader.biSizeImage = GetBitmapSize(&vih->bmiHeader);
    SetRect(&vih->rcSource, 0, 0, 176, 144);
    vih->rcTarget = vih->rcSource;
    topDown.SetSampleSize(vih->bmiHeader.biSizeImage);
    config.offer.push_back(topDown);

    Chain chain(bytes, ManualSource(), config);
    ASSERT_TRUE(chain.ok()) << chain.error;
    ASSERT_EQ(-144, A::OutputHeader(chain.filter).biHeight);
    ASSERT_EQ(S_OK, chain.Run());
    chain.DeliverAll();

    const std::vector<CMediaType> types = chain.sink->ConnectionTypes();
    ASSERT_EQ(2u, types.size());
    EXPECT_EQ(-144, HeaderOfType(types[0])->biHeight);
    EXPECT_EQ(144, HeaderOfType(types[1])->biHeight);
    EXPECT_EQ(176u * 144 * 4, HeaderOfType(types[1])->biSizeImage);
    EXPECT_EQ(144, A::OutputHeader(chain.filter).biHeight);
    const std::vector<RecordedSample> samples = chain.Samples();
    ASSERT_EQ(pictures.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(Convert(pictures[i], Layout::RGB32, false), PayloadOf(samples[i], Layout::RGB32, 176, 144)) << i;
}

// A top-down type attached to a buffer becomes the output header from that picture on; the
// pin's own type stays bottom-up.
TEST(Reconnect, AnAttachedTopDownTypeTurnsTheRows)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = StreamBytes("cabac_main_b");
    const std::vector<Picture> pictures = DecodeYV12(bytes, ManualSource());
    Chain chain(bytes, ManualSource(), SinkFor(Layout::RGB32, FORMAT_VideoInfo2));
    ASSERT_TRUE(chain.ok()) << chain.error;
    ASSERT_EQ(S_OK, chain.Run());
    while (chain.sink->SampleCount() < 5 && chain.source->DeliverNext() != S_FALSE) {
    }
    CMediaType topDown = chain.sink->CurrentType();
    VIDEOINFOHEADER2 *v2 = reinterpret_cast<VIDEOINFOHEADER2 *>(topDown.pbFormat);
    v2->bmiHeader.biHeight = -144;
    v2->dwPictAspectRatioX = 16;
    v2->dwPictAspectRatioY = 9;
    ASSERT_EQ(S_OK, chain.sink->AttachTypeToNextBuffer(topDown));
    chain.DeliverAll();

    EXPECT_EQ(-144, A::OutputHeader(chain.filter).biHeight);
    EXPECT_EQ(16, A::AspectX(chain.filter));
    EXPECT_EQ(9, A::AspectY(chain.filter));
    const CMediaType pinType = OutputConnectionType(chain.filter);
    ASSERT_NE(nullptr, HeaderOfType(pinType));
    EXPECT_EQ(144, HeaderOfType(pinType)->biHeight);

    const std::vector<RecordedSample> samples = chain.Samples();
    ASSERT_EQ(pictures.size(), samples.size());
    const size_t row = 176 * 4;
    for (size_t i = 0; i < samples.size(); ++i) {
        std::vector<uint8_t> expected = Convert(pictures[i], Layout::RGB32, false);
        if (i >= 5) {
            std::vector<uint8_t> flipped(expected.size());
            for (size_t r = 0; r < 144; ++r)
                std::memcpy(flipped.data() + r * row, expected.data() + (143 - r) * row, row);
            expected = flipped;
        }
        ASSERT_EQ(expected, PayloadOf(samples[i], Layout::RGB32, 176, 144)) << "picture " << i;
    }
}

// A type attached by the renderer that names another size than the picture: the part that both
// share is converted in the attached layout (a wider row pitch, a smaller picture); a layout
// that the buffer cannot hold drops the pictures.
TEST(Reconnect, AttachedTypesOfAnotherSize)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = StreamBytes("cabac_main_b");
    const std::vector<Picture> pictures = DecodeYV12(bytes, ManualSource());
    struct Case {
        Layout layout;
        LONG width, height;
        bool dropped;
    } cases[] = {
        {Layout::YV12, 192, 144, false},   // a wider pitch
        {Layout::YUY2, 160, 120, false},   // smaller
        {Layout::RGB32, 192, 144, true},   // 192 x 144 x 4 bytes do not fit 176 x 144 x 4
        {Layout::RGB24, 174, 144, false},  // rows of 522 bytes padded to 524
        {Layout::RGB24, 174, 160, false},  // taller: bottom-up, the picture in the last rows
        {Layout::RGB24, 170, -120, false}, // top-down, smaller
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(LayoutName(c.layout));
        Chain chain(bytes, ManualSource(), SinkFor(c.layout));
        ASSERT_TRUE(chain.ok()) << chain.error;
        ASSERT_EQ(S_OK, chain.Run());
        while (chain.sink->SampleCount() < 3 && chain.source->DeliverNext() != S_FALSE) {
        }
        CMediaType other = chain.sink->CurrentType();
        VIDEOINFOHEADER *vih = reinterpret_cast<VIDEOINFOHEADER *>(other.pbFormat);
        vih->bmiHeader.biWidth = c.width;
        vih->bmiHeader.biHeight = c.height;
        vih->bmiHeader.biSizeImage = GetBitmapSize(&vih->bmiHeader);
        ASSERT_EQ(S_OK, chain.sink->AttachTypeToNextBuffer(other));
        chain.DeliverAll();

        const std::vector<RecordedSample> samples = chain.Samples();
        if (c.dropped) {
            EXPECT_EQ(3u, samples.size());
            continue;
        }
        ASSERT_EQ(pictures.size(), samples.size());
        const int cw = std::min<int>(176, c.width), ch = std::min<int>(144, std::abs(c.height));
        for (size_t i = 3; i < samples.size(); ++i) {
            const Picture &p = pictures[i];
            const std::vector<uint8_t> &d = samples[i].data;
            if (c.layout == Layout::YV12) {
                const size_t q = static_cast<size_t>(c.width) * c.height / 4;
                for (int r = 0; r < ch; ++r)
                    ASSERT_EQ(0, std::memcmp(d.data() + r * c.width, p.y.data() + r * 176, cw)) << i << " row " << r;
                for (int r = 0; r < ch / 2; ++r) {
                    ASSERT_EQ(0, std::memcmp(d.data() + 4 * q + r * (c.width / 2), p.v.data() + r * 88, cw / 2));
                    ASSERT_EQ(0, std::memcmp(d.data() + 5 * q + r * (c.width / 2), p.u.data() + r * 88, cw / 2));
                }
            } else if (c.layout == Layout::RGB24) {
                // Picture row r is buffer row r (top-down) or H - 1 - r (bottom-up); each row
                // is padded to whole 32-bit words.
                const int H = std::abs(c.height);
                const int stride = (c.width * 24 + 31) / 32 * 4;
                ASSERT_GE(d.size(), static_cast<size_t>(stride) * H);
                std::vector<uint8_t> rows(static_cast<size_t>(3) * cw * ch);
                ConvertI420ToRGB(cw, ch, rows.data(), 3 * cw, 24, p.y.data(), p.u.data(), p.v.data(), 176, 1);
                for (int r = 0; r < ch; ++r) {
                    const int at = c.height < 0 ? r : H - 1 - r;
                    ASSERT_EQ(0, std::memcmp(rows.data() + static_cast<size_t>(r) * 3 * cw,
                                             d.data() + static_cast<size_t>(at) * stride, 3 * cw))
                        << "picture " << i << " row " << r;
                }
            } else {
                std::vector<uint8_t> expected(static_cast<size_t>(2) * c.width * c.height);
                PackI420ToYUY2(p.y.data(), expected.data(), cw, ch, 2 * c.width, p.u.data(), p.v.data(), 176, 88, 88);
                ASSERT_EQ(0, std::memcmp(expected.data(), d.data(), expected.size())) << "picture " << i;
            }
        }
    }
}

// Types attached by the renderer with sizes at the end of the 32-bit range, on the buffer read
// back after a reconnection and on a delivery buffer: no buffer holds such pictures, so they are
// dropped; a sound type attached later brings the pictures back.
TEST(Reconnect, AttachedTypesOfImpossibleSizes)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = StreamBytes("size_change");
    const std::vector<Picture> pictures = DecodeYV12(bytes, ManualSource());
    size_t small = 0;
    while (small < pictures.size() && pictures[small].width == 176)
        ++small;
    ASSERT_LT(small + 10, pictures.size());

    struct Case {
        Layout layout;
        LONG width, height;
        WORD bitCount;
    } cases[] = {
        {Layout::RGB32, 0x7FFFFFFF, 0x7FFFFFFF, 32},
        {Layout::RGB32, 0x7FFFFFFF, -0x7FFFFFFF, 0xFFFF},
        {Layout::YUY2, 0x7FFFFFFF, 0x7FFFFFFF, 16},
        {Layout::YV12, -0x7FFFFFFF, 0x7FFFFFFF, 12},
        {Layout::RGB24, 0x7FFFFFFF, INT32_MIN, 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(LayoutName(c.layout)) + " " + std::to_string(c.bitCount));
        Chain chain(bytes, ManualSource(), SinkFor(c.layout));
        ASSERT_TRUE(chain.ok()) << chain.error;
        CMediaType sound;
        chain.sink->SetReconnectHook([&](const CMediaType &type) {
            const BITMAPINFOHEADER *taken = HeaderOfType(type);
            if (!taken || taken->biWidth != 320)
                return;
            sound = type;
            CMediaType huge = type;
            VIDEOINFOHEADER *vih = reinterpret_cast<VIDEOINFOHEADER *>(huge.pbFormat);
            vih->bmiHeader.biWidth = c.width;
            vih->bmiHeader.biHeight = c.height;
            vih->bmiHeader.biBitCount = c.bitCount;
            EXPECT_EQ(S_OK, chain.sink->AttachTypeToNextBuffer(huge));
        });
        ASSERT_EQ(S_OK, chain.Run());
        while (chain.sink->SampleCount() < small && chain.source->DeliverNext() != S_FALSE) {
        }
        // The pictures of the new size, for a few samples.
        for (int i = 0; i < 6; ++i)
            ASSERT_EQ(S_OK, chain.source->DeliverNext());
        EXPECT_EQ(small, chain.sink->SampleCount());
        ASSERT_EQ(320, HeaderOfType(sound)->biWidth);
        ASSERT_EQ(S_OK, chain.sink->AttachTypeToNextBuffer(sound));
        chain.DeliverAll();

        const std::vector<RecordedSample> samples = chain.Samples();
        ASSERT_GT(samples.size(), small);
        const size_t skipped = pictures.size() - samples.size();
        EXPECT_GT(skipped, 0u);
        for (size_t i = small; i < samples.size(); ++i) {
            ASSERT_EQ(Convert(pictures[i + skipped], c.layout, false), PayloadOf(samples[i], c.layout, 320, 240))
                << "picture " << i;
        }
        for (HRESULT hr : chain.source->Results())
            EXPECT_EQ(S_OK, hr);
    }
}

// Without a type attached to the read-back buffer, its size becomes biSizeImage of the output
// header and of the pin's type in every layout; only a 32-bit buffer's row pitch equals the
// picture width, and no layout's width changes.
TEST(Reconnect, ReadBackWithoutAnAttachedTypeInEveryLayout)
{
    VTEST_REQUIRE_FIXTURES();
    const DWORD buffer = 176 * 144 * 4;
    for (Layout layout : {Layout::YUY2, Layout::YV12, Layout::RGB24, Layout::RGB32}) {
        SCOPED_TRACE(LayoutName(layout));
        Chain chain(StreamBytes("sar_1_1"), ManualSource(), SinkFor(layout));
        ASSERT_TRUE(chain.ok()) << chain.error;
        ASSERT_EQ(S_OK, chain.Run());
        while (chain.sink->SampleCount() < 1 && chain.source->DeliverNext() != S_FALSE) {
        }
        ASSERT_EQ(1u, EventsOf(chain.Events(), EC_VIDEO_SIZE_CHANGED).size());
        ASSERT_EQ(static_cast<LONG>(buffer), chain.sink->LastAllocatorProperties().cbBuffer);
        const BITMAPINFOHEADER &out = A::OutputHeader(chain.filter);
        EXPECT_EQ(buffer, out.biSizeImage);
        EXPECT_EQ(176, out.biWidth);
        EXPECT_EQ(144, out.biHeight);
        EXPECT_EQ(LayoutBits(layout), out.biBitCount);
        const CMediaType pinType = OutputConnectionType(chain.filter);
        const BITMAPINFOHEADER *pin = HeaderOfType(pinType);
        ASSERT_NE(nullptr, pin);
        EXPECT_EQ(buffer, pin->biSizeImage);
        EXPECT_EQ(176, pin->biWidth);
    }
}

// A 1920 x 1080 stream: its first picture reconnects (its aspect ratio is not 4:3) with two
// buffers of 1920 x 1080 x 4 bytes and the event 0x04380780.
TEST(Reconnect, FullHdFirstPicture)
{
    VTEST_REQUIRE_SHARED();
    const std::vector<uint8_t> bytes =
        vtest::ReadFile(vtest::TestdataDir() + "/openh264/VID_1920x1080_cavlc_temporal_direct.264");
    ASSERT_FALSE(bytes.empty());
    Chain chain(bytes, ManualSource(), SinkFor(Layout::RGB32));
    ASSERT_TRUE(chain.ok()) << chain.error;
    ASSERT_EQ(S_OK, chain.Run());
    while (chain.sink->SampleCount() < 1 && chain.source->DeliverNext() != S_FALSE) {
    }
    const std::vector<VtGraphEvent> sized = EventsOf(chain.Events(), EC_VIDEO_SIZE_CHANGED);
    ASSERT_EQ(1u, sized.size());
    EXPECT_EQ(0x04380780, sized[0].param1);
    const ALLOCATOR_PROPERTIES props = chain.sink->LastAllocatorProperties();
    EXPECT_EQ(2, props.cBuffers);
    EXPECT_EQ(8294400, props.cbBuffer);
    // Square pixels at 1920 x 1080: the picture aspect ratio is 16:9.
    EXPECT_EQ(16, A::AspectX(chain.filter));
    EXPECT_EQ(9, A::AspectY(chain.filter));
    // Without an attached type the buffer size gives the row pitch of 32-bit pictures.
    EXPECT_EQ(1920, A::OutputHeader(chain.filter).biWidth);
    EXPECT_EQ(8294400u, A::OutputHeader(chain.filter).biSizeImage);
}

}  // namespace
