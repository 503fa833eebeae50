// The facade as the filter uses it: lifecycle calls, the fields it reads back, flush, the close
// sequence and reopening, and picture-for-picture equality with the reference decode.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cctype>
#include <cstring>

#include "bitstream_util.h"
#include "decode_util.h"

using etest::Decoder;
using etest::Md5s;
using etest::RefMd5s;
using etest::SameAsReference;

namespace {

std::vector<uint8_t> Load(const char* name) {
    auto s = vtest::GeneratedStream(name);
    return s.path.empty() ? std::vector<uint8_t>() : vtest::ReadFile(s.path);
}

TEST(Facade, LookupAndDefaults) {
    legacy::avcodec_init();
    legacy::avcodec_init();
    legacy::avcodec_register_all();
    const legacy::AVCodec* codec = legacy::avcodec_find_decoder(legacy::CODEC_ID_H264);
    ASSERT_NE(codec, nullptr);
    EXPECT_STREQ(codec->name, "h264");
    EXPECT_NE(codec->decode, nullptr);
    EXPECT_NE(codec->close, nullptr);
    EXPECT_EQ(legacy::avcodec_find_decoder(legacy::CODEC_ID_NONE), nullptr);

    legacy::AVCodecContext* ctx = legacy::avcodec_alloc_context();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->time_base.num, 0);
    EXPECT_EQ(ctx->time_base.den, 1);
    EXPECT_EQ(ctx->sample_aspect_ratio.num, 0);
    EXPECT_EQ(ctx->sample_aspect_ratio.den, 1);
    EXPECT_EQ(ctx->hurry_up, 0);
    EXPECT_EQ(ctx->idct_algo, 0);
    EXPECT_EQ(ctx->thread_count, 1);
    EXPECT_EQ(ctx->codec, nullptr);
    EXPECT_EQ(legacy::avcodec_thread_init(ctx, 2), 0);
    EXPECT_EQ(ctx->thread_count, 2);

    legacy::AVFrame* frame = legacy::avcodec_alloc_frame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->pts, legacy::AV_NOPTS_VALUE);
    EXPECT_EQ(frame->key_frame, 1);
    EXPECT_EQ(frame->data[0], nullptr);

    // Calls on a context that is not open are refused cleanly.
    uint8_t unit[16] = {0, 0, 1, 0x65};
    int got = 7;
    EXPECT_EQ(legacy::avcodec_decode_video(ctx, frame, &got, unit, 4), -1);
    EXPECT_EQ(got, 0);
    legacy::avcodec_flush_buffers(ctx);
    EXPECT_EQ(legacy::avcodec_decode_video(nullptr, frame, &got, unit, 4), -1);
    EXPECT_LT(legacy::avcodec_open(ctx, nullptr), 0);
    EXPECT_LT(legacy::avcodec_open(nullptr, codec), 0);

    ASSERT_EQ(legacy::avcodec_open(ctx, codec), 0);
    EXPECT_EQ(ctx->codec, codec);
    EXPECT_LT(legacy::avcodec_open(ctx, codec), 0) << "a second open of an open context";
    EXPECT_EQ(legacy::avcodec_decode_video(ctx, frame, &got, nullptr, 4), -1);
    EXPECT_EQ(legacy::avcodec_decode_video(ctx, frame, &got, unit, -1), -1);
    EXPECT_EQ(legacy::avcodec_decode_video(ctx, frame, nullptr, unit, 4), -1);

    legacy::avcodec_free_context(&ctx);
    EXPECT_EQ(ctx, nullptr);
    legacy::avcodec_free_context(&ctx);
    legacy::av_free(frame);
}

TEST(Facade, AlignedAllocatorAndReduce) {
    for (size_t n : {size_t(1), size_t(15), size_t(1024), size_t(1) << 20}) {
        void* p = legacy::av_malloc(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        legacy::av_free(p);
    }
    EXPECT_EQ(legacy::av_malloc(0x7FFFFFF0), nullptr);
    EXPECT_EQ(legacy::av_malloc(SIZE_MAX), nullptr);
    EXPECT_EQ(legacy::av_mallocz(0x7FFFFFF0), nullptr);
    legacy::av_free(nullptr);

    struct { int64_t num, den; int n, d; } cases[] = {
        {1920 * 1, 1080 * 1, 16, 9}, {1440 * 4, 1080 * 3, 16, 9}, {176 * 0, 144 * 1, 0, 1},
        {720 * 16, 576 * 15, 4, 3}, {1000003, 1000000, 1, 1},
    };
    for (const auto& c : cases) {
        int n = -1, d = -1;
        legacy::av_reduce(&n, &d, c.num, c.den, 256);
        EXPECT_EQ(n, c.n) << c.num << "/" << c.den;
        EXPECT_EQ(d, c.d) << c.num << "/" << c.den;
    }
}

// Every generated fixture, one unit per call: the same pictures as the reference, in order,
// the same count once the held pictures are drained.
class FacadeReference : public testing::TestWithParam<std::string> {};

TEST_P(FacadeReference, MatchesReferenceDecode) {
    VTEST_REQUIRE_FIXTURES();
    auto s = vtest::GeneratedStream(GetParam());
    ASSERT_FALSE(s.path.empty());
    Decoder d;
    ASSERT_TRUE(d.Open());
    std::vector<int> results;
    auto pics = etest::DecodeAnnexB(d, vtest::ReadFile(s.path), &results);
    for (size_t i = 0; i < results.size(); i++) ASSERT_GE(results[i], 0) << "call " << i;
    EXPECT_TRUE(SameAsReference(Md5s(pics), RefMd5s(s.refNoLoopFilter)));
}

INSTANTIATE_TEST_SUITE_P(Generated, FacadeReference,
                         testing::Values("cavlc_baseline", "cabac_main_b", "cabac_high_8x8_wp",
                                         "slices_cabac", "slices_cavlc", "mbaff_cabac", "sar_4_3",
                                         "sar_1_1", "cabac_720p", "size_change"));

TEST(Facade, ReportedFields) {
    VTEST_REQUIRE_FIXTURES();
    struct Case {
        const char* name;
        int sarNum, sarDen, tbNum, tbDen, width, height, interlaced;
    } cases[] = {
        {"sar_4_3", 4, 3, 1, 25, 176, 144, 0},
        {"sar_1_1", 1, 1, 1, 25, 176, 144, 0},
        {"cabac_720p", 1, 1, 1, 25, 1280, 720, 0},
        {"mbaff_cabac", 1, 1, 1, 25, 352, 288, 1},
        // Shared streams (skipped when absent): 29.97 fps timing; no VUI at all; field pictures.
        {"jcodec/scale_list.264", 1, 1, 1001, 30000, 0, 0, 0},
        {"openh264/BA1_Sony_D.jsv", 0, 1, 0, 1, 176, 144, 0},
        {"fate-samples/FRext/HPCAFL_BRCM_C.264", 0, 1, 0, 1, 352, 288, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data;
        if (std::strchr(c.name, '/')) {
            if (vtest::TestdataDir().empty()) continue;
            data = vtest::ReadFile(vtest::TestdataDir() + "/" + c.name);
        } else {
            data = Load(c.name);
        }
        ASSERT_FALSE(data.empty());
        Decoder d;
        ASSERT_TRUE(d.Open());
        auto pics = etest::DecodeAnnexB(d, data);
        ASSERT_FALSE(pics.empty());
        EXPECT_EQ(d.ctx()->sample_aspect_ratio.num, c.sarNum);
        EXPECT_EQ(d.ctx()->sample_aspect_ratio.den, c.sarDen);
        EXPECT_EQ(d.ctx()->time_base.num, c.tbNum);
        EXPECT_EQ(d.ctx()->time_base.den, c.tbDen);
        if (c.width) {
            EXPECT_EQ(d.ctx()->width, c.width);
            EXPECT_EQ(d.ctx()->height, c.height);
        }
        for (const auto& p : pics) EXPECT_EQ(p.interlaced, c.interlaced);
    }
}

// A copy of SPS `nal` (without start code) whose VUI only says that picture-timing SEI carries
// pic_struct (no timing, no HRD, no restrictions). Empty for syntax this does not handle.
std::vector<uint8_t> WithPicStructVui(const std::vector<uint8_t>& nal) {
    auto rbsp = etest::Unescape(std::vector<uint8_t>(nal.begin() + 1, nal.end()));
    etest::BitReader r(rbsp);
    etest::BitWriter w;
    auto u = [&](int n) { uint32_t v = r.U(n); w.U(v, n); return v; };
    auto ue = [&]() { uint32_t v = r.Ue(); w.Ue(v); return v; };
    uint32_t profile = u(8);
    u(16);  // constraint flags, level
    ue();   // sps id
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244) {
        if (ue() == 3) u(1);  // chroma format, separate colour planes
        ue();
        ue();
        u(1);
        if (u(1)) return {};  // scaling matrices
    }
    ue();  // log2_max_frame_num - 4
    uint32_t pocType = ue();
    if (pocType == 0) ue();
    if (pocType == 1) return {};
    ue();
    u(1);
    ue();
    ue();
    if (!u(1)) u(1);  // frame_mbs_only, mb_adaptive_frame_field
    u(1);
    if (u(1)) {
        for (int i = 0; i < 4; i++) ue();
    }
    r.U(1);  // the VUI is replaced
    w.U(1, 1);
    w.U(0, 5);  // aspect, overscan, video signal, chroma location, timing
    w.U(0, 2);  // NAL and VCL HRD
    w.U(1, 1);  // pic_struct_present_flag
    w.U(0, 1);  // bitstream restriction
    w.U(1, 1);  // stop bit
    std::vector<uint8_t> out = {nal[0]};
    auto esc = etest::Escape(w.data());
    out.insert(out.end(), esc.begin(), esc.end());
    return out;
}

// The interlaced flag tells how a picture was coded (field pictures and MBAFF frames), whatever
// the pic_struct of a picture-timing SEI says: progressive frames flagged as field pairs stay
// progressive, MBAFF frames flagged as frames stay interlaced.
// Pictures in other sample layouts than 8-bit 4:2:0 (a monochrome stream gives 4:2:0 with
// neutral chroma): each picture says its bit depth and chroma format, the end of the stream
// drains them all, and two threads give exactly the pictures of one (the pipelined slice decoder
// takes only 8-bit 4:2:0 CABAC slices; every other slice keeps the library's slice decoding).
TEST(Facade, SampleLayoutsAreReportedAndKeptOutOfThePipeline) {
    VTEST_REQUIRE_FIXTURES();
    const struct {
        const char* name;
        int bitDepth;
        int chromaFormat;
    } cases[] = {
        {"cabac_main_b", 8, legacy::CHROMA_420},      {"gray_cabac", 8, legacy::CHROMA_420},
        {"high10_cabac", 10, legacy::CHROMA_420},     {"yuv422_cabac", 8, legacy::CHROMA_422},
        {"yuv444_cabac", 8, legacy::CHROMA_444},      {"yuv444_lossless", 8, legacy::CHROMA_444},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> data = vtest::ReadFile(vtest::FixtureDir() + "/" + c.name + ".264");
        ASSERT_FALSE(data.empty());
        std::vector<std::string> md5s[2];
        for (int threads : {1, 2}) {
            etest::DecoderOptions o;
            o.threads = threads;
            Decoder d(o);
            ASSERT_TRUE(d.Open());
            const std::vector<etest::Picture> pics = etest::DecodeAnnexB(d, data);
            EXPECT_EQ(0, d.CountResults(-1));
            for (const etest::Picture& p : pics) {
                EXPECT_EQ(c.bitDepth, p.bitDepth);
                EXPECT_EQ(c.chromaFormat, p.chromaFormat);
            }
            md5s[threads - 1] = Md5s(pics);
        }
        if (std::string(c.name) == "cabac_main_b")
            EXPECT_EQ(md5s[0], RefMd5s(vtest::GeneratedStream(c.name).refNoLoopFilter));
        else
            EXPECT_EQ(6u, md5s[0].size());
        EXPECT_EQ(md5s[0], md5s[1]);
    }
}

TEST(Facade, InterlacedFlagFollowsTheCoding) {
    VTEST_REQUIRE_FIXTURES();
    struct Case {
        const char* name;
        uint8_t picStructPayload;  // pic_struct, clock_timestamp_flag(s), alignment
        int interlaced;
    } cases[] = {
        {"cavlc_baseline", 0x32, 0},  // pic_struct 3 (top field, bottom field), two clock flags
        {"cabac_main_b", 0x12, 0},    // pic_struct 1 (top field), one clock flag
        {"mbaff_cabac", 0x04, 1},     // pic_struct 0 (frame), one clock flag
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto data = Load(c.name);
        ASSERT_FALSE(data.empty());
        std::vector<uint8_t> stream;
        const std::vector<uint8_t> sei = {0x06, 0x01, 0x01, c.picStructPayload, 0x80};
        for (const auto& nal : etest::NalPayloads(data)) {
            int type = nal[0] & 31;
            std::vector<uint8_t> unit = nal;
            if (type == 7) {
                unit = WithPicStructVui(nal);
                ASSERT_FALSE(unit.empty());
            }
            bool firstSlice = (type == 1 || type == 5) && (nal[1] & 0x80);
            if (firstSlice) {
                auto s = etest::AnnexB(sei);
                stream.insert(stream.end(), s.begin(), s.end());
            }
            auto a = etest::AnnexB(unit);
            stream.insert(stream.end(), a.begin(), a.end());
        }
        Decoder d;
        ASSERT_TRUE(d.Open());
        auto pics = etest::DecodeAnnexB(d, stream);
        ASSERT_GT(pics.size(), 10u);
        for (size_t i = 0; i < pics.size(); i++) EXPECT_EQ(pics[i].interlaced, c.interlaced) << i;
    }
}

TEST(Facade, PictureTypes) {
    VTEST_REQUIRE_FIXTURES();
    {
        Decoder d;
        ASSERT_TRUE(d.Open());
        auto pics = etest::DecodeAnnexB(d, Load("cavlc_baseline"));
        ASSERT_EQ(pics.size(), 30u);
        for (size_t i = 0; i < pics.size(); i++)
            EXPECT_EQ(pics[i].pictType, i % 15 == 0 ? legacy::FF_I_TYPE : legacy::FF_P_TYPE) << i;
    }
    {
        Decoder d;
        ASSERT_TRUE(d.Open());
        auto pics = etest::DecodeAnnexB(d, Load("cabac_main_b"));
        int count[8] = {};
        for (const auto& p : pics) count[p.pictType & 7]++;
        EXPECT_EQ(pics[0].pictType, legacy::FF_I_TYPE);
        EXPECT_GT(count[legacy::FF_P_TYPE], 0);
        EXPECT_GT(count[legacy::FF_B_TYPE], 0);
        EXPECT_EQ(count[legacy::FF_I_TYPE] + count[legacy::FF_P_TYPE] + count[legacy::FF_B_TYPE],
                  static_cast<int>(pics.size()));
    }
}

// A flush in the middle of the first GOP drops what was held; decoding goes on and, from the next
// IDR, gives the reference's pictures again.
TEST(Facade, FlushMidStreamThenIdrDecodesOn) {
    VTEST_REQUIRE_FIXTURES();
    auto s = vtest::GeneratedStream("cavlc_baseline");  // IDR every 15, P only
    auto data = vtest::ReadFile(s.path);
    auto ref = RefMd5s(s.refNoLoopFilter);
    ASSERT_EQ(ref.size(), 30u);
    auto units = vtest::SplitAnnexB(data);
    Decoder d;
    ASSERT_TRUE(d.Open());
    int slices = 0;
    size_t afterFlush = 0;
    for (const auto& u : units) {
        int type = vtest::UnitType(data.data(), u);
        ASSERT_GE(d.Decode(data.data() + u.offset, u.size), 0);
        if (type == 1 || type == 5) slices++;
        if (slices == 7 && !afterFlush) {
            d.Flush();
            afterFlush = d.pictures().size();
        }
    }
    d.Drain();
    std::vector<std::string> after;
    for (size_t i = afterFlush; i < d.pictures().size(); i++) after.push_back(d.pictures()[i].md5);
    auto idr = std::find(after.begin(), after.end(), ref[15]);
    ASSERT_NE(idr, after.end()) << "the IDR after the flush did not come out";
    EXPECT_TRUE(SameAsReference(std::vector<std::string>(idr, after.end()),
                                std::vector<std::string>(ref.begin() + 15, ref.end())));
}

// The close sequence, then avcodec_open on the same context: the same stream decodes again to
// the same pictures; the context keeps its settings.
TEST(Facade, CloseSequenceAndReopenDecodeIdentically) {
    VTEST_REQUIRE_FIXTURES();
    auto data = Load("cabac_main_b");
    Decoder d;
    ASSERT_TRUE(d.Open());
    auto first = Md5s(etest::DecodeAnnexB(d, data));
    ASSERT_FALSE(first.empty());
    const int width = d.ctx()->width, height = d.ctx()->height;
    d.CloseSequence();
    EXPECT_EQ(d.ctx()->codec, nullptr);
    EXPECT_EQ(d.ctx()->priv_data, nullptr);
    EXPECT_EQ(d.ctx()->thread_count, 1);
    EXPECT_EQ(d.ctx()->time_base.den, 25) << "the time base survives the close";
    ASSERT_TRUE(d.Open());
    // Until the reopened decoder has set up the stream, the context keeps what was written last.
    auto units = vtest::SplitAnnexB(data);
    ASSERT_EQ(vtest::UnitType(data.data(), units[0]), 7);
    EXPECT_GE(d.Decode(data.data() + units[0].offset, units[0].size), 0);
    EXPECT_EQ(d.ctx()->time_base.num, 1);
    EXPECT_EQ(d.ctx()->time_base.den, 25);
    EXPECT_EQ(d.ctx()->width, width);
    EXPECT_EQ(d.ctx()->height, height);
    EXPECT_EQ(d.ctx()->pix_fmt, 0);
    auto second = Md5s(etest::DecodeAnnexB(d, data));
    EXPECT_EQ(first, second);
}

// The last picture stays readable until the next one is output, also across a flush.
TEST(Facade, PictureStaysValidUntilNextOutput) {
    VTEST_REQUIRE_FIXTURES();
    auto s = vtest::GeneratedStream("cavlc_baseline");
    auto data = vtest::ReadFile(s.path);
    auto units = vtest::SplitAnnexB(data);
    Decoder d;
    ASSERT_TRUE(d.Open());
    size_t i = 0;
    for (; i < units.size() && d.pictures().empty(); i++)
        d.Decode(data.data() + units[i].offset, units[i].size);
    ASSERT_FALSE(d.pictures().empty());
    std::string md5 = d.pictures().back().md5;
    d.Flush();
    const uint8_t* planes[3] = {d.frame()->data[0], d.frame()->data[1], d.frame()->data[2]};
    const int strides[3] = {d.frame()->linesize[0], d.frame()->linesize[1], d.frame()->linesize[2]};
    EXPECT_EQ(vtest::FrameMd5(planes, strides, d.ctx()->width, d.ctx()->height), md5);
}

}  // namespace

namespace {

std::vector<std::string> SharedNames() {
    std::vector<std::string> v;
    for (const auto& s : vtest::SharedStreams()) v.push_back(s.name);
    if (v.empty()) v.push_back("none");
    return v;
}

// The shared real streams that the reference decodes cleanly, one unit per call: every picture.
class FacadeShared : public testing::TestWithParam<std::string> {};

// Streams on which the recovery rules legitimately end with fewer pictures than the reference.
enum class Recovery { None, NoFutureRef, IncompletePictures };
Recovery ExpectedRecovery(const std::string& name) {
    // B pictures after the last reference in output order (no reference at or after them): -88,
    // and the filter's flush drops what was queued.
    // Where the rule fires (the file's NAL units counted from 0; order counts as
    // the standard derives them from pic_order_cnt_lsb, checked against an independent parse of
    // the slice headers; the engine's own counts are these plus 65536 after an IDR picture):
    // - FRExt1_Panasonic and FRExt3_Panasonic: unit 10, B frame (frame_num 2), count 8; short-term
    //   references: the IDR frame at 0 and the P frame at 6. No long-term references.
    // - FRExt4_Panasonic: unit 14, B frame (frame_num 2), count 8; short-term references: the IDR
    //   frame at 0 and the P field pair with top 6 and bottom 7 (its count: 6).
    // - FRExt_MMCO4_Sony_B: unit 138, B frame (frame_num 24), count 43; short-term references at
    //   38 and 42; the later pictures at 44 and 46 are long-term (indexes 0 and 1) and do not
    //   count. After the flush, unit 168, B frame (frame_num 29), count 53; short-term references
    //   at 48, 50 and 52, one long-term at 56.
    // No other shared stream gives -88.
    for (const char* n : {"fate-samples/FRext/FRExt1_Panasonic.avc", "fate-samples/FRext/FRExt3_Panasonic.avc",
                          "fate-samples/FRext/FRExt4_Panasonic.avc", "fate-samples/FRext/FRExt_MMCO4_Sony_B.264"})
        if (name == n) return Recovery::NoFutureRef;
    // Pictures whose last slices are missing are never completed, hence never output.
    if (name == "openh264/Error_I_P.264") return Recovery::IncompletePictures;
    return Recovery::None;
}

TEST_P(FacadeShared, MatchesReferenceDecode) {
    VTEST_REQUIRE_SHARED();
    const vtest::Stream* s = nullptr;
    static const auto all = vtest::SharedStreams();
    for (const auto& x : all)
        if (x.name == GetParam()) s = &x;
    ASSERT_NE(s, nullptr);
    etest::DecoderOptions o;
    o.recover = true;
    Decoder d(o);
    ASSERT_TRUE(d.Open());
    auto ours = Md5s(etest::DecodeAnnexB(d, vtest::ReadFile(s->path)));
    auto ref = RefMd5s(s->refNoLoopFilter);
    switch (ExpectedRecovery(GetParam())) {
    case Recovery::None:
        for (size_t i = 0; i < d.results().size(); i++) ASSERT_GE(d.results()[i], 0) << "call " << i;
        EXPECT_TRUE(SameAsReference(ours, ref, 0));
        break;
    case Recovery::NoFutureRef: {
        // Up to the first -88 the pictures are the reference's; after the flush decoding resumes
        // at an intra slice, with references that may be gone.
        ASSERT_GT(d.CountResults(legacy::FF_ERR_NO_FUTURE_REF), 0);
        size_t n = d.picturesBeforeFirstError();
        std::vector<std::string> head(ours.begin(), ours.begin() + n);
        ASSERT_LE(n, ref.size());
        EXPECT_TRUE(SameAsReference(head, std::vector<std::string>(ref.begin(), ref.begin() + n), 0));
        EXPECT_LT(ours.size(), ref.size());
        break;
    }
    case Recovery::IncompletePictures:
        EXPECT_TRUE(etest::SubsequenceOfReference(ours, ref));
        EXPECT_LT(ours.size(), ref.size());
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Shared, FacadeShared, testing::ValuesIn(SharedNames()), etest::ParamName);

}  // namespace
