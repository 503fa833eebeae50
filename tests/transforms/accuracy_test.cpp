// IEEE 1180-style accuracy of the inverse forms, and the forward transforms: their model, their
// stated results, their accuracy and the round trip through the inverse.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <vector>
#include <cmath>
#include <cstring>
#include <random>

#include "kernels.h"

namespace altdct {
namespace {

// l is the size of the lower bound and is stored without its sign. negate flips each sample after
// drawing, so {256, 255, true} gives samples in -255..256.
struct Range {
    long l, h;  // samples in -l..h
    bool negate;
};

// The position in this table is the key used everywhere else: SetFor, Measure and RangeName all
// take the index.
const Range kRanges[] = {{256, 255, false}, {256, 255, true}, {5, 5, false},
                         {5, 5, true},      {300, 300, false}, {300, 300, true}};

// peak is the largest absolute error of any sample. worstPositionMse is the highest of 64 mean
// square errors, one for each place in the block, so an error that gathers in one place is not
// averaged away.
struct AccuracyResult {
    int peak = 0;
    double worstPositionMse = 0;
};

// 10 000 blocks of random samples, the exact DCT rounded and limited to -2048..2047, and the
// exact inverse of those coefficients, rounded and limited to -256..255.
struct AccuracySet {
    std::vector<Block> coefficients;
    std::vector<std::array<int, 64>> reference;
};

// Builds the blocks of a range on first use and keeps them until the program ends, so every kernel
// is measured on the same data and the slow reference transforms run once per range. A non-empty
// coefficient list marks a finished set.
const AccuracySet& SetFor(int rangeIndex) {
    static AccuracySet sets[std::size(kRanges)];
    AccuracySet& set = sets[rangeIndex];
    if (!set.coefficients.empty()) return set;
    const Range& range = kRanges[rangeIndex];
    Ieee1180Random rng(1);
    for (int n = 0; n < 10000; n++) {
        double samples[64], coef[64], ref[64];
        for (double& s : samples) {
            s = static_cast<double>(rng.Next(range.l, range.h));
            if (range.negate) s = -s;
        }
        ReferenceFdct(samples, coef);
        Block in;
        for (int i = 0; i < 64; i++) {
            // The rounded and limited value goes back into coef as well as into the kernel's
            // input. The reference inverse thus starts from the same integers as the kernel, and
            // the rounding of the coefficients is not counted as the kernel's error.
            coef[i] = std::clamp<double>(std::lround(coef[i]), -2048, 2047);
            in[i] = static_cast<int16_t>(coef[i]);
        }
        ReferenceIdct(coef, ref);
        std::array<int, 64> want;
        for (int i = 0; i < 64; i++) want[i] = std::clamp<int>(std::lround(ref[i]), -256, 255);
        set.coefficients.push_back(in);
        set.reference.push_back(want);
    }
    return set;
}

// The kernel's output, limited to -256..255, against the reference.
AccuracyResult Measure(InPlaceFn fn, bool mmx, int rangeIndex) {
    const AccuracySet& set = SetFor(rangeIndex);
    double sq[64] = {};
    AccuracyResult res;
    for (size_t n = 0; n < set.coefficients.size(); n++) {
        Block out = RunKernel(fn, mmx, set.coefficients[n]);
        for (int i = 0; i < 64; i++) {
            // Both sides are limited to the same range before they are subtracted, so an overshoot
            // beyond it costs nothing: an output of 260 against a reference of 255 counts as error
            // 0.
            int err = std::clamp<int>(out[i], -256, 255) - set.reference[n][i];
            res.peak = std::max(res.peak, std::abs(err));
            sq[i] += err * err;
        }
    }
    // With 10000 blocks and errors of at most one, 150 misses in one place give 0.015 and pass a
    // limit of 0.02, while 200 misses reach the limit and fail the strict comparison.
    for (double s : sq) res.worstPositionMse = std::max(res.worstPositionMse, s / set.coefficients.size());
    return res;
}

// Names the range as drawn, before the flip: "-256..255 negated" stands for samples in -255..256.
std::string RangeName(int i) {
    const Range& r = kRanges[i];
    return "-" + std::to_string(r.l) + ".." + std::to_string(r.h) + (r.negate ? " negated" : "");
}

TEST(AltIdctAccuracy, Ieee1180RunsOfPlainAndSse2Forms) {
    // The kernels are picked by position, so these indexes, and the 2 and 3 of the next test, have
    // to follow any change in the order of InPlaceInverseKernels.
    const InPlaceKernel* kernels[] = {&InPlaceInverseKernels()[0], &InPlaceInverseKernels()[4],
                                      &InPlaceInverseKernels()[5]};  // plain, sse2, sparse sse2
    for (const InPlaceKernel* k : kernels)
        for (int r = 0; r < static_cast<int>(std::size(kRanges)); r++) {
            AccuracyResult res = Measure(k->fn, k->mmx, r);
            EXPECT_LE(res.peak, 1) << k->name << " " << RangeName(r);
            EXPECT_LT(res.worstPositionMse, 0.02) << k->name << " " << RangeName(r);
        }
}

TEST(AltIdctAccuracy, MmxFormsStayWithinOneOnOrdinaryRanges) {
    for (int i : {2, 3})  // mmx, mmx2
        for (int r = 0; r < static_cast<int>(std::size(kRanges)); r++) {
            if (kRanges[r].l == 300) continue;  // these saturate in the 16-bit column pass by design
            const InPlaceKernel& k = InPlaceInverseKernels()[i];
            // Only the peak is held to a limit for these forms; their mean square error is not
            // checked.
            EXPECT_LE(Measure(k.fn, k.mmx, r).peak, 1) << k.name << " " << RangeName(r);
        }
}

// ---------------------------------------------------------------------------------------------
// Forward transforms

TEST(AltFdctTables, FollowTheirRules) {
    // Tables with one entry per group store group 4 first, so index 0 is group 4 and indexes 1 to
    // 3 are groups 1 to 3.
    const int groups[4] = {4, 1, 2, 3};
    for (int gi = 0; gi < 4; gi++) {
        int c[8] = {0};
        for (int k = 1; k < 8; k++) c[k] = GroupConstant(groups[gi], k);
        // These are the same eight runs of four constants as in the MMX layout below, joined two
        // by two: runs 0 and 3, then 1 and 2, 4 and 7, 5 and 6. A change to a sign or constant in
        // one layout belongs in the other too.
        const int v[4][8] = {{c[4], c[4], c[1], c[3], -c[6], -c[2], -c[1], -c[5]},
                             {c[4], c[4], c[5], c[7], c[2], c[6], c[3], -c[7]},
                             {c[4], -c[4], c[5], -c[1], c[2], -c[6], c[3], -c[1]},
                             {-c[4], c[4], c[7], c[3], c[6], -c[2], c[7], -c[5]}};
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 8; j++) EXPECT_EQ(alt_fdct_row_table_sse2[gi][i][j], v[i][j]);
    }
    // The MMX table has an entry for each of the eight rows and not for each group, so rows of the
    // same group must repeat the same 32 words.
    for (int r = 0; r < 8; r++) {
        int c[8] = {0};
        for (int k = 1; k < 8; k++) c[k] = GroupConstant(RowGroup(r), k);
        const int v[32] = {c[4], c[4], c[1], c[3],   c[4], c[4], c[5], c[7],   c[2], c[6], c[3], -c[7],
                           -c[6], -c[2], -c[1], -c[5], c[4], -c[4], c[5], -c[1], -c[4], c[4], c[7], c[3],
                           c[6], -c[2], c[7], -c[5], c[2], -c[6], c[3], -c[1]};
        for (int j = 0; j < 32; j++) EXPECT_EQ(alt_fdct_row_table_mmx[r][j], v[j]) << "row " << r;
    }
    for (int u = 0; u < 8; u++)
        for (int v = 0; v < 8; v++) {
            // The value is 6 where both indexes are 0 or 4, that is at entries 0, 4, 32 and 36, 10
            // at entry 8 alone, and 8 elsewhere.
            int want = ((u == 0 || u == 4) && (v == 0 || v == 4)) ? 6 : (u == 1 && v == 0) ? 10 : 8;
            EXPECT_EQ(alt_fdct_rounding[8 * u + v], want);
        }
    // The published constants of the first groups.
    EXPECT_EQ(GroupConstant(4, 1), 22725);
    // The tables above are compared with GroupConstant itself, so a mistake shared by both would
    // go unseen; fixed numbers tie the function down.
    EXPECT_EQ(GroupConstant(1, 1), 31521);
    EXPECT_EQ(GroupConstant(2, 2), 27969);
    EXPECT_EQ(GroupConstant(3, 7), 5315);
}

TEST(AltFdct, EveryFormMatchesTheModelAndTheOthers) {
    struct Kind { const char* name; int lo, hi; };
    const Kind kinds[] = {{"0..255", 0, 255}, {"-256..255", -256, 255}, {"-5..5", -5, 5},
                          {"-2048..2047", -2048, 2047}, {"-32768..32767", -32768, 32767}};
    std::mt19937 rng(4242);
    for (const Kind& kind : kinds)
        for (int n = 0; n < 2000; n++) {
            Block in = RandomBlock(rng, kind.lo, kind.hi);
            // Every tenth block keeps only the parity of its random values: odd ones become 32767
            // and even ones -32768. This brings saturation into the narrow ranges too.
            if (n % 10 == 0)  // saturating blocks of the two extremes
                for (auto& v : in) v = (v & 1) ? 32767 : -32768;
            // All forms are compared bit for bit with this one result, which also makes them equal
            // to each other.
            Block want = ModelFdct(in);
            for (const auto& k : ForwardKernels())
                ASSERT_EQ(RunKernel(k.fn, k.mmx, in), want) << k.name << ", " << kind.name << ", block " << n;
        }
}

TEST(AltFdct, StatedResults) {
    for (const auto& k : ForwardKernels()) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(RunKernel(k.fn, k.mmx, Block{}), Block{});
        for (int v = -256; v <= 255; v++) {
            Block flat;
            flat.fill(static_cast<int16_t>(v));
            Block out = RunKernel(k.fn, k.mmx, flat);
            // The 64 equal samples sum to 64v, and floor((64v + 3) / 8) is 8v for negative values
            // too: v = -1 gives floor(-61 / 8) = -8.
            ASSERT_EQ(out[0], 8 * v) << "flat " << v;
            for (int i = 1; i < 64; i++) ASSERT_EQ(out[i], 0) << "flat " << v << ", entry " << i;
        }
        // DC is floor((S + 3) / 8): four ones give 0, four minus ones -1, a single 5 gives 1.
        Block b{};
        b[0] = b[9] = b[18] = b[63] = 1;
        EXPECT_EQ(RunKernel(k.fn, k.mmx, b)[0], 0);
        b[0] = b[9] = b[18] = b[63] = -1;
        EXPECT_EQ(RunKernel(k.fn, k.mmx, b)[0], -1);
        b = Block{};
        b[27] = 5;
        EXPECT_EQ(RunKernel(k.fn, k.mmx, b)[0], 1);
        b = Block{};
        // A single 4 puts many coefficients close to one half, which shows the rounding. In row 0
        // the exact values begin 0.5, 0.69, 0.65, 0.59, 0.5 and are stated as 0, 1, 1, 1, 0, so
        // exact halves go down here.
        b[0] = 4;
        Block out = RunKernel(k.fn, k.mmx, b);
        const int row0[8] = {0, 1, 1, 1, 0, 0, 0, 0}, row1[8] = {1, 1, 1, 1, 1, 1, 0, 0};
        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(out[i], row0[i]) << "row 0, column " << i;
            EXPECT_EQ(out[8 + i], row1[i]) << "row 1, column " << i;
        }
    }
}

TEST(AltFdct, AccuracyDcRuleAndRoundTrip) {
    struct Kind { int lo, hi; };
    const Kind kinds[] = {{0, 255}, {-256, 255}, {-5, 5}};
    std::mt19937 rng(2024);
    for (const Kind& kind : kinds)
        for (int n = 0; n < 5000; n++) {
            Block in = RandomBlock(rng, kind.lo, kind.hi);
            double s[64], exact[64];
            int sum = 0;
            for (int i = 0; i < 64; i++) {
                s[i] = in[i];
                sum += in[i];
            }
            ReferenceFdct(s, exact);
            // Only the SSE2 form is measured; the bit-for-bit comparison with the model carries
            // the result over to the other forms.
            Block coef = RunKernel(alt_fdct_sse2, false, in);
            for (int i = 0; i < 64; i++)
                ASSERT_LE(std::abs(coef[i] - std::lround(exact[i])), 1)
                    << kind.lo << ".." << kind.hi << ", block " << n << ", coefficient " << i;
            // The floor is taken in floating point because integer division rounds towards zero: a
            // sum of -4 must give floor(-1 / 8) = -1, where -1 / 8 in integers is 0.
            ASSERT_EQ(coef[0], static_cast<int>(std::floor((sum + 3) / 8.0)));
            // The inverse gets the forward kernel's rounded output, so the limit of one covers the
            // rounding of both directions together.
            Block back = RunKernel(alt_idct_sse2, false, coef);
            for (int i = 0; i < 64; i++)
                ASSERT_LE(std::abs(back[i] - in[i]), 1) << kind.lo << ".." << kind.hi << ", block " << n;
        }
}

}  // namespace
}  // namespace altdct
