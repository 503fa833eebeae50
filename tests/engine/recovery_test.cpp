// The results a decode call returns and the recovery they lead to: -99 for a full picture pool,
// -88 for a B slice without a future reference, -1 for a damaged slice, and the drain order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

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

size_t Find(const Loaded& l, int type, size_t from = 0) {
    for (size_t i = from; i < l.units.size(); i++)
        if (Type(l, i) == type) return i;
    return l.units.size();
}
size_t LastIdr(const Loaded& l) {
    size_t last = l.units.size();
    for (size_t i = 0; i < l.units.size(); i++)
        if (Type(l, i) == 5 && FirstMbZero(l, i)) last = i;
    return last;
}

// The second P picture before the IDR at idr1 (the latest reference in output order once decoded)
// and the first non-reference slice after it; b is idr1 or later when there is none.
void SecondPAndTheBAfterIt(const Loaded& l, size_t idr1, size_t* p, size_t* b) {
    *p = Find(l, 1, Find(l, 1, Find(l, 5) + 1) + 1);
    while (*p < idr1 && RefIdc(l, *p) == 0) *p = Find(l, 1, *p + 1);
    *b = *p + 1;
    while (*b < idr1 && !(Type(l, *b) == 1 && RefIdc(l, *b) == 0)) ++*b;
}
// Pictures from unit `from` on (one per slice with first_mb_in_slice 0).
size_t PicturesFrom(const Loaded& l, size_t from) {
    size_t n = 0;
    for (size_t i = from; i < l.units.size(); i++) n += IsSlice(l, i) && FirstMbZero(l, i);
    return n;
}
std::vector<std::string> Tail(const std::vector<std::string>& v, size_t n) {
    return std::vector<std::string>(v.end() - std::min(n, v.size()), v.end());
}

// The damage sweeps run every seed with one decoder thread (the library's slice decoding) and
// with two (the pipelined decoder for CABAC slices).
constexpr int kThreadCounts[2] = {1, 2};

bool Allowed(int r) {
    return r >= 0 || r == -1 || r == legacy::FF_ERR_NO_FUTURE_REF || r == legacy::FF_ERR_NO_FREE_PICTURE;
}

// All picture slots held: the next picture start gives -99 and no picture, again and again until
// the decoder is closed and reopened; then the same input decodes from its next intra slice.
TEST(Recovery, FullPicturePool) {
    VTEST_REQUIRE_FIXTURES();
    auto l = Load("cavlc_baseline");  // IDR at pictures 0 and 15
    ASSERT_TRUE(l.ok);
    size_t idr1 = Find(l, 5, Find(l, 5) + 1);
    size_t p = idr1 - 8;  // a P picture of the first GOP
    ASSERT_EQ(Type(l, p), 1);
    Decoder d;
    ASSERT_TRUE(d.Open());
    DecodeRange(d, l, 0, p);
    size_t before = d.pictures().size();
    ASSERT_GT(legacy_test_fill_picture_pool(d.ctx(), 0), 0);
    EXPECT_EQ(DecodeUnit(d, l, p), legacy::FF_ERR_NO_FREE_PICTURE);
    EXPECT_FALSE(d.gotPicture());
    EXPECT_EQ(DecodeUnit(d, l, p + 1), legacy::FF_ERR_NO_FREE_PICTURE) << "nothing was started";
    ASSERT_TRUE(d.Reopen());
    for (size_t i = p + 2; i < l.units.size(); i++) EXPECT_GE(DecodeUnit(d, l, i), 0) << i;
    d.Drain();
    auto all = Md5s(d.pictures());
    EXPECT_TRUE(SameAsReference(std::vector<std::string>(all.begin() + before, all.end()),
                                std::vector<std::string>(l.ref.begin() + 15, l.ref.end())));

    // One slot free: the picture starts normally.
    Decoder e;
    ASSERT_TRUE(e.Open());
    DecodeRange(e, l, 0, p);
    ASSERT_GT(legacy_test_fill_picture_pool(e.ctx(), 1), 0);
    EXPECT_GE(DecodeUnit(e, l, p), 0);
}

// A B slice whose later reference was removed: -88 at once, no picture; after the flush the P
// slices wait for the next intra slice, from which the pictures are the reference's.
TEST(Recovery, BSliceWithoutFutureReference) {
    VTEST_REQUIRE_FIXTURES();
    auto l = Load("cabac_main_b");  // I P B B P B B ..., B not referenced, IDR at 0 and 20
    ASSERT_TRUE(l.ok);
    size_t idr1 = LastIdr(l);
    // The second P picture of the stream and the B slice right after it.
    size_t p, b;
    SecondPAndTheBAfterIt(l, idr1, &p, &b);
    ASSERT_LT(b, idr1);
    etest::DecoderOptions o;
    o.recover = true;
    Decoder d(o);
    ASSERT_TRUE(d.Open());
    DecodeRange(d, l, 0, p);  // p itself is lost
    size_t before = d.pictures().size();
    EXPECT_EQ(DecodeUnit(d, l, b), legacy::FF_ERR_NO_FUTURE_REF);
    EXPECT_FALSE(d.gotPicture());
    for (size_t i = b + 1; i < idr1; i++) EXPECT_GE(DecodeUnit(d, l, i), 0) << i;
    EXPECT_EQ(d.pictures().size(), before) << "P slices wait for an intra slice after the flush";
    DecodeRange(d, l, idr1, l.units.size());
    d.Drain();
    size_t tail = PicturesFrom(l, idr1);
    EXPECT_EQ(d.pictures().size(), before + tail);
    EXPECT_EQ(Tail(Md5s(d.pictures()), tail), Tail(l.ref, tail));
}

// A B slice that finds no short-term reference at all: an IDR unit cut short drops every
// reference and never completes, so the B slice after it (still admitted: a previous picture
// exists) gives -88.
TEST(Recovery, BSliceWithEmptyShortTermList) {
    VTEST_REQUIRE_FIXTURES();
    auto l = Load("cabac_main_b");
    ASSERT_TRUE(l.ok);
    size_t idr1 = LastIdr(l);
    size_t b = Find(l, 1, Find(l, 1, Find(l, 5) + 1) + 1);
    while (b < idr1 && !(Type(l, b) == 1 && RefIdc(l, b) == 0)) b++;
    ASSERT_LT(b, idr1);
    Decoder d;
    ASSERT_TRUE(d.Open());
    DecodeRange(d, l, 0, b);
    int r = d.Decode(l.data.data() + l.units[idr1].offset, l.units[idr1].size / 2);
    EXPECT_TRUE(Allowed(r)) << r;
    EXPECT_FALSE(d.gotPicture());
    EXPECT_EQ(DecodeUnit(d, l, b), legacy::FF_ERR_NO_FUTURE_REF);
    EXPECT_FALSE(d.gotPicture());
}

// The check at its boundary: a B slice whose order count equals that of its latest short-term
// reference has a reference at its own count and decodes; one count later it has none and
// gives -88. (The B slice's pic_order_cnt_lsb is rewritten to the P slice's, then one more.)
TEST(Recovery, BSliceAtTheOrderCountOfItsLatestReference) {
    VTEST_REQUIRE_FIXTURES();
    auto l = Load("cabac_main_b");
    ASSERT_TRUE(l.ok);
    auto payload = [&](size_t i) {
        const auto& u = l.units[i];
        std::vector<uint8_t> n(l.data.begin() + u.offset + 3, l.data.begin() + u.offset + u.size);
        while (!n.empty() && n.back() == 0) n.pop_back();
        return n;
    };
    size_t idr1 = LastIdr(l);
    // The second P picture (the latest reference in output order once decoded) and the B slice
    // right after it.
    size_t p, b;
    SecondPAndTheBAfterIt(l, idr1, &p, &b);
    ASSERT_LT(b, idr1);
    etest::StreamParams params;
    ASSERT_TRUE(etest::ParseParams(payload(Find(l, 7)), payload(Find(l, 8)), &params));
    const int lsb = etest::PocLsb(payload(p), params);
    ASSERT_GE(lsb, 0);
    ASSERT_NE(lsb, etest::PocLsb(payload(b), params)) << "the B slice is earlier in output order";
    for (int later : {0, 1}) {
        SCOPED_TRACE(later ? "one count after the reference" : "at the reference's count");
        auto unit = etest::AnnexB(etest::WithPocLsb(payload(b), params, static_cast<uint32_t>(lsb + later)));
        ASSERT_GT(unit.size(), 3u);
        Decoder d;
        ASSERT_TRUE(d.Open());
        DecodeRange(d, l, 0, b);
        const int r = d.Decode(unit.data(), unit.size());
        if (later)
            EXPECT_EQ(r, legacy::FF_ERR_NO_FUTURE_REF);
        else
            EXPECT_GE(r, 0);
    }
}

// A damaged slice of a call: -1 and no picture; after the flush P slices are skipped silently
// until the next intra slice, from which the pictures are the reference's again.
class DamagedSlice : public testing::TestWithParam<const char*> {};

TEST_P(DamagedSlice, MinusOneThenRecoveryAtTheNextIntraSlice) {
    VTEST_REQUIRE_FIXTURES();
    auto l = Load(GetParam());
    ASSERT_TRUE(l.ok);
    size_t idr1 = LastIdr(l);
    // Find a P slice of the first GOP and a damage of it that the slice decoding reports.
    for (size_t p = Find(l, 1); p < idr1; p = Find(l, 1, p + 1)) {
        if (RefIdc(l, p) == 0 || l.units[p].size < 64) continue;
        for (int pattern = 0; pattern < 4; pattern++) {
            auto data = l.data;
            const auto& u = l.units[p];
            size_t at = u.offset + u.size / 3 + pattern * 7;
            for (size_t k = 0; k < 12; k++) data[at + k] = pattern & 1 ? 0xFF : static_cast<uint8_t>(0x5A + k * 31);
            etest::DecoderOptions o;
            o.recover = true;
            Decoder d(o);
            ASSERT_TRUE(d.Open());
            for (size_t i = 0; i < p; i++) d.Decode(data.data() + l.units[i].offset, l.units[i].size);
            int r = d.Decode(data.data() + u.offset, u.size);
            if (r != -1) continue;
            EXPECT_FALSE(d.gotPicture());
            size_t before = d.pictures().size();
            for (size_t i = p + 1; i < idr1; i++) {
                EXPECT_GE(d.Decode(data.data() + l.units[i].offset, l.units[i].size), 0);
            }
            EXPECT_EQ(d.pictures().size(), before) << "nothing until the intra slice";
            for (size_t i = idr1; i < l.units.size(); i++)
                EXPECT_GE(d.Decode(data.data() + l.units[i].offset, l.units[i].size), 0);
            d.Drain();
            size_t tail = PicturesFrom(l, idr1);
            EXPECT_EQ(d.pictures().size(), before + tail);
            EXPECT_EQ(Tail(Md5s(d.pictures()), tail), Tail(l.ref, tail));
            return;
        }
    }
    FAIL() << "no damage of a P slice was reported as -1";
}

INSTANTIATE_TEST_SUITE_P(Streams, DamagedSlice, testing::Values("cavlc_baseline", "cabac_main_b"));

// Seeded bit flips in the slices before the last IDR: every call returns one of the allowed
// results (never a negative one with a picture), and from the last IDR on the pictures are the
// reference's (the decoder always recovers), with one and with two decoder threads.
TEST(Recovery, BitFlipSweep) {
    VTEST_REQUIRE_FIXTURES();
    int damaged = 0, errors = 0;
    for (const char* name : {"cavlc_baseline", "cabac_main_b", "slices_cabac", "slices_cavlc", "mbaff_cabac"}) {
        auto l = Load(name);
        ASSERT_TRUE(l.ok) << name;
        size_t idr1 = LastIdr(l);
        size_t tail = PicturesFrom(l, idr1);
        std::vector<size_t> slices;
        for (size_t i = 0; i < idr1; i++)
            if (IsSlice(l, i)) slices.push_back(i);
        ASSERT_FALSE(slices.empty());
        for (unsigned run = 0; run < 2 * 24; run++) {
            unsigned seed = 1 + run % 24;
            int threads = kThreadCounts[run / 24];
            SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed) + " threads " +
                         std::to_string(threads));
            std::mt19937 rng(seed);
            auto data = l.data;
            int flips = 1 + rng() % 12;
            for (int f = 0; f < flips; f++) {
                const auto& u = l.units[slices[rng() % slices.size()]];
                size_t byte = u.offset + 4 + rng() % (u.size - 4);  // keep the NAL header
                data[byte] ^= static_cast<uint8_t>(1u << (rng() % 8));
            }
            etest::DecoderOptions o;
            o.recover = true;
            o.threads = threads;
            Decoder d(o);
            ASSERT_TRUE(d.Open());
            for (size_t i = 0; i < l.units.size(); i++) {
                int r = d.Decode(data.data() + l.units[i].offset, l.units[i].size);
                ASSERT_TRUE(Allowed(r)) << "unit " << i << ": " << r;
                if (r < 0) {
                    ASSERT_FALSE(d.gotPicture());
                    errors++;
                }
            }
            d.Drain();
            EXPECT_EQ(Tail(Md5s(d.pictures()), tail), Tail(l.ref, tail));
            damaged++;
        }
    }
    EXPECT_GT(errors, 0) << "the sweep never produced an error result";
    RecordProperty("damaged_streams", damaged);
}

// Units cut short (as a lost packet tail would leave them) before the last IDR: allowed results
// only, and the pictures from the last IDR on are the reference's (one and two threads).
TEST(Recovery, TruncatedUnits) {
    VTEST_REQUIRE_FIXTURES();
    for (const char* name : {"cavlc_baseline", "cabac_main_b", "slices_cabac", "mbaff_cabac"}) {
        auto l = Load(name);
        ASSERT_TRUE(l.ok) << name;
        size_t idr1 = LastIdr(l);
        size_t tail = PicturesFrom(l, idr1);
        for (unsigned run = 0; run < 2 * 12; run++) {
            unsigned seed = 1 + run % 12;
            int threads = kThreadCounts[run / 12];
            SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed) + " threads " +
                         std::to_string(threads));
            std::mt19937 rng(seed);
            etest::DecoderOptions o;
            o.recover = true;
            o.threads = threads;
            Decoder d(o);
            ASSERT_TRUE(d.Open());
            for (size_t i = 0; i < l.units.size(); i++) {
                size_t size = l.units[i].size;
                if (i < idr1 && IsSlice(l, i) && rng() % 3 == 0) size = 1 + rng() % size;
                int r = d.Decode(l.data.data() + l.units[i].offset, size);
                ASSERT_TRUE(Allowed(r)) << "unit " << i << ": " << r;
                if (r < 0) {
                    ASSERT_FALSE(d.gotPicture());
                }
            }
            d.Drain();
            EXPECT_EQ(Tail(Md5s(d.pictures()), tail), Tail(l.ref, tail));
        }
    }
}

// Damage anywhere, parameter sets, NAL headers and a size change included: every call returns
// an allowed result, never a negative one with a picture, with one and two decoder threads (the
// sanitizer builds check the rest).
TEST(Recovery, DamageAnywhere) {
    VTEST_REQUIRE_FIXTURES();
    for (const char* name : {"cavlc_baseline", "cabac_high_8x8_wp", "mbaff_cabac", "size_change"}) {
        auto l = Load(name);
        ASSERT_TRUE(l.ok) << name;
        for (unsigned run = 0; run < 2 * 12; run++) {
            unsigned seed = 100 + run % 12;
            int threads = kThreadCounts[run / 12];
            SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed) + " threads " +
                         std::to_string(threads));
            std::mt19937 rng(seed);
            auto data = l.data;
            for (int f = 0; f < 24; f++) data[3 + rng() % (data.size() - 3)] ^= static_cast<uint8_t>(1u << (rng() % 8));
            etest::DecoderOptions o;
            o.recover = true;
            o.threads = threads;
            Decoder d(o);
            ASSERT_TRUE(d.Open());
            for (const auto& u : vtest::SplitAnnexB(data)) {
                int r = d.Decode(data.data() + u.offset, u.size);
                ASSERT_TRUE(Allowed(r)) << r;
                if (r < 0) {
                    ASSERT_FALSE(d.gotPicture());
                }
            }
            d.Drain();
        }
    }
}

// Drain calls give the held pictures in output order, one per call, then none; a picture whose
// slices were not all decoded is not among them.
TEST(Recovery, DrainOrder) {
    VTEST_REQUIRE_FIXTURES();
    for (const char* name : {"cabac_high_8x8_wp", "slices_cabac"}) {
        SCOPED_TRACE(name);
        auto l = Load(name);
        ASSERT_TRUE(l.ok);
        // Stop in the middle of the stream, after the second slice of a picture.
        size_t stop = l.units.size() / 2;
        while (stop < l.units.size() && !(IsSlice(l, stop) && FirstMbZero(l, stop))) stop++;
        ASSERT_LT(stop + 2, l.units.size());
        stop += std::string(name) == "slices_cabac" ? 2 : 1;
        Decoder d;
        ASSERT_TRUE(d.Open());
        DecodeRange(d, l, 0, stop);
        size_t before = d.pictures().size();
        int drained = d.Drain();
        EXPECT_GT(drained, 0);
        {
            int got = 1;
            uint8_t pad[8] = {};
            EXPECT_EQ(legacy::avcodec_decode_video(d.ctx(), d.frame(), &got, pad, 0), 0);
            EXPECT_EQ(got, 0);
        }
        // In output order (the reference's order), each a complete picture; pictures still to be
        // decoded are what is missing.
        auto ours = Md5s(d.pictures());
        EXPECT_TRUE(etest::SubsequenceOfReference(ours, l.ref));
        EXPECT_EQ(before + drained, ours.size());
    }
}

}  // namespace
