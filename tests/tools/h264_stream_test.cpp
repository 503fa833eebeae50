// The hosts' byte-stream helpers: unit splitting, the AVC1 conversion and its sequence header,
// and the picture size read from sequence parameter sets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "h264_stream.h"

using namespace vantrel::host;

namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int b : v) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// A small stream: SPS (10 bytes), PPS (4 bytes), an IDR slice and a P slice, with a 4-byte start
// code, a 3-byte one and trailing zeros.
std::vector<uint8_t> SmallStream() {
    return Bytes({0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xB0, 0x4B, 0x10, 0x80,  // SPS
                  0, 0, 1, 0x68, 0xCB, 0x83, 0xCB,                                       // PPS
                  0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x03, 0x01, 0x00,                  // IDR + 1 trailing zero
                  0, 0, 1, 0x41, 0x9A, 0x02});                                           // P slice
}

}  // namespace

TEST(H264Stream, SplitsAtThreeByteStartCodesAndTrimsTrailingZeros) {
    std::vector<uint8_t> s = SmallStream();
    std::vector<AnnexBUnit> u = SplitAnnexBUnits(s.data(), s.size());
    ASSERT_EQ(u.size(), 4u);
    // The leading zero of a 4-byte start code stays with the unit before it.
    EXPECT_EQ(u[0].offset, 1u);
    EXPECT_EQ(u[1].offset, 14u);
    EXPECT_EQ(u[0].size, 13u);
    EXPECT_EQ(u[0].payloadSize, 10u);  // the next unit's leading zero is not payload
    EXPECT_EQ(u[2].type, 5);
    EXPECT_EQ(u[2].payloadSize, 6u);  // 65 88 84 00 03 01; the trailing zero is trimmed
    EXPECT_EQ(u[3].offset + u[3].size, s.size());
    EXPECT_TRUE(StartsPicture(s.data() + u[2].payloadOffset, u[2].payloadSize));
    EXPECT_TRUE(StartsPicture(s.data() + u[3].payloadOffset, u[3].payloadSize));
    EXPECT_FALSE(StartsPicture(s.data() + u[0].payloadOffset, u[0].payloadSize));
    // Nothing but junk, and a start code with no byte behind it: no unit.
    std::vector<uint8_t> junk = Bytes({1, 2, 3, 0, 0, 1});
    EXPECT_TRUE(SplitAnnexBUnits(junk.data(), junk.size()).empty());
    EXPECT_TRUE(SplitAnnexBUnits(nullptr, 10).empty());
}

TEST(H264Stream, Avc1SequenceHeaderAndLengthsByteForByte) {
    std::vector<uint8_t> s = SmallStream();
    struct Case {
        int lengthSize;
        std::vector<uint8_t> data;
    } cases[] = {
        {1, Bytes({6, 0x65, 0x88, 0x84, 0x00, 0x03, 0x01, 3, 0x41, 0x9A, 0x02})},
        {2, Bytes({0, 6, 0x65, 0x88, 0x84, 0x00, 0x03, 0x01, 0, 3, 0x41, 0x9A, 0x02})},
        {3, Bytes({0, 0, 6, 0x65, 0x88, 0x84, 0x00, 0x03, 0x01, 0, 0, 3, 0x41, 0x9A, 0x02})},
        {4, Bytes({0, 0, 0, 6, 0x65, 0x88, 0x84, 0x00, 0x03, 0x01, 0, 0, 0, 3, 0x41, 0x9A, 0x02})},
    };
    const std::vector<uint8_t> header = Bytes({0x00, 0x0A, 0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xB0, 0x4B,
                                               0x10, 0x80, 0x00, 0x04, 0x68, 0xCB, 0x83, 0xCB});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lengthSize);
        Avc1Stream a;
        std::string why;
        ASSERT_TRUE(ConvertAnnexBToAvc1(s.data(), s.size(), c.lengthSize, &a, &why)) << why;
        EXPECT_EQ(a.sequenceHeader, header);
        EXPECT_EQ(a.data, c.data);
        std::vector<uint8_t> back;
        ASSERT_TRUE(ConvertAvc1ToAnnexB(a, &back, &why)) << why;
        std::vector<uint8_t> expect = Bytes({0, 0, 0, 1});
        expect.insert(expect.end(), s.begin() + 4, s.begin() + 14);
        for (auto part : {Bytes({0, 0, 0, 1, 0x68, 0xCB, 0x83, 0xCB}),
                          Bytes({0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x03, 0x01}),
                          Bytes({0, 0, 0, 1, 0x41, 0x9A, 0x02})})
            expect.insert(expect.end(), part.begin(), part.end());
        EXPECT_EQ(back, expect);
    }
}

TEST(H264Stream, Avc1ConversionRefusals) {
    std::vector<uint8_t> s = SmallStream();
    Avc1Stream a;
    std::string why;
    EXPECT_FALSE(ConvertAnnexBToAvc1(s.data(), s.size(), 0, &a, &why));
    EXPECT_FALSE(ConvertAnnexBToAvc1(s.data(), s.size(), 5, &a, &why));
    EXPECT_FALSE(ConvertAnnexBToAvc1(nullptr, 0, 4, &a, &why));
    // A unit of 300 bytes does not fit a 1-byte length.
    std::vector<uint8_t> big = s;
    std::vector<uint8_t> slice(300, 0x11);
    slice[0] = 0x41;
    big.insert(big.end(), {0, 0, 1});
    big.insert(big.end(), slice.begin(), slice.end());
    EXPECT_FALSE(ConvertAnnexBToAvc1(big.data(), big.size(), 1, &a, &why));
    EXPECT_NE(why.find("does not fit"), std::string::npos);
    EXPECT_TRUE(ConvertAnnexBToAvc1(big.data(), big.size(), 2, &a, &why));
    // No parameter sets before the first slice.
    std::vector<uint8_t> noPs(s.begin() + 21, s.end());
    EXPECT_FALSE(ConvertAnnexBToAvc1(noPs.data(), noPs.size(), 4, &a, &why));
    // Malformed length-prefixed runs.
    std::vector<UnitRange> u;
    for (auto bad : {Bytes({0, 5, 1, 2}), Bytes({0}), Bytes({0, 0, 1, 2})})
        EXPECT_FALSE(ParseLengthPrefixed(bad.data(), bad.size(), 2, &u, &why));
}

// Every generated fixture and shared stream: the split agrees with the test helpers' framer model,
// the AVC1 form converts back to the same units, and the parameter set gives the reference size.
TEST(H264Stream, RealStreamsSplitConvertAndGiveTheirSize) {
    VTEST_REQUIRE_FIXTURES();
    for (const vtest::Stream& st : vtest::AllStreams()) {
        SCOPED_TRACE(st.name);
        std::vector<uint8_t> d = vtest::ReadFile(st.path);
        ASSERT_FALSE(d.empty());
        std::vector<AnnexBUnit> mine = SplitAnnexBUnits(d.data(), d.size());
        std::vector<vtest::Unit> ref = vtest::SplitAnnexB(d);
        ASSERT_EQ(mine.size(), ref.size());
        for (size_t i = 0; i < mine.size(); ++i) {
            ASSERT_EQ(mine[i].offset, ref[i].offset);
            ASSERT_EQ(mine[i].size, ref[i].size);
        }

        Avc1Stream a;
        std::string why;
        if (ConvertAnnexBToAvc1(d.data(), d.size(), 4, &a, &why)) {
            std::vector<uint8_t> back;
            ASSERT_TRUE(ConvertAvc1ToAnnexB(a, &back, &why)) << why;
            std::vector<AnnexBUnit> again = SplitAnnexBUnits(back.data(), back.size());
            std::vector<AnnexBUnit> nonEmpty;
            for (const AnnexBUnit& u : mine)
                if (u.payloadSize) nonEmpty.push_back(u);
            ASSERT_EQ(again.size(), nonEmpty.size());
            // Parameter sets before the first slice first, then the rest in stream order.
            std::vector<const AnnexBUnit*> header, rest;
            bool slice = false;
            for (const AnnexBUnit& u : nonEmpty) {
                if (IsSliceUnit(u.type)) slice = true;
                (!slice && (u.type == 7 || u.type == 8) ? header : rest).push_back(&u);
            }
            EXPECT_FALSE(header.empty());
            std::vector<const AnnexBUnit*> expected = header;
            expected.insert(expected.end(), rest.begin(), rest.end());
            ASSERT_EQ(expected.size(), again.size());
            for (size_t i = 0; i < again.size(); ++i)
                ASSERT_EQ(0, std::memcmp(back.data() + again[i].payloadOffset, d.data() + expected[i]->payloadOffset,
                                         expected[i]->payloadSize))
                    << "unit " << i;
        }

        // The first parameter set's size is that of the reference's first picture.
        SpsInfo info;
        std::vector<vtest::RefFrame> frames = vtest::ReadFrameMd5(st.refNoLoopFilter);
        if (!frames.empty() && FindStreamSps(d.data(), d.size(), &info)) {
            const int w = info.width, h = info.height;
            EXPECT_EQ(frames[0].size, w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2)) << w << "x" << h;
        }
    }
}

TEST(H264Stream, SampleAspectRatioFromTheParameterSet) {
    VTEST_REQUIRE_FIXTURES();
    struct {
        const char* name;
        int num, den;
    } cases[] = {{"sar_4_3", 4, 3}, {"sar_1_1", 1, 1}};
    for (auto& c : cases) {
        vtest::Stream st = vtest::GeneratedStream(c.name);
        if (st.path.empty()) continue;
        std::vector<uint8_t> d = vtest::ReadFile(st.path);
        SpsInfo info;
        ASSERT_TRUE(FindStreamSps(d.data(), d.size(), &info)) << c.name;
        EXPECT_EQ(info.sarNum, c.num) << c.name;
        EXPECT_EQ(info.sarDen, c.den) << c.name;
    }
}

TEST(H264Stream, DamagedParameterSetsAreRefused) {
    VTEST_REQUIRE_FIXTURES();
    vtest::Stream st = vtest::GeneratedStream("cavlc_baseline");
    std::vector<uint8_t> d = vtest::ReadFile(st.path);
    const AnnexBUnit* sps = nullptr;
    std::vector<AnnexBUnit> units = SplitAnnexBUnits(d.data(), d.size());
    for (const AnnexBUnit& u : units)
        if (u.type == 7 && !sps) sps = &u;
    ASSERT_NE(sps, nullptr);
    SpsInfo info;
    ASSERT_TRUE(ParseSps(d.data() + sps->payloadOffset, sps->payloadSize, &info));
    // Truncations that cut into the size fields fail cleanly; a non-SPS unit is refused.
    for (size_t n = 0; n < 5; ++n) EXPECT_FALSE(ParseSps(d.data() + sps->payloadOffset, n, &info)) << n;
    std::vector<uint8_t> s = SmallStream();
    EXPECT_FALSE(ParseSps(s.data() + 17, 4, &info));
    std::vector<uint8_t> zeros(64, 0x00);  // an Exp-Golomb code longer than 32 bits
    zeros[0] = 0x67;
    zeros[1] = 0x42;
    EXPECT_FALSE(ParseSps(zeros.data(), zeros.size(), &info));
}

// A High profile set with a scaling matrix: 176x144 as long as the first list's delta_scale values
// lie in -128..127; any other delta (up to the largest the reader takes) makes it no parameter set.
TEST(H264Stream, ScalingListDeltasOutsideTheirRangeAreRefused) {
    struct Bits {
        std::vector<uint8_t> out{0x67};
        int used = 8;
        void Put(uint64_t v, int n) {
            for (int i = n - 1; i >= 0; --i) {
                if (used == 8) out.push_back(0), used = 0;
                out.back() |= ((v >> i) & 1) << (7 - used++);
            }
        }
        void Ue(uint64_t v) {
            int n = 0;
            while ((v + 1) >> (n + 1)) ++n;
            Put(0, n);
            Put(v + 1, n + 1);
        }
        void Se(int64_t v) { Ue(v > 0 ? 2 * uint64_t(v) - 1 : 2 * uint64_t(-v)); }
    };
    auto sps = [](int64_t delta) {
        Bits b;
        b.Put(100, 8), b.Put(0, 8), b.Put(31, 8);  // profile, constraints, level
        b.Ue(0), b.Ue(1), b.Ue(0), b.Ue(0), b.Put(0, 1);  // id, 4:2:0, 8 bits, no bypass
        // The matrix: list 0 with the delta, then one that ends the list (its next scale 0).
        const int64_t next = ((8 + delta) % 256 + 256) % 256;
        b.Put(1, 1), b.Put(1, 1), b.Se(delta), b.Se(next <= 128 ? -next : 256 - next), b.Put(0, 7);
        b.Ue(0), b.Ue(2), b.Ue(1), b.Put(0, 1);  // frame_num bits, order count type 2, refs
        b.Ue(10), b.Ue(8), b.Put(1, 1), b.Put(1, 1), b.Put(0, 1), b.Put(0, 1);  // 11x9, no VUI
        b.Put(1, 1);  // stop bit
        return b.out;
    };
    for (int64_t delta : {int64_t{-128}, int64_t{127}}) {
        SpsInfo info;
        std::vector<uint8_t> n = sps(delta);
        ASSERT_TRUE(ParseSps(n.data(), n.size(), &info)) << delta;
        EXPECT_EQ(176, info.width);
        EXPECT_EQ(144, info.height);
    }
    for (int64_t delta : {int64_t{-129}, int64_t{128}, int64_t{200}, int64_t{INT32_MAX}, -int64_t{INT32_MAX}}) {
        SpsInfo info;
        std::vector<uint8_t> n = sps(delta);
        EXPECT_FALSE(ParseSps(n.data(), n.size(), &info)) << delta;
    }
}
