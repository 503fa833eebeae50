// Decoding through the filter in a graph: the YV12 output equals the reference decode frame for
// frame (all of it, the end of the stream included), length-prefixed input and any chunking give the same pictures, and every
// other layout, half-size mode and the vertical blend equal the conversion kernels applied to
// those pictures.
#include <gtest/gtest.h>

#include <cstdio>

#include "streaming_helpers.h"

namespace {

using namespace vtstream;

std::vector<std::string> Md5s(const std::vector<Picture> &pictures)
{
    std::vector<std::string> out;
    for (const Picture &p : pictures)
        out.push_back(p.Md5());
    return out;
}

// The pictures are consecutive frames of the reference decode, from its first frame (or, for a
// stream whose reference shows pictures before the first intra picture, from the first picture
// the filter can decode) up to its last one.
std::string ReferenceMismatch(const vtest::Stream &stream, const std::vector<std::string> &md5s,
                              bool fromStart = true)
{
    const std::vector<vtest::RefFrame> all = vtest::ReadFrameMd5(stream.refNoLoopFilter);
    if (md5s.empty())
        return all.empty() ? "" : "no picture came out";
    size_t offset = 0;
    const std::vector<vtest::RefFrame> ref = MatchingReference(stream, md5s, &offset);
    if (ref.empty())
        return "the first picture matches no reference frame";
    if (fromStart && offset != 0)
        return "the first picture is reference frame " + std::to_string(offset);
    if (offset + md5s.size() > ref.size())
        return "more pictures than the reference";
    for (size_t i = 0; i < md5s.size(); ++i)
        if (ref[offset + i].md5 != md5s[i])
            return "picture " + std::to_string(i) + " differs from reference frame " + std::to_string(offset + i);
    if (offset + md5s.size() < ref.size())
        return std::to_string(ref.size() - offset - md5s.size()) + " pictures missing at the end";
    return "";
}

void ExpectReference(const vtest::Stream &stream, const std::vector<std::string> &md5s)
{
    EXPECT_EQ("", ReferenceMismatch(stream, md5s)) << stream.name;
}

TEST(Decode, GeneratedStreamsMatchTheReference)
{
    VTEST_REQUIRE_FIXTURES();
    for (const vtest::Stream &stream : vtest::GeneratedStreams()) {
        SCOPED_TRACE(stream.name);
        ExpectReference(stream, Md5s(DecodeYV12(vtest::ReadFile(stream.path), ManualSource())));
    }
}

// The real bitstreams: the filter gives exactly the pictures that the engine gives for the units
// it is handed, and these are the reference decode's wherever the engine's are. A
// stream on which the engine itself differs from the reference (its recovery rules, a reference
// made at another crop or range) is listed as a note: that difference is the engine's.
TEST(Decode, SharedStreamsMatchTheEngineAndTheReference)
{
    VTEST_REQUIRE_SHARED();
    std::vector<std::string> engineDiffers, failed;
    for (const vtest::Stream &stream : vtest::SharedStreams()) {
        SCOPED_TRACE(stream.name);
        const std::vector<uint8_t> bytes = vtest::ReadFile(stream.path);
        vantrel::host::SpsInfo info;
        vantrel::host::FindStreamSps(bytes.data(), bytes.size(), &info);
        const std::vector<std::string> md5s = Md5s(DecodeYV12(bytes, ManualSource()));
        const std::vector<std::string> engine = EngineDecode(bytes, info.width, info.height);
        if (md5s != engine) {
            failed.push_back(stream.name + ": " + std::to_string(md5s.size()) + " pictures, the engine gives " +
                             std::to_string(engine.size()));
            continue;
        }
        const std::string mismatch = ReferenceMismatch(stream, engine, false);
        if (!mismatch.empty())
            engineDiffers.push_back(stream.name + ": " + mismatch);
    }
    for (const std::string &note : engineDiffers)
        std::printf("note: the engine differs from the reference on %s\n", note.c_str());
    std::string list;
    for (const std::string &name : failed)
        list += "\n  " + name;
    EXPECT_TRUE(failed.empty()) << failed.size() << " streams differ from the engine's decode:" << list;
}

// Both input forms and any chunking give the same pictures, the last unit's among them.
TEST(Decode, InputFormsAndChunkingGiveTheSamePictures)
{
    VTEST_REQUIRE_FIXTURES();
    for (const char *name : {"cavlc_baseline", "cabac_main_b", "slices_cabac"}) {
        SCOPED_TRACE(name);
        const vtest::Stream stream = vtest::GeneratedStream(name);
        const std::vector<uint8_t> bytes = vtest::ReadFile(stream.path);
        const std::vector<std::string> annexB = Md5s(DecodeYV12(bytes, ManualSource()));
        ExpectReference(stream, annexB);

        for (Chunking chunking : {Chunking::Fixed, Chunking::Random}) {
            SourceConfig config = ManualSource(chunking);
            config.chunkSize = 777;
            config.seed = 5;
            config.minChunk = 1;
            config.maxChunk = 3000;
            EXPECT_EQ(annexB, Md5s(DecodeYV12(bytes, config)));
        }

        for (int lengthSize : {4, 2}) {
            SCOPED_TRACE(lengthSize);
            for (Chunking chunking : {Chunking::NalUnits, Chunking::Random}) {
                SourceConfig config = ManualSource(chunking);
                config.form = InputForm::LengthPrefixed;
                config.nalLengthSize = lengthSize;
                EXPECT_EQ(annexB, Md5s(DecodeYV12(bytes, config)));
            }
        }
    }
}

// Every layout with both format blocks, at full and at half size: the kernels applied to the
// YV12 pictures.
TEST(Decode, EveryLayoutEqualsTheKernelsOnTheDecodedPictures)
{
    VTEST_REQUIRE_FIXTURES();
    const vtest::Stream stream = vtest::GeneratedStream("cabac_main_b");
    const std::vector<uint8_t> bytes = vtest::ReadFile(stream.path);
    const std::vector<Picture> pictures = DecodeYV12(bytes, ManualSource());
    ASSERT_GT(pictures.size(), 10u);
    const int w = pictures[0].width, h = pictures[0].height;

    for (Layout layout : {Layout::YUY2, Layout::YV12, Layout::RGB32, Layout::ARGB32, Layout::RGB24}) {
        for (const GUID *format : {&FORMAT_VideoInfo, &FORMAT_VideoInfo2}) {
            for (bool half : {false, true}) {
                SCOPED_TRACE(std::string(LayoutName(layout)) + (format == &FORMAT_VideoInfo ? " VIH" : " VIH2") +
                             (half ? " half" : " full"));
                Chain chain(bytes, ManualSource(), SinkFor(layout, *format));
                ASSERT_TRUE(chain.ok()) << chain.error;
                if (half) {
                    LONG on = 1;
                    ASSERT_EQ(S_OK, chain.filter->AccessProperty(KOV_PROPERTY_HALF_SIZE, TRUE, &on, 0, 0, 0));
                }
                ASSERT_EQ(S_OK, chain.Run());
                chain.DeliverAll();
                const std::vector<RecordedSample> samples = chain.Samples();
                ASSERT_EQ(pictures.size(), samples.size());
                const int ow = half ? w / 2 : w, oh = half ? h / 2 : h;
                for (size_t i = 0; i < samples.size(); ++i) {
                    const BITMAPINFOHEADER *bih = HeaderOfType(samples[i].type);
                    ASSERT_NE(nullptr, bih);
                    ASSERT_EQ(ow, bih->biWidth);
                    ASSERT_EQ(oh, std::abs(bih->biHeight));
                    const std::vector<uint8_t> expected =
                        half ? ConvertHalf(pictures[i], layout) : Convert(pictures[i], layout, false);
                    const std::vector<uint8_t> payload = PayloadOf(samples[i], layout, ow, oh);
                    // ARGB32 is opaque: alpha 0xFF in every pixel, whatever the form that converted it.
                    for (size_t at = 3; layout == Layout::ARGB32 && at < payload.size(); at += 4)
                        ASSERT_EQ(0xFF, payload[at]) << "picture " << i << " byte " << at;
                    ASSERT_EQ(expected, payload) << "picture " << i;
                    // The sample says how much of its buffer the picture fills; the buffer
                    // keeps the size asked for (4 bytes per pixel of the input size).
                    ASSERT_EQ(static_cast<LONG>(expected.size()), samples[i].actualLength) << "picture " << i;
                    if (!half) {
                        ASSERT_EQ(w * h * 4, samples[i].bufferSize) << "picture " << i;
                    }
                }
            }
        }
    }
}

// MBAFF pictures are interlaced: blended in YUY2 and YV12 while the switch is on, never in RGB
// or at half size; the switch off gives the pictures as decoded.
TEST(Decode, InterlacedPicturesAreBlendedOnlyWhenAsked)
{
    VTEST_REQUIRE_FIXTURES();
    const vtest::Stream stream = vtest::GeneratedStream("mbaff_cabac");
    const std::vector<uint8_t> bytes = vtest::ReadFile(stream.path);

    // Unblended decode: the reference.
    std::vector<Picture> pictures;
    {
        Chain chain(bytes, ManualSource(), SinkFor(Layout::YV12));
        ASSERT_TRUE(chain.ok()) << chain.error;
        EXPECT_EQ(S_OK, chain.filter->SetDeinterlace(0));
        ASSERT_EQ(S_OK, chain.Run());
        chain.DeliverAll();
        for (const RecordedSample &s : chain.Samples())
            pictures.push_back(PictureFromYV12(s));
    }
    ExpectReference(stream, Md5s(pictures));

    struct Case {
        Layout layout;
        bool half;
        bool blended;
    } cases[] = {
        {Layout::YV12, false, true}, {Layout::YUY2, false, true}, {Layout::RGB32, false, false},
        {Layout::YV12, true, false}, {Layout::YUY2, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(LayoutName(c.layout)) + (c.half ? " half" : ""));
        Chain chain(bytes, ManualSource(), SinkFor(c.layout));
        ASSERT_TRUE(chain.ok()) << chain.error;
        // Any non-zero value switches half-size mode on.
        LONG half = c.half ? 7 : 0;
        chain.filter->AccessProperty(KOV_PROPERTY_HALF_SIZE, TRUE, &half, 0, 0, 0);
        ASSERT_EQ(S_OK, chain.Run());
        chain.DeliverAll();
        const std::vector<RecordedSample> samples = chain.Samples();
        ASSERT_EQ(pictures.size(), samples.size());
        const int w = pictures[0].width, h = pictures[0].height;
        const int ow = c.half ? w / 2 : w, oh = c.half ? h / 2 : h;
        for (size_t i = 0; i < samples.size(); ++i) {
            const std::vector<uint8_t> expected =
                c.half ? ConvertHalf(pictures[i], c.layout) : Convert(pictures[i], c.layout, c.blended);
            ASSERT_EQ(expected, PayloadOf(samples[i], c.layout, ow, oh)) << "picture " << i;
        }
    }
}

}  // namespace
