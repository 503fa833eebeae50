// The end of a stream and a seek: at the end the framer's last unit and every picture that the
// decoder holds back come out, timed like any other and before the end of stream goes on; a
// flush drops what waits from before it. Streams in sample layouts that the output cannot show
// are refused cleanly.
#include <gtest/gtest.h>

#include <atomic>

#include "streaming_helpers.h"

namespace {

using namespace vtstream;
using A = VantrelTestAccess;

constexpr REFERENCE_TIME kPicture = 400000;  // 25 pictures per second

std::vector<std::string> Md5s(const std::vector<RecordedSample> &samples, size_t from = 0)
{
    std::vector<std::string> out;
    for (size_t i = from; i < samples.size(); ++i)
        out.push_back(PictureFromYV12(samples[i]).Md5());
    return out;
}

void CountCallback(void *context, SampleCallbackInfo *)
{
    ++*static_cast<std::atomic<int> *>(context);
}

// A B-pyramid stream of 30 pictures, one sample per unit, a sync time at 0 on the first IDR
// picture: at the end of the stream the last unit's picture and the held ones come out with the
// times that follow, to the sample callback too, and all before the end of stream reaches the
// renderer. With two decoder threads and through a renderer that takes no dynamic change alike.
TEST(StreamEnd, HeldPicturesComeOutTimedBeforeTheEndOfStream)
{
    VTEST_REQUIRE_FIXTURES();
    const vtest::Stream stream = vtest::GeneratedStream("cabac_high_8x8_wp");
    const std::vector<uint8_t> bytes = vtest::ReadFile(stream.path);
    const std::vector<vtest::RefFrame> ref = vtest::ReadFrameMd5(stream.refNoLoopFilter);
    ASSERT_EQ(30u, ref.size());

    struct Case {
        int threads;
        bool legacyRenderer;
    } cases[] = {{1, false}, {2, false}, {1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads" + (c.legacyRenderer ? ", legacy renderer" : ""));
        SourceConfig config = ManualSource();
        config.firstTime = 0;
        Chain chain(bytes, config, SinkFor(Layout::YV12), c.legacyRenderer);
        ASSERT_TRUE(chain.ok()) << chain.error;
        A::SetThreads(chain.filter, c.threads);
        std::atomic<int> callbacks{0};
        ASSERT_EQ(S_OK, chain.filter->SetSampleCallback(&callbacks, CountCallback, nullptr));
        std::atomic<int> afterEnd{0};
        chain.sink->SetReceiveHook([&](const RecordedSample &) -> HRESULT {
            if (chain.sink->EndOfStreamReceived())
                ++afterEnd;
            return S_OK;
        });
        ASSERT_EQ(S_OK, chain.Run());
        while (chain.source->DeliverNext() != S_FALSE) {
        }
        const size_t beforeEnd = chain.sink->SampleCount();
        EXPECT_LT(beforeEnd, ref.size()) << "nothing was held back";
        ASSERT_EQ(S_OK, chain.source->SendEndOfStream());
        EXPECT_TRUE(chain.sink->EndOfStreamReceived());
        EXPECT_EQ(0, afterEnd.load());

        const std::vector<RecordedSample> samples = chain.Samples();
        ASSERT_EQ(ref.size(), samples.size());
        const std::vector<std::string> md5s = Md5s(samples);
        for (size_t i = 0; i < samples.size(); ++i) {
            EXPECT_EQ(ref[i].md5, md5s[i]) << "picture " << i;
            EXPECT_EQ(static_cast<REFERENCE_TIME>(i) * kPicture, samples[i].start) << "picture " << i;
        }
        EXPECT_EQ(static_cast<int>(samples.size()), callbacks.load());
        ASSERT_EQ(S_OK, chain.filter->SetSampleCallback(nullptr, nullptr, nullptr));
    }
}

// The last unit of Annex B input has no start code after it: at the end of the stream it is
// decoded whatever the chunking (a single sample holding the whole stream included), and a
// stream whose last sample is cut inside a start code gives no unit of its few bytes.
TEST(StreamEnd, TheLastAnnexBUnitIsDecodedWhateverTheChunking)
{
    VTEST_REQUIRE_FIXTURES();
    const vtest::Stream stream = vtest::GeneratedStream("cavlc_baseline");
    const std::vector<uint8_t> bytes = vtest::ReadFile(stream.path);
    const std::vector<std::string> clean = Md5s([&] {
        Chain chain(bytes, ManualSource(), SinkFor(Layout::YV12));
        EXPECT_TRUE(chain.ok());
        EXPECT_EQ(S_OK, chain.Run());
        chain.DeliverAll();
        return chain.Samples();
    }());
    ASSERT_EQ(vtest::ReadFrameMd5(stream.refNoLoopFilter).size(), clean.size());

    std::vector<uint8_t> cutStartCode = bytes;
    for (uint8_t b : {0, 0, 0, 1})
        cutStartCode.push_back(b);
    struct Case {
        const char *name;
        const std::vector<uint8_t> *bytes;
        Chunking chunking;
        size_t chunkSize;
    } cases[] = {
        {"one sample", &bytes, Chunking::Fixed, bytes.size()},
        {"777-byte samples", &bytes, Chunking::Fixed, 777},
        {"a start code at the very end", &cutStartCode, Chunking::NalUnits, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SourceConfig config = ManualSource(c.chunking);
        if (c.chunkSize)
            config.chunkSize = c.chunkSize;
        Chain chain(*c.bytes, config, SinkFor(Layout::YV12));
        ASSERT_TRUE(chain.ok()) << chain.error;
        ASSERT_EQ(S_OK, chain.Run());
        chain.DeliverAll();
        EXPECT_EQ(clean, Md5s(chain.Samples()));
    }
}

// A seek as a source makes it: BeginFlush, EndFlush, NewSegment, then the stream again from its
// start with the discontinuity flag on the first sample. Before the flush the source stops right
// after the whole unit of the second IDR picture, which the framer holds until a start code
// follows: it must not be completed by the new position's bytes and come out after the seek,
// nor may a picture decoded before the flush. After the seek come exactly the stream's pictures.
TEST(StreamEnd, NothingFromBeforeAFlushComesOutAfterIt)
{
    VTEST_REQUIRE_FIXTURES();
    const vtest::Stream stream = vtest::GeneratedStream("cabac_main_b");
    const std::vector<uint8_t> bytes = vtest::ReadFile(stream.path);
    const std::vector<vtest::RefFrame> ref = vtest::ReadFrameMd5(stream.refNoLoopFilter);

    Chain chain(bytes, ManualSource(), SinkFor(Layout::YV12));
    ASSERT_TRUE(chain.ok()) << chain.error;
    std::vector<vantrel::host::PlannedSample> &plan = chain.source->Plan();
    const std::vector<vantrel::host::PlannedSample> whole = plan;
    // One unit per sample, each behind a 3- or 4-byte start code.
    auto unitType = [&](const vantrel::host::PlannedSample &s) {
        const size_t header = s.offset + (bytes[s.offset + 2] == 1 ? 3 : 4);
        return bytes[header] & 0x1F;
    };
    size_t idr = 0, idrSeen = 0;
    for (size_t i = 0; i < whole.size() && idrSeen < 2; ++i) {
        if (unitType(whole[i]) == 5) {
            idr = i;
            ++idrSeen;
        }
    }
    ASSERT_EQ(2u, idrSeen);
    plan.resize(idr + 1);
    const size_t before = plan.size();
    plan.insert(plan.end(), whole.begin(), whole.end());
    plan[before].discontinuity = true;

    ASSERT_EQ(S_OK, chain.Run());
    for (size_t i = 0; i < before; ++i)
        ASSERT_EQ(S_OK, chain.source->DeliverNext());
    const size_t deliveredBefore = chain.sink->SampleCount();
    ASSERT_GT(deliveredBefore, 0u);

    IPin *input = chain.filter->GetPin(0);
    ASSERT_NE(nullptr, input);
    ASSERT_EQ(S_OK, input->BeginFlush());
    ASSERT_EQ(S_OK, input->EndFlush());
    ASSERT_EQ(S_OK, input->NewSegment(0, 0, 1.0));
    EXPECT_EQ(0u, A::Framer(chain.filter).FillOffset() - A::Framer(chain.filter).ReadOffset());

    chain.DeliverAll();
    const std::vector<RecordedSample> samples = chain.Samples();
    const std::vector<std::string> after = Md5s(samples, deliveredBefore);
    ASSERT_EQ(ref.size(), after.size());
    for (size_t i = 0; i < after.size(); ++i)
        EXPECT_EQ(ref[i].md5, after[i]) << "picture " << i << " after the seek";
    EXPECT_TRUE(samples[deliveredBefore].discontinuity);
}

// Streams whose pictures the output cannot show (more than 8 bits, 4:2:2, 4:4:4, lossless):
// Annex B input connects, delivers nothing, raises one EC_ERRORABORT with
// VFW_E_UNSUPPORTED_VIDEO and says why once on the debug output, and the stream still ends;
// length-prefixed input, whose format block carries the parameter sets, is refused at the
// connection with the reason. Through one and two decoder threads.
TEST(StreamEnd, StreamsTheOutputCannotShowAreRefused)
{
    VTEST_REQUIRE_FIXTURES();
    const struct {
        const char *name;
        const char *what;
    } streams[] = {
        {"high10_cabac", "10-bit 4:2:0"},
        {"yuv422_cabac", "8-bit 4:2:2"},
        {"yuv444_cabac", "8-bit 4:4:4"},
        {"yuv444_lossless", "8-bit 4:4:4"},
    };
    for (const auto &s : streams) {
        const std::vector<uint8_t> bytes = vtest::ReadFile(vtest::FixtureDir() + "/" + s.name + ".264");
        ASSERT_FALSE(bytes.empty()) << s.name;
        for (int threads : {1, 2}) {
            SCOPED_TRACE(std::string(s.name) + ", " + std::to_string(threads) + " threads");
            DebugLines debug;
            Chain chain(bytes, ManualSource(), SinkFor(Layout::YV12));
            ASSERT_TRUE(chain.ok()) << chain.error;
            A::SetThreads(chain.filter, threads);
            ASSERT_EQ(S_OK, chain.Run());
            chain.DeliverAll();
            EXPECT_EQ(0u, chain.sink->SampleCount());
            EXPECT_TRUE(chain.sink->EndOfStreamReceived());
            int aborts = 0;
            for (const VtGraphEvent &e : chain.Events()) {
                if (e.code == EC_ERRORABORT) {
                    ++aborts;
                    EXPECT_EQ(static_cast<LONG_PTR>(VFW_E_UNSUPPORTED_VIDEO), e.param1);
                }
            }
            EXPECT_EQ(1, aborts);
            int said = 0;
            for (const std::string &line : debug.Lines())
                said += line.find("Pictures not shown: " + std::string(s.what) + " ") == 0;
            EXPECT_EQ(1, said);
            EXPECT_EQ(0, A::Delivered(chain.filter));
        }

        SCOPED_TRACE(std::string(s.name) + ", length-prefixed");
        DebugLines debug;
        SourceConfig config = ManualSource();
        config.form = InputForm::LengthPrefixed;
        Chain chain(bytes, config, SinkFor(Layout::YV12));
        EXPECT_FALSE(chain.ok());
        EXPECT_EQ("input connection failed", chain.error);
        bool said = false;
        for (const std::string &line : debug.Lines())
            said = said || line.find("Stream refused: " + std::string(s.what) + " ") == 0;
        EXPECT_TRUE(said);
    }
}

// A monochrome (4:0:0) stream comes out of the decoder as 4:2:0 with neutral chroma: shown, in
// both input forms.
TEST(StreamEnd, MonochromeStreamsAreShown)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = vtest::ReadFile(vtest::FixtureDir() + "/gray_cabac.264");
    ASSERT_FALSE(bytes.empty());
    for (InputForm form : {InputForm::AnnexB, InputForm::LengthPrefixed}) {
        SourceConfig config = ManualSource();
        config.form = form;
        const std::vector<Picture> pictures = DecodeYV12(bytes, config);
        ASSERT_EQ(6u, pictures.size());
        for (const Picture &p : pictures) {
            EXPECT_EQ(std::vector<uint8_t>(p.u.size(), 128), p.u);
            EXPECT_EQ(std::vector<uint8_t>(p.v.size(), 128), p.v);
        }
    }
}

}  // namespace
