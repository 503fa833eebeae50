// Which slices the engine admits: predicted slices wait for an intra slice, B slices for a
// previous picture, the rest of a picture dropped by a flush waits for the next picture, slice
// types above 9 are refused, and the hurry-up levels.
#include <gtest/gtest.h>

#include <algorithm>

#include "bitstream_util.h"
#include "decode_util.h"

using etest::Decoder;
using etest::FirstMbZero;
using etest::IsSlice;
using etest::Load;
using etest::Loaded;
using etest::RefIdc;
using etest::Type;
using etest::Md5s;
using etest::RefMd5s;
using etest::SameAsReference;
using etest::DecodeRange;
using etest::DecodeUnit;

namespace {


std::vector<uint8_t> Payload(const Loaded& l, size_t i) {
    const auto& u = l.units[i];
    std::vector<uint8_t> p(l.data.begin() + u.offset + 3, l.data.begin() + u.offset + u.size);
    while (!p.empty() && p.back() == 0) p.pop_back();
    return p;
}

std::vector<std::string> After(const std::vector<etest::Picture>& pics, size_t from) {
    std::vector<std::string> v;
    for (size_t i = from; i < pics.size(); i++) v.push_back(pics[i].md5);
    return v;
}

// Index of the first unit of NAL type `type` at or after `from`.
size_t Find(const Loaded& l, int type, size_t from = 0) {
    for (size_t i = from; i < l.units.size(); i++)
        if (Type(l, i) == type) return i;
    return l.units.size();
}

// A stream that begins with P pictures (its IDR removed): every P slice is skipped without an
// error until the next IDR; from there the pictures are the reference's.
TEST(Admission, StreamStartingWithPredictedPictures) {
    VTEST_REQUIRE_FIXTURES();
    auto l = Load("cavlc_baseline");  // IDR at pictures 0 and 15, P otherwise
    ASSERT_TRUE(l.ok);
    size_t idr0 = Find(l, 5), idr1 = Find(l, 5, idr0 + 1);
    ASSERT_LT(idr1, l.units.size());
    Decoder d;
    ASSERT_TRUE(d.Open());
    std::vector<int> results;
    DecodeRange(d, l, 0, idr0, &results);            // SPS, PPS
    DecodeRange(d, l, idr0 + 1, idr1, &results);     // the P pictures of the first GOP
    for (int r : results) EXPECT_GE(r, 0);
    EXPECT_TRUE(d.pictures().empty());
    DecodeRange(d, l, idr1, l.units.size(), &results);
    d.Drain();
    for (int r : results) EXPECT_GE(r, 0);
    EXPECT_TRUE(SameAsReference(Md5s(d.pictures()), std::vector<std::string>(l.ref.begin() + 15, l.ref.end())));
}

// Admission of each slice type, seen through a full picture pool: a slice that is admitted tries
// to start a picture and meets -99; a refused one is skipped (non-negative, nothing started).
TEST(Admission, SliceTypesThroughFullPool) {
    VTEST_REQUIRE_FIXTURES();
    auto l = Load("cavlc_baseline");
    ASSERT_TRUE(l.ok);
    size_t sps = Find(l, 7), pps = Find(l, 8), idr = Find(l, 5), p = Find(l, 1);
    ASSERT_LT(p, l.units.size());
    etest::StreamParams params;
    ASSERT_TRUE(etest::ParseParams(Payload(l, sps), Payload(l, pps), &params));
    auto pSlice = etest::AnnexB(Payload(l, p));
    auto asType = [&](size_t unit, unsigned type) {
        auto n = etest::RewriteSlice(Payload(l, unit), params, type);
        EXPECT_FALSE(n.empty()) << "rewrite to type " << type;
        return etest::AnnexB(n);
    };
    struct Step {
        const char* what;
        std::vector<uint8_t> unit;
        bool admitted;
    };
    std::vector<Step> steps = {
        {"P before any I slice", pSlice, false},
        {"P as type 5", asType(p, 5), false},
        {"slice type 10", asType(p, 10), false},
        {"slice type 15", asType(p, 15), false},
        {"SP before any I slice", asType(p, 3), true},
        {"SP as type 8", asType(p, 8), true},
        {"SI", asType(idr, 4), true},
        {"P after an SI slice", pSlice, false},
        {"I (its picture cannot start)", etest::AnnexB(Payload(l, idr)), true},
        {"P after the I slice", pSlice, true},
        {"P as type 5 after the I slice", asType(p, 5), true},
        {"slice type 12 after the I slice", asType(p, 12), false},
    };
    Decoder d;
    ASSERT_TRUE(d.Open());
    DecodeRange(d, l, 0, idr);  // parameter sets
    ASSERT_GT(legacy_test_fill_picture_pool(d.ctx(), 0), 30);
    for (const auto& s : steps) {
        int r = d.Decode(s.unit.data(), s.unit.size());
        if (s.admitted)
            EXPECT_EQ(r, legacy::FF_ERR_NO_FREE_PICTURE) << s.what;
        else
            EXPECT_GE(r, 0) << s.what;
        EXPECT_FALSE(d.gotPicture()) << s.what;
    }
}

// B slices wait for a previous picture: the B pictures decoded right after the first I picture
// (before any other reference picture started) are refused.
TEST(Admission, BSlicesNeedAPreviousPicture) {
    VTEST_REQUIRE_FIXTURES();
    auto l = Load("cabac_main_b");
    ASSERT_TRUE(l.ok);
    size_t idr = Find(l, 5), p = Find(l, 1, idr + 1);
    ASSERT_LT(p, l.units.size());
    // A B slice straight after the IDR (its P removed): refused, so it meets no full pool.
    size_t b = p + 1;
    while (b < l.units.size() && (Type(l, b) != 1 || (l.data[l.units[b].offset + 3] >> 5) != 0)) b++;
    ASSERT_LT(b, l.units.size());
    Decoder d;
    ASSERT_TRUE(d.Open());
    DecodeRange(d, l, 0, idr + 1);
    ASSERT_GT(legacy_test_fill_picture_pool(d.ctx(), 0), 30);
    EXPECT_GE(DecodeUnit(d, l, b), 0);
    // Once the next reference picture has started, B slices are admitted.
    Decoder e;
    ASSERT_TRUE(e.Open());
    DecodeRange(e, l, 0, p + 1);
    ASSERT_GT(legacy_test_fill_picture_pool(e.ctx(), 0), 28);
    EXPECT_EQ(DecodeUnit(e, l, b), legacy::FF_ERR_NO_FREE_PICTURE);
}

// The B gate after a mid-stream IDR: without a size change the previous pictures still count and
// a B slice right after the IDR (its P removed) is admitted (it meets the full pool); a size
// change tears the stream down, so there the B slice waits for the next reference picture.
TEST(Admission, BGateAfterASizeChange) {
    VTEST_REQUIRE_FIXTURES();
    struct Case {
        const char* name;
        bool admitted;
    } cases[] = {{"cabac_main_b", true}, {"size_change", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = Load(c.name);
        ASSERT_TRUE(l.ok);
        size_t idr = l.units.size();
        for (size_t i = 0; i < l.units.size(); i++)
            if (Type(l, i) == 5 && FirstMbZero(l, i)) idr = i;
        size_t p = Find(l, 1, idr + 1), b = p + 1;
        while (b < l.units.size() && (Type(l, b) != 1 || (l.data[l.units[b].offset + 3] >> 5) != 0)) b++;
        ASSERT_LT(b, l.units.size());
        Decoder d;
        ASSERT_TRUE(d.Open());
        DecodeRange(d, l, 0, idr + 1);
        ASSERT_GT(legacy_test_fill_picture_pool(d.ctx(), 0), 0);
        int r = DecodeUnit(d, l, b);
        if (c.admitted)
            EXPECT_EQ(r, legacy::FF_ERR_NO_FREE_PICTURE);
        else
            EXPECT_GE(r, 0);
    }
}

// An I slice naming a picture parameter set that never came is refused, yet it opens the gate:
// the P slices after it are admitted and decoded.
TEST(Admission, IntraSliceWithUnknownPpsOpensTheGate) {
    VTEST_REQUIRE_FIXTURES();
    auto l = Load("cavlc_baseline");
    ASSERT_TRUE(l.ok);
    size_t sps = Find(l, 7), pps = Find(l, 8), idr = Find(l, 5), idr1 = Find(l, 5, idr + 1);
    etest::StreamParams params;
    ASSERT_TRUE(etest::ParseParams(Payload(l, sps), Payload(l, pps), &params));
    auto bad = etest::AnnexB(etest::RewriteSlice(Payload(l, idr), params, 7, 9));
    ASSERT_GT(bad.size(), 3u);
    Decoder d;
    ASSERT_TRUE(d.Open());
    DecodeRange(d, l, 0, idr);
    EXPECT_GE(d.Decode(bad.data(), bad.size()), 0);
    EXPECT_FALSE(d.gotPicture());
    std::vector<int> results;
    DecodeRange(d, l, idr + 1, idr1, &results);
    for (int r : results) EXPECT_GE(r, 0);
    // The 14 P pictures come out (decoded against missing references).
    EXPECT_GE(d.pictures().size(), 12u);
}

// A flush in the middle of a picture: its remaining slices are refused (an I slice among them
// still sets the intra flag), and the next picture's first slice starts normally.
TEST(Admission, FlushInTheMiddleOfAPicture) {
    VTEST_REQUIRE_FIXTURES();
    auto l = Load("slices_cavlc");  // 3 slices per picture, IDR at pictures 0 and 10, no B
    ASSERT_TRUE(l.ok);
    size_t idr0 = Find(l, 5), idr1 = Find(l, 5, idr0 + 3);
    ASSERT_LT(idr1 + 3, l.units.size());
    ASSERT_EQ(Type(l, idr1 + 1), 5);
    Decoder d;
    ASSERT_TRUE(d.Open());
    DecodeRange(d, l, 0, idr1 + 1);  // up to the IDR picture's first slice
    size_t before = d.pictures().size();
    EXPECT_EQ(before, 10u);
    d.Flush();
    std::vector<int> results;
    DecodeRange(d, l, idr1 + 1, idr1 + 3, &results);  // the IDR's remaining two slices
    for (int r : results) EXPECT_GE(r, 0);
    EXPECT_EQ(d.pictures().size(), before) << "no half picture";
    // The P pictures after it are admitted (the refused I slices set the flag) and come out.
    DecodeRange(d, l, idr1 + 3, l.units.size(), &results);
    for (int r : results) EXPECT_GE(r, 0);
    EXPECT_GT(d.pictures().size(), before + 5);

    // The same flush in the middle of a P picture: nothing comes out until an intra slice.
    Decoder e;
    ASSERT_TRUE(e.Open());
    size_t p = idr0 + 3 * 3;  // first slice of picture 3
    ASSERT_EQ(Type(l, p), 1);
    ASSERT_TRUE(FirstMbZero(l, p));
    DecodeRange(e, l, 0, p + 1);
    size_t n = e.pictures().size();
    e.Flush();
    DecodeRange(e, l, p + 1, idr1, &results);
    EXPECT_EQ(e.pictures().size(), n);
    DecodeRange(e, l, idr1, l.units.size());
    e.Drain();
    EXPECT_TRUE(SameAsReference(After(e.pictures(), n), std::vector<std::string>(l.ref.begin() + 10, l.ref.end())));
}

// After a flush in the middle of a picture, any slice with first_mb_in_slice 0 ends the refusal
// of the dropped picture's slices, also one that the admission refuses (here a P slice before
// the intra slice): an I slice with first_mb_in_slice above 0 after it begins a picture (seen as
// -99 through a full pool). Without that slice the I slice is still refused.
TEST(Admission, RefusedFirstSliceEndsTheDroppedPicture) {
    VTEST_REQUIRE_FIXTURES();
    auto l = Load("slices_cavlc");  // 3 slices per picture, IDR at pictures 0 and 10, no B
    ASSERT_TRUE(l.ok);
    size_t idr0 = Find(l, 5), idr1 = Find(l, 5, idr0 + 3);
    size_t p3 = idr0 + 3 * 3, p4 = p3 + 3;  // first slices of pictures 3 and 4
    ASSERT_TRUE(Type(l, p3) == 1 && FirstMbZero(l, p3));
    ASSERT_TRUE(Type(l, p4) == 1 && FirstMbZero(l, p4));
    ASSERT_TRUE(Type(l, idr1 + 1) == 5 && !FirstMbZero(l, idr1 + 1));
    for (bool refusedFirstSlice : {true, false}) {
        SCOPED_TRACE(refusedFirstSlice ? "after a refused P slice with first_mb 0" : "straight after the flush");
        Decoder d;
        ASSERT_TRUE(d.Open());
        DecodeRange(d, l, 0, p3 + 1);
        d.Flush();
        if (refusedFirstSlice) {
            std::vector<int> r;
            DecodeRange(d, l, p4, p4 + 1, &r);
            EXPECT_GE(r[0], 0);
            EXPECT_FALSE(d.gotPicture());
        }
        ASSERT_GT(legacy_test_fill_picture_pool(d.ctx(), 0), 30);
        int r = DecodeUnit(d, l, idr1 + 1);
        if (refusedFirstSlice)
            EXPECT_EQ(r, legacy::FF_ERR_NO_FREE_PICTURE);
        else
            EXPECT_GE(r, 0);
    }
}

// Hurry-up levels on a stream with non-reference B pictures: 1 drops them (and only them),
// 2 drops nothing, 5 decodes nothing; a new level takes effect when the next picture starts.
TEST(Admission, HurryUpLevels) {
    VTEST_REQUIRE_FIXTURES();
    auto l = Load("cabac_main_b");
    ASSERT_TRUE(l.ok);
    Decoder full;
    ASSERT_TRUE(full.Open());
    auto all = etest::DecodeAnnexB(full, l.data);
    ASSERT_TRUE(SameAsReference(Md5s(all), l.ref));
    std::vector<std::string> noB;
    for (const auto& p : all)
        if (p.pictType != legacy::FF_B_TYPE) noB.push_back(p.md5);
    ASSERT_LT(noB.size(), all.size());

    for (int level : {1, 2, 5}) {
        SCOPED_TRACE(level);
        Decoder d;
        ASSERT_TRUE(d.Open());
        d.ctx()->hurry_up = level;
        std::vector<int> results;
        auto pics = Md5s(etest::DecodeAnnexB(d, l.data, &results));
        // At level 5 no picture completes, so no reference exists for the B slices (-88).
        for (int r : results) EXPECT_TRUE(r >= 0 || (level == 5 && r == legacy::FF_ERR_NO_FUTURE_REF)) << r;
        if (level == 1) {
            EXPECT_EQ(pics, noB);
        } else if (level == 2) {
            EXPECT_EQ(pics, Md5s(all));
        } else {
            EXPECT_TRUE(pics.empty());
        }
    }

    // Level 1 set just before a B unit: that B picture still starts with the old level and is
    // decoded; the B pictures after it are dropped.
    size_t firstB = 0;
    while (firstB < l.units.size() &&
           !(Type(l, firstB) == 1 && (l.data[l.units[firstB].offset + 3] >> 5) == 0))
        firstB++;
    ASSERT_LT(firstB, l.units.size());
    Decoder d;
    ASSERT_TRUE(d.Open());
    DecodeRange(d, l, 0, firstB);
    d.ctx()->hurry_up = 1;
    DecodeRange(d, l, firstB, l.units.size());
    d.Drain();
    int bCount = 0;
    for (const auto& p : d.pictures()) bCount += p.pictType == legacy::FF_B_TYPE;
    EXPECT_EQ(bCount, 1);
    EXPECT_EQ(d.pictures().size(), noB.size() + 1);
}

// Slices asking for deblocking are decoded without it: the pictures are the reference decode
// without the loop filter and differ from the one with it.
TEST(Admission, LoopFilterIsOff) {
    VTEST_REQUIRE_FIXTURES();
    auto l = Load("cabac_high_8x8_wp");
    ASSERT_TRUE(l.ok);
    Decoder d;
    ASSERT_TRUE(d.Open());
    auto pics = Md5s(etest::DecodeAnnexB(d, l.data));
    EXPECT_TRUE(SameAsReference(pics, l.ref));
    auto withFilter = RefMd5s(l.stream.refLoopFilter);
    ASSERT_EQ(withFilter.size(), pics.size());
    EXPECT_NE(pics[1], withFilter[1]);
}

}  // namespace
