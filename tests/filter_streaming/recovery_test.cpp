// Recovery on the streaming path: a downstream refusal that leaves the sample's remaining units
// for the next sample, decoder errors that flush, a reopened decoder and the snapshot, and the
// quality messages (hurry-up bands and the flush after the next picture that is not an I picture).
#include <gtest/gtest.h>

#include "streaming_helpers.h"

namespace {

using namespace vtstream;
using A = VantrelTestAccess;

std::vector<uint8_t> StreamBytes(const char *name)
{
    return vtest::ReadFile(vtest::GeneratedStream(name).path);
}

std::vector<std::string> Md5s(const std::vector<RecordedSample> &samples)
{
    std::vector<std::string> out;
    for (const RecordedSample &s : samples)
        out.push_back(PictureFromYV12(s).Md5());
    return out;
}

std::vector<std::string> Md5s(const std::vector<Picture> &pictures)
{
    std::vector<std::string> out;
    for (const Picture &p : pictures)
        out.push_back(p.Md5());
    return out;
}

// out equals clean[0, head) followed by clean[resume, resume + n) for the rest.
void ExpectHeadThenResume(const std::vector<std::string> &clean, const std::vector<std::string> &out, size_t head,
                          size_t resume)
{
    ASSERT_GE(out.size(), head);
    for (size_t i = 0; i < head; ++i)
        ASSERT_EQ(clean[i], out[i]) << "picture " << i;
    for (size_t i = head; i < out.size(); ++i) {
        ASSERT_LT(resume + i - head, clean.size());
        ASSERT_EQ(clean[resume + i - head], out[i]) << "picture " << i;
    }
}

// A picture that downstream refuses ends the processing of its input sample with one debug line;
// the units left in the framer are decoded when the next sample arrives, before its own.
TEST(Recovery, ARefusedPictureLeavesTheRemainingUnitsForTheNextSample)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = StreamBytes("cavlc_baseline");
    const std::vector<std::string> clean = Md5s(DecodeYV12(bytes, ManualSource()));

    SourceConfig config = ManualSource(Chunking::Fixed);
    config.chunkSize = bytes.size() / 2 + 1;  // two samples
    Chain chain(bytes, config, SinkFor(Layout::YV12));
    ASSERT_TRUE(chain.ok()) << chain.error;
    ASSERT_EQ(2u, chain.source->Plan().size());
    chain.sink->RefuseSamples(3, 1);
    DebugLines debug;
    ASSERT_EQ(S_OK, chain.Run());

    ASSERT_EQ(S_OK, chain.source->DeliverNext());
    EXPECT_EQ(4u, chain.sink->SampleCount());
    const InputFramer &framer = A::Framer(chain.filter);
    EXPECT_LT(framer.ReadOffset() + 1000, framer.FillOffset()) << "the units after the refusal wait";

    chain.DeliverAll();
    const std::vector<RecordedSample> samples = chain.Samples();
    EXPECT_EQ(clean, Md5s(samples));
    for (size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(i == 3, FAILED(samples[i].answer)) << i;
    for (HRESULT hr : chain.source->Results())
        EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(std::vector<std::string>{"Deliversample failed..\n"}, debug.Lines());
    // The refused picture was not counted.
    EXPECT_EQ(static_cast<int>(samples.size()) - 1, A::Delivered(chain.filter));
}

// A slice whose macroblocks cannot be decoded flushes the decoder: predicted pictures are refused
// up to the next IDR picture, from which the output goes on as in a clean decode.
TEST(Recovery, ADecoderErrorFlushesUpToTheNextIntraPicture)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = StreamBytes("cavlc_baseline");
    const std::vector<std::string> clean = Md5s(DecodeYV12(bytes, ManualSource()));
    ASSERT_GT(clean.size(), 20u);

    // The slice of picture 9 (IDR every 15) with its macroblock data overwritten.
    const std::vector<vtest::Unit> units = vtest::SplitAnnexB(bytes);
    size_t slices = 0;
    std::vector<uint8_t> damaged = bytes;
    for (const vtest::Unit &u : units) {
        const int type = vtest::UnitType(bytes.data(), u);
        if ((type == 1 || type == 5) && ++slices == 10) {
            ASSERT_GT(u.size, 40u);
            uint32_t x = 12345;
            for (size_t i = u.offset + 12; i + 4 < u.offset + u.size; ++i) {
                x = x * 1103515245u + 12345u;
                damaged[i] = static_cast<uint8_t>((x >> 16) | 0x01);  // never a start code
            }
            break;
        }
    }
    ASSERT_EQ(10u, slices);

    const std::vector<std::string> out = Md5s(DecodeYV12(damaged, ManualSource()));
    ASSERT_GT(out.size(), 10u);
    ExpectHeadThenResume(clean, out, 9, 15);
}

// After a reopen the snapshot has no picture until the next delivery; the reopened decoder starts
// again at an intra picture. The reopen is made directly, and by the decode loop when the decoder
// finds no free picture slot (FF_ERR_NO_FREE_PICTURE) for the next picture.
TEST(Recovery, SnapshotAfterAReopenWaitsForTheNextPicture)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = StreamBytes("cavlc_baseline");
    const std::vector<std::string> clean = Md5s(DecodeYV12(bytes, ManualSource()));
    for (bool fullPool : {false, true}) {
        SCOPED_TRACE(fullPool ? "no free picture" : "reopened directly");
        Chain chain(bytes, ManualSource(), SinkFor(Layout::YV12));
        ASSERT_TRUE(chain.ok()) << chain.error;
        ASSERT_EQ(S_OK, chain.Run());
        while (chain.sink->SampleCount() < 5 && chain.source->DeliverNext() != S_FALSE) {
        }
        BITMAPINFOHEADER bih;
        EXPECT_EQ(S_OK, chain.filter->GetCurrentImage(&bih, nullptr));
        if (fullPool) {
            // Every slot held: the next picture cannot start.
            legacy::AVCodecContext *const before = A::CodecContext(chain.filter);
            ASSERT_GT(legacy_test_fill_picture_pool(before, 0), 0);
            ASSERT_EQ(S_OK, chain.source->DeliverNext());
            EXPECT_EQ(before, A::CodecContext(chain.filter));
            EXPECT_EQ(0, A::Delivered(chain.filter));
        } else {
            A::Reopen(chain.filter);
        }
        EXPECT_EQ(S_FALSE, chain.filter->GetCurrentImage(&bih, nullptr));
        while (chain.sink->SampleCount() == 5) {
            EXPECT_EQ(S_FALSE, chain.filter->GetCurrentImage(&bih, nullptr));
            if (chain.source->DeliverNext() == S_FALSE)
                break;
        }
        EXPECT_EQ(S_OK, chain.filter->GetCurrentImage(&bih, nullptr));
        chain.DeliverAll();
        ExpectHeadThenResume(clean, Md5s(chain.Samples()), 5, 15);
    }
}

// Pictures for which the allocator has no buffer are dropped without a word: nothing is counted,
// the one-shot flags wait for the next delivered picture, and a quality flush still follows a
// dropped picture that is not an I picture.
TEST(Recovery, PicturesWithoutAnOutputBufferAreDropped)
{
    VTEST_REQUIRE_FIXTURES();
    for (bool qualityFlush : {false, true}) {
        SCOPED_TRACE(qualityFlush ? "quality flush" : "flags");
        // sar_4_3 does not reconnect (which would commit the allocator again) at its first picture.
        const std::vector<uint8_t> bytes = StreamBytes(qualityFlush ? "cavlc_baseline" : "sar_4_3");
        const std::vector<std::string> clean = Md5s(DecodeYV12(bytes, ManualSource()));
        SourceConfig config = ManualSource();
        config.timing = Timing::PictureStarts;
        config.sync = SyncMarking::FirstOnly;
        Chain chain(bytes, config, SinkFor(Layout::YV12));
        ASSERT_TRUE(chain.ok()) << chain.error;
        DebugLines debug;
        ASSERT_EQ(S_OK, chain.Run());
        const size_t kept = qualityFlush ? 1 : 0;
        while (chain.sink->SampleCount() < kept && chain.source->DeliverNext() != S_FALSE) {
        }
        IMemAllocator *allocator = A::Allocator(chain.filter);
        ASSERT_NE(nullptr, allocator);
        ASSERT_EQ(S_OK, allocator->Decommit());
        if (qualityFlush) {
            ASSERT_EQ(S_OK, chain.sink->SendQuality(10000000));
        }
        // Pictures decoded and dropped: the first two, or the P picture after the first.
        legacy::AVCodecContext *ctx = A::CodecContext(chain.filter);
        const int decoded = ctx->frame_number;
        while (ctx->frame_number < decoded + (qualityFlush ? 1 : 2))
            ASSERT_EQ(S_OK, chain.source->DeliverNext());
        EXPECT_EQ(kept, chain.sink->SampleCount());
        EXPECT_EQ(static_cast<int>(kept), A::Delivered(chain.filter));
        EXPECT_FALSE(A::QualityFlush(chain.filter));
        ASSERT_EQ(S_OK, allocator->Commit());
        chain.DeliverAll();
        EXPECT_TRUE(debug.Lines().empty());

        const std::vector<RecordedSample> samples = chain.Samples();
        ASSERT_GT(samples.size(), kept + 1);
        if (qualityFlush) {
            // After the flush the output goes on at the next IDR picture (every 15).
            ExpectHeadThenResume(clean, Md5s(samples), 1, 15);
        } else {
            ExpectHeadThenResume(clean, Md5s(samples), 0, 2);
            // The first delivered sample carries the discontinuity flag of the start; the sync
            // time was taken by the first (dropped) picture.
            for (size_t i = 0; i < samples.size(); ++i) {
                EXPECT_EQ(i == 0, samples[i].discontinuity) << i;
                EXPECT_FALSE(samples[i].sync) << i;
                EXPECT_EQ(static_cast<REFERENCE_TIME>(i + 2) * 400000, samples[i].start) << i;
            }
        }
    }
}

TEST(Recovery, QualityLatenessBands)
{
    HRESULT hr = S_OK;
    Vantrel *filter = static_cast<Vantrel *>(Vantrel::CreateInstance(nullptr, &hr));
    ASSERT_NE(nullptr, filter);
    filter->NonDelegatingAddRef();
    struct Case {
        REFERENCE_TIME late;
        int hurryUp;
        BOOL flush;
    } cases[] = {
        {-5000000, 0, FALSE}, {999999, 0, FALSE},  {1000000, 1, FALSE}, {2999999, 1, FALSE},
        {3000000, 2, FALSE},  {9999999, 2, FALSE}, {10000000, 2, TRUE}, {0, 0, TRUE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.late);
        Quality q = {Famine, 1000, c.late, 0};
        EXPECT_EQ(S_OK, filter->AlterQuality(q));
        EXPECT_EQ(c.hurryUp, A::HurryUp(filter));
        EXPECT_EQ(c.flush, A::QualityFlush(filter));
    }
    filter->NonDelegatingRelease();
}

// The hurry-up level reaches the decoder; a flush request waits for a picture that is not an I
// picture, then the output skips to the next IDR picture.
TEST(Recovery, QualityMessagesFromDownstream)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> bytes = StreamBytes("cavlc_baseline");
    const std::vector<std::string> clean = Md5s(DecodeYV12(bytes, ManualSource()));
    Chain chain(bytes, ManualSource(), SinkFor(Layout::YV12));
    ASSERT_TRUE(chain.ok()) << chain.error;
    ASSERT_EQ(S_OK, chain.Run());

    ASSERT_EQ(S_OK, chain.sink->SendQuality(2000000));
    EXPECT_EQ(1, A::HurryUp(chain.filter));
    // The parameter sets: a decoder call, no picture.
    ASSERT_EQ(S_OK, chain.source->DeliverNext());
    ASSERT_EQ(S_OK, chain.source->DeliverNext());
    EXPECT_EQ(1, A::CodecContext(chain.filter)->hurry_up);
    ASSERT_EQ(0u, chain.sink->SampleCount());
    ASSERT_EQ(S_OK, chain.sink->SendQuality(0));
    ASSERT_EQ(S_OK, chain.sink->SendQuality(10000000));
    EXPECT_EQ(0, A::HurryUp(chain.filter));
    EXPECT_TRUE(A::QualityFlush(chain.filter));

    // The first picture is an I picture: the request stays.
    while (chain.sink->SampleCount() < 1 && chain.source->DeliverNext() != S_FALSE) {
    }
    EXPECT_EQ(0, A::CodecContext(chain.filter)->hurry_up);
    EXPECT_EQ(legacy::FF_I_TYPE, A::Frame(chain.filter)->pict_type);
    EXPECT_TRUE(A::QualityFlush(chain.filter));
    // The next one is not: delivered, then the flush.
    while (chain.sink->SampleCount() < 2 && chain.source->DeliverNext() != S_FALSE) {
    }
    EXPECT_FALSE(A::QualityFlush(chain.filter));
    chain.DeliverAll();
    ExpectHeadThenResume(clean, Md5s(chain.Samples()), 2, 15);
}

}  // namespace
