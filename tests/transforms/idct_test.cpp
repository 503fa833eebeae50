// The alternative inverse transforms: tables, the arithmetic of every form against its scalar
// model, the stated results of special blocks, and the put/add stages.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kernels.h"

namespace altdct {
namespace {

// ---------------------------------------------------------------------------------------------
// Tables

TEST(AltIdctTables, RowTablesFollowTheWeightRule) {
    // Row values that each four-word slice meets (first pair, second pair): {k_a, k_b, n_first}.
    struct Slice { int ka, kb, n; };
    // Slice s covers words 4s to 4s + 3: the weights of ka and kb for output n, then the same two
    // for output n + 1. Slice 3 is {4, 6, 2}, so words 12 to 15 weight inputs 4 and 6 for output 2
    // and then for output 3.
    const Slice mmx2[8] = {{0, 2, 0}, {4, 6, 0}, {0, 2, 2}, {4, 6, 2},
                           {1, 3, 0}, {5, 7, 0}, {1, 3, 2}, {5, 7, 2}};
    // The MMX table pairs inputs that are four apart, (0, 4) and (2, 6), where the MMX2 table
    // pairs neighbours of the same parity, (0, 2) and (4, 6). The weights are the same, but the
    // two tables cannot be exchanged.
    const Slice mmx[8] = {{0, 4, 0}, {2, 6, 0}, {0, 4, 2}, {2, 6, 2},
                          {1, 5, 0}, {3, 7, 0}, {1, 5, 2}, {3, 7, 2}};
    // The tables store group 4 at index 0, followed by groups 1, 2 and 3.
    const int groups[4] = {4, 1, 2, 3};
    for (int gi = 0; gi < 4; gi++) {
        int g = groups[gi];
        for (int s = 0; s < 8; s++) {
            for (int pair = 0; pair < 2; pair++) {
                int n = mmx2[s].n + pair;
                EXPECT_EQ(alt_idct_row_table_mmx2[gi][4 * s + 2 * pair], RowWeight(g, n, mmx2[s].ka));
                EXPECT_EQ(alt_idct_row_table_mmx2[gi][4 * s + 2 * pair + 1], RowWeight(g, n, mmx2[s].kb));
                n = mmx[s].n + pair;
                EXPECT_EQ(alt_idct_row_table_mmx[gi][4 * s + 2 * pair], RowWeight(g, n, mmx[s].ka));
                EXPECT_EQ(alt_idct_row_table_mmx[gi][4 * s + 2 * pair + 1], RowWeight(g, n, mmx[s].kb));
            }
        }
        // SSE2: lane k of vectors 1..4 holds the weights of output k for (x0,x2), (x4,x6),
        // (x1,x3), (x5,x7).
        const int pairs[4][2] = {{0, 2}, {4, 6}, {1, 3}, {5, 7}};
        // Here one vector serves four outputs: its eight words are four pairs, one per output, all
        // for the same two inputs. Vector 1 holds the weights of inputs 4 and 6 for outputs 0 to
        // 3.
        for (int v = 0; v < 4; v++)
            for (int lane = 0; lane < 4; lane++) {
                EXPECT_EQ(alt_idct_row_table_sse2[gi][v][2 * lane], RowWeight(g, lane, pairs[v][0]));
                EXPECT_EQ(alt_idct_row_table_sse2[gi][v][2 * lane + 1], RowWeight(g, lane, pairs[v][1]));
            }
    }
    // The first group as published.
    const int16_t g4mmx2[32] = {16384, 21407, 16384, 8867, 16384, 8867, -16384, -21407,
                                16384, -8867, 16384, -21407, -16384, 21407, 16384, -8867,
                                22725, 19266, 19266, -4520, 12873, 4520, -22725, -12873,
                                12873, -22725, 4520, -12873, 4520, 19266, 19266, -22725};
    const int16_t g4mmx[32] = {16384, 16384, 16384, -16384, 21407, 8867, 8867, -21407,
                               16384, -16384, 16384, 16384, -8867, 21407, -21407, -8867,
                               22725, 12873, 19266, -22725, 19266, 4520, -4520, -12873,
                               12873, 4520, 4520, 19266, -22725, 19266, -12873, -22725};
    // The loops above compare the tables with RowWeight, so a mistake made in both would pass
    // them. These written-out words of group 4, at index 0, check the tables independently of that
    // function.
    EXPECT_EQ(0, std::memcmp(g4mmx2, alt_idct_row_table_mmx2[0], sizeof(g4mmx2)));
    EXPECT_EQ(0, std::memcmp(g4mmx, alt_idct_row_table_mmx[0], sizeof(g4mmx)));
}

TEST(AltIdctTables, RoundersConstantsAndZeroRows) {
    // Each row has a rounder of its own, repeated in four 32-bit lanes. The sparse forms use a
    // second set that differs slightly in most rows, so results of the two families need not agree
    // to the last bit.
    const int32_t normal[8] = {65535, 3612, 2271, 1203, 1023, 102, 398, 469};
    const int32_t sparse[8] = {65536, 3597, 2260, 1203, 0, 120, 512, 512};
    for (int r = 0; r < 8; r++)
        for (int lane = 0; lane < 4; lane++) {
            EXPECT_EQ(alt_idct_row_rounders[r][lane], normal[r]);
            EXPECT_EQ(alt_idct_sparse_rounders[r][lane], sparse[r]);
        }
    // An all-zero row's result is its rounder >> 11: 31/1/1 and 32/1/1, and 0 from row 3 on.
    for (int lane = 0; lane < 8; lane++)
        for (int r = 0; r < 3; r++) {
            EXPECT_EQ(alt_idct_zero_row_values[r][lane], normal[r] >> 11);
            EXPECT_EQ(alt_idct_sparse_zero_row_values[r][lane], sparse[r] >> 11);
        }
    EXPECT_EQ(alt_idct_zero_row_values[0][0], 31);
    EXPECT_EQ(alt_idct_sparse_zero_row_values[0][0], 32);
    // Anything below 2048 shifts down to 0, so an all-zero row from row 3 on simply stays zero and
    // needs no stored value. A rounder raised to 2048 or more would break that.
    for (int r = 3; r < 8; r++) {
        EXPECT_LT(normal[r], 2048);
        EXPECT_LT(sparse[r], 2048);
    }
    const double pi = 3.14159265358979323846;
    // The factors must fit signed 16-bit words. tan(3π/16) * 65536 is 43790 and does not, so 1 is
    // taken off the tangent first, which leaves -21746; a product with it is one whole input
    // short. The cosine uses a scale of 32768 for the same reason, since 46341 would not fit.
    const long k[4] = {std::lround(65536 * std::tan(pi / 16)), std::lround(65536 * std::tan(2 * pi / 16)),
                       std::lround(65536 * (std::tan(3 * pi / 16) - 1)), std::lround(32768 * std::cos(4 * pi / 16))};
    EXPECT_EQ(k[0], 13036);
    EXPECT_EQ(k[1], 27146);
    EXPECT_EQ(k[2], -21746);
    EXPECT_EQ(k[3], 23170);
    for (int i = 0; i < 4; i++)
        for (int lane = 0; lane < 8; lane++) EXPECT_EQ(alt_idct_col_constants[i][lane], k[i]);
}

TEST(AltIdctTables, Alignment) {
    const void* tables[] = {alt_idct_row_table_mmx2, alt_idct_row_table_mmx, alt_idct_row_table_sse2,
                            alt_idct_row_rounders, alt_idct_sparse_rounders, alt_idct_col_constants,
                            alt_idct_zero_row_values, alt_idct_sparse_zero_row_values,
                            alt_fdct_row_table_sse2, alt_fdct_row_table_mmx, alt_fdct_rounding};
    // Most SSE instructions with a memory operand fault on an address that is not a multiple of
    // 16, so a table declared without its alignment could crash a kernel and not merely slow it
    // down.
    for (const void* t : tables) EXPECT_EQ(reinterpret_cast<uintptr_t>(t) % 16, 0u);
}

// ---------------------------------------------------------------------------------------------
// Every in-place kernel against its model

struct BlockKind {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; one
    // with a capture would not convert to it.
    Block (*make)(std::mt19937&);
};

// The kinds go from coefficients of real sample blocks to values that overflow 16-bit steps. Both
// matter, since the forms must follow their models in saturation too, where an accuracy test says
// nothing.
const BlockKind kBlockKinds[] = {
    {"coefficients of -256..255", [](std::mt19937& r) { return CoefficientsOfSamples(r, -256, 255); }},
    {"coefficients of -5..5", [](std::mt19937& r) { return CoefficientsOfSamples(r, -5, 5); }},
    {"random -2047..2047", [](std::mt19937& r) { return RandomBlock(r, -2047, 2047); }},
    {"random -32767..32767", [](std::mt19937& r) { return RandomBlock(r, -32767, 32767); }},
    {"extremes", [](std::mt19937& r) {
         // Draws a number from 0 to 3 for each entry and maps it to one of four extreme values, so
         // both 16-bit limits and ±2047 mix freely in a block.
         Block b = RandomBlock(r, 0, 3);
         for (auto& v : b) v = v == 0 ? -32768 : v == 1 ? 32767 : v == 2 ? -2047 : 2047;
         return b;
     }},
    {"sparse rows -2047..2047", [](std::mt19937& r) { return SparseRowsBlock(r, -2047, 2047); }},
    {"sparse rows -32767..32767", [](std::mt19937& r) { return SparseRowsBlock(r, -32767, 32767); }},
};

// Each kernel carries its own scalar model because the forms differ on purpose in rounding and
// saturation; one common model would fail some of them.
TEST(AltIdct, EveryInPlaceKernelMatchesItsModel) {
    for (const auto& kernel : InPlaceInverseKernels()) {
        // Restarting the generator gives each kernel the same blocks, as long as nothing fails.
        // The inner loop stops early after three failures, and the later kinds then see other
        // blocks than a passing kernel does.
        std::mt19937 rng(1234);
        for (const auto& kind : kBlockKinds) {
            int failures = 0;
            for (int n = 0; n < 2000 && failures < 3; n++) {
                Block in = kind.make(rng);
                Block got = RunKernel(kernel.fn, kernel.mmx, in);
                Block want = kernel.model(in);
                if (got != want) {
                    failures++;
                    // The search needs no bound, because it is reached only when the two blocks
                    // differ somewhere.
                    int i = 0;
                    while (got[i] == want[i]) i++;
                    ADD_FAILURE() << kernel.name << ", " << kind.name << ", block " << n << ": entry " << i
                                  << " is " << got[i] << ", expected " << want[i];
                }
            }
        }
    }
}

TEST(AltIdct, MmxAndMmx2GiveIdenticalResults) {
    std::mt19937 rng(77);
    // Neither picture is initialised: put writes all 64 bytes of both before anything reads them,
    // and add then starts from the two equal pictures put has left.
    alignas(16) uint8_t pa[8 * 8], pb[8 * 8];
    for (const auto& kind : kBlockKinds) {
        for (int n = 0; n < 1000; n++) {
            Block in = kind.make(rng);
            ASSERT_EQ(RunKernel(alt_idct_mmx, true, in), RunKernel(alt_idct_mmx2, true, in)) << kind.name;
            AlignedBlock a, b;
            std::memcpy(a.v, in.data(), sizeof(a.v));
            std::memcpy(b.v, in.data(), sizeof(b.v));
            alt_idct_put_mmx(pa, 8, a.v);
            alt_idct_put_mmx2(pb, 8, b.v);
            ASSERT_EQ(0, std::memcmp(pa, pb, sizeof(pa))) << kind.name;
            // The coefficients are loaded again, so add gets the original block even if put has
            // used it as working space.
            std::memcpy(a.v, in.data(), sizeof(a.v));
            std::memcpy(b.v, in.data(), sizeof(b.v));
            alt_idct_add_mmx(pa, 8, a.v);
            alt_idct_add_mmx2(pb, 8, b.v);
            // MMX registers share the floating-point register stack, which stays marked as in use
            // until this call. The stages were called directly here, so the test has to clear it
            // before any code that uses floating point.
            _mm_empty();
            ASSERT_EQ(0, std::memcmp(pa, pb, sizeof(pa))) << kind.name;
        }
    }
}

// The two forms round differently, so equality is not asked for, only a distance of one, and only
// for coefficients that come from real sample blocks.
TEST(AltIdct, SparseSse2StaysWithinOneOfSse2) {
    std::mt19937 rng(5);
    for (int n = 0; n < 5000; n++) {
        Block in = CoefficientsOfSamples(rng, -256, 255);
        Block a = RunKernel(alt_idct_sse2, false, in), b = RunKernel(alt_idct_sparse_sse2, false, in);
        for (int i = 0; i < 64; i++) ASSERT_LE(std::abs(a[i] - b[i]), 1) << "block " << n << " entry " << i;
    }
}

TEST(AltIdct, BlocksNeedNoAlignment) {
    std::mt19937 rng(3);
    // The eight spare words make room for the largest shift used here: 7 + 64 = 71 words out of
    // 72.
    alignas(16) int16_t raw[64 + 8];
    // The list is copied so that the forward kernels can be added to it; both directions must
    // accept a block at any 2-byte boundary.
    std::vector<InPlaceKernel> kernels = InPlaceInverseKernels();
    for (const auto& k : ForwardKernels()) kernels.push_back(k);
    for (const auto& k : kernels)
        for (int offset : {1, 4, 7}) {  // 2, 8 and 14 bytes past a 16-byte boundary
            Block in = CoefficientsOfSamples(rng, -256, 255);
            std::memcpy(raw + offset, in.data(), sizeof(int16_t) * 64);
            // The kernel is called directly at the shifted address, and its output is then
            // compared with that of RunKernel for the same input.
            k.fn(raw + offset);
            if (k.mmx) _mm_empty();
            Block got;
            std::memcpy(got.data(), raw + offset, sizeof(int16_t) * 64);
            EXPECT_EQ(got, RunKernel(k.fn, k.mmx, in)) << k.name << ", offset " << offset;
        }
    for (const auto& f : InverseForms()) {
        Block in = CoefficientsOfSamples(rng, -256, 255);
        // Taken from the in-place form first; clamped to 0..255, it is what put must write when
        // its block starts 6 bytes past a boundary.
        Block v = RunKernel(f.idct, f.mmx, in);
        uint8_t pic[64];
        std::memcpy(raw + 3, in.data(), sizeof(int16_t) * 64);
        f.put(pic, 8, raw + 3);
        if (f.mmx) _mm_empty();
        for (int i = 0; i < 64; i++) EXPECT_EQ(pic[i], v[i] < 0 ? 0 : v[i] > 255 ? 255 : v[i]) << f.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Put and add: the in-place result, clamped or added with clamping, whatever rows are zero

uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

TEST(AltIdct, PutAndAddEqualInPlaceThenClamping) {
    // 24 leaves 16 bytes between rows that must stay untouched. The negative values store the
    // picture bottom row first, with dest at the row that lies highest in memory.
    const ptrdiff_t strides[] = {8, 24, -8, -24};
    for (const auto& form : InverseForms()) {
        std::mt19937 rng(99);
        for (int n = 0; n < 3000; n++) {
            Block in;
            // The same n % 4 also picks the line size below, so each kind of block meets just one:
            // the first sparse kind runs with 8, the small values with 24, the sample coefficients
            // with -8 and the wide range with -24.
            switch (n % 4) {
            case 0: in = SparseRowsBlock(rng, -600, 600); break;
            case 1: in = SparseRowsBlock(rng, -4, 4); break;  // near zero: rows of small values
            case 2: in = CoefficientsOfSamples(rng, -256, 255); break;
            default: in = SparseRowsBlock(rng, -32767, 32767); break;
            }
            Block v = RunKernel(form.idct, form.mmx, in);
            ptrdiff_t stride = strides[n % 4];
            ptrdiff_t span = std::abs(stride);
            // Room for 8 rows plus guard bytes all around.
            std::vector<uint8_t> pic(span * 10 + 32), before;
            for (auto& p : pic) p = static_cast<uint8_t>(rng());
            // For a negative line size dest moves up by seven rows, so the eight rows fill the
            // same area in both directions. With -24 it is 16 + 24 + 168 = 208, and row 7 lands at
            // 208 - 168 = 40, the place where row 0 lies for +24. At least 16 + span guard bytes
            // remain on either side.
            uint8_t* dest = pic.data() + 16 + span + (stride < 0 ? 7 * span : 0);

            // The stages build on each other: put writes over random bytes, and add then works on
            // the picture put has left, with `before` taken anew each time.
            for (int stage = 0; stage < 2; stage++) {
                before = pic;
                AlignedBlock a;
                std::memcpy(a.v, in.data(), sizeof(a.v));
                (stage == 0 ? form.put : form.add)(dest, stride, a.v);
                if (form.mmx) _mm_empty();
                // Starting from a copy of the whole buffer means the comparison also covers the
                // guard bytes and the gaps between rows, so a single byte written outside the 8x8
                // area fails it.
                std::vector<uint8_t> want = before;
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++) {
                        size_t at = dest - pic.data() + y * stride + x;
                        // add must use the unclamped inverse result and clamp only the sum: 100
                        // plus -20 is 80, whereas clamping -20 to 0 first would leave 100.
                        want[at] = stage == 0 ? Clamp255(v[8 * y + x]) : Clamp255(before[at] + v[8 * y + x]);
                    }
                ASSERT_EQ(want, pic) << form.name << (stage == 0 ? " put" : " add") << ", block " << n
                                     << ", line size " << stride;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Stated results of special blocks

const int kAny = INT_MIN;

// One expected number per row is enough because every position in the table is a multiple of 8,
// that is in column 0. Such a coefficient has no horizontal variation, so the eight outputs of a
// row are equal. An entry in another column would need a different layout.
struct SpecialBlock {
    const char* kernel;
    InPlaceFn fn;
    bool mmx;
    int position;  // the one non-zero coefficient
    int value;
    int rows[8];   // expected output of every column, row 0 to 7 (kAny: not stated)
};

// The same input appears for several forms to pin down where they part. 1024 at row 2 gives the
// same rows in all three forms listed, while 2047 there drops row 0 from 334 to 178 in the MMX
// forms. For the DC rule, 2047 gives floor(2051 / 8) = 256, one above the sample range, since
// nothing is clamped in place.
const SpecialBlock kSpecialBlocks[] = {
    // Only the DC coefficient X: the plain form gives floor((X + 4) / 8) everywhere.
    {"plain", alt_idct_c, false, 0, 4, {1, 1, 1, 1, 1, 1, 1, 1}},
    {"plain", alt_idct_c, false, 0, 3, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"plain", alt_idct_c, false, 0, -4, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"plain", alt_idct_c, false, 0, -5, {-1, -1, -1, -1, -1, -1, -1, -1}},
    {"plain", alt_idct_c, false, 0, 2047, {256, 256, 256, 256, 256, 256, 256, 256}},
    {"plain", alt_idct_c, false, 0, -2048, {-256, -256, -256, -256, -256, -256, -256, -256}},
    {"plain sparse", alt_idct_sparse_c, false, 0, 4, {1, 1, 1, 1, 1, 1, 1, 1}},
    {"plain sparse", alt_idct_sparse_c, false, 0, -5, {-1, -1, -1, -1, -1, -1, -1, -1}},
    // The processor forms: X mod 8 = 4 gives one less below row 0.
    {"mmx", alt_idct_mmx, true, 0, 4, {1, 0, 0, 0, 0, 0, 0, 0}},
    {"mmx", alt_idct_mmx, true, 0, -4, {0, -1, -1, -1, -1, -1, -1, -1}},
    {"mmx", alt_idct_mmx, true, 0, 12, {2, 1, 1, 1, 1, 1, 1, 1}},
    {"mmx", alt_idct_mmx, true, 0, 8, {1, 1, 1, 1, 1, 1, 1, 1}},
    {"mmx2", alt_idct_mmx2, true, 0, 4, {1, 0, 0, 0, 0, 0, 0, 0}},
    {"mmx2", alt_idct_mmx2, true, 0, -4, {0, -1, -1, -1, -1, -1, -1, -1}},
    {"mmx2", alt_idct_mmx2, true, 0, 12, {2, 1, 1, 1, 1, 1, 1, 1}},
    {"sse2", alt_idct_sse2, false, 0, 4, {1, 0, 0, 0, 0, 0, 0, 0}},
    {"sse2", alt_idct_sse2, false, 0, -4, {0, -1, -1, -1, -1, -1, -1, -1}},
    {"sparse sse2", alt_idct_sparse_sse2, false, 0, 4, {1, 1, 1, 0, 0, 1, 1, 1}},
    // 2047 at row 2, column 0: the MMX forms saturate the doubled e2.
    {"plain", alt_idct_c, false, 16, 2047, {334, kAny, kAny, kAny, kAny, kAny, kAny, 334}},
    {"mmx", alt_idct_mmx, true, 16, 2047, {178, 138, -138, -334, -334, -138, 138, 178}},
    {"mmx2", alt_idct_mmx2, true, 16, 2047, {178, 138, -138, -334, -334, -138, 138, 178}},
    {"sse2", alt_idct_sse2, false, 16, 2047, {334, 138, -138, -334, -334, -138, 138, 334}},
    {"plain", alt_idct_c, false, 16, 1024, {167, 69, -69, -167, -167, -69, 69, 167}},
    {"mmx", alt_idct_mmx, true, 16, 1024, {167, 69, -69, -167, -167, -69, 69, 167}},
    {"sse2", alt_idct_sse2, false, 16, 1024, {167, 69, -69, -167, -167, -69, 69, 167}},
    // 2047 at row 1, column 0.
    {"plain", alt_idct_c, false, 8, 2047, {kAny, 301, kAny, kAny, kAny, kAny, kAny, kAny}},
    {"mmx", alt_idct_mmx, true, 8, 2047, {kAny, 211, kAny, kAny, kAny, kAny, kAny, kAny}},
    {"mmx2", alt_idct_mmx2, true, 8, 2047, {kAny, 211, kAny, kAny, kAny, kAny, kAny, kAny}},
    {"sse2", alt_idct_sse2, false, 8, 2047, {355, 301, 201, 71, -71, -201, -301, -355}},
    // 3000 at row 4, column 0: the MMX forms saturate the doubled r4.
    {"plain", alt_idct_c, false, 32, 3000, {375, -375, -375, 375, 375, -375, -375, 375}},
    {"mmx", alt_idct_mmx, true, 32, 3000, {137, -375, -375, 137, 137, -375, -375, 137}},
    {"mmx2", alt_idct_mmx2, true, 32, 3000, {137, -375, -375, 137, 137, -375, -375, 137}},
    {"sse2", alt_idct_sse2, false, 32, 3000, {375, -375, -375, 375, 375, -375, -375, 375}},
};

TEST(AltIdct, SpecialBlocksGiveTheirStatedResults) {
    for (const auto& s : kSpecialBlocks) {
        Block in{};
        in[s.position] = static_cast<int16_t>(s.value);
        Block out = RunKernel(s.fn, s.mmx, in);
        for (int y = 0; y < 8; y++) {
            // Skips rows for which the table states no value; INT_MIN serves as the mark because
            // no 16-bit output can equal it.
            if (s.rows[y] == kAny) continue;
            for (int x = 0; x < 8; x++)
                EXPECT_EQ(out[8 * y + x], s.rows[y])
                    << s.kernel << ": " << s.value << " at " << s.position << ", row " << y << " column " << x;
        }
    }
}

// Multiples of 8 leave no fraction to round, so the forms that differ for a DC of 4 must all agree
// here. The range runs from -2048 to 2040.
TEST(AltIdct, DcOf8kGivesKEverywhere) {
    for (const auto& kernel : InPlaceInverseKernels())
        for (int k = -256; k <= 255; k++) {
            Block in{};
            in[0] = static_cast<int16_t>(8 * k);
            Block out = RunKernel(kernel.fn, kernel.mmx, in);
            for (int i = 0; i < 64; i++) ASSERT_EQ(out[i], k) << kernel.name << ", k " << k << ", entry " << i;
        }
}

TEST(AltIdct, ZeroBlockAndClampedStages) {
    for (const auto& form : InverseForms()) {
        SCOPED_TRACE(form.name);
        // The rounders alone give an all-zero row small non-zero values such as 31 and 1; this
        // shows that they vanish again by the end of the transform.
        EXPECT_EQ(RunKernel(form.idct, form.mmx, Block{}), Block{});

        uint8_t pic[64];
        AlignedBlock b{};
        std::memset(pic, 0x55, sizeof(pic));
        form.put(pic, 8, b.v);
        for (uint8_t p : pic) EXPECT_EQ(p, 0);

        // The block is cleared before each stage call and not reused, so the test does not depend
        // on what a stage leaves in it.
        std::memset(&b, 0, sizeof(b));
        std::memset(pic, 0x55, sizeof(pic));
        form.add(pic, 8, b.v);
        for (uint8_t p : pic) EXPECT_EQ(p, 0x55);

        // Put clamps -1 to 0 and 256 to 255.
        const int dcs[2] = {-8, 2047};
        const uint8_t want[2] = {0, 255};
        for (int i = 0; i < 2; i++) {
            std::memset(&b, 0, sizeof(b));
            b.v[0] = static_cast<int16_t>(dcs[i]);
            form.put(pic, 8, b.v);
            for (uint8_t p : pic) EXPECT_EQ(p, want[i]) << "DC " << dcs[i];
        }

        // Add clamps each sum on its own: 250 + 10, 5 - 10, 100 - 37.
        const struct { uint8_t sample; int dc; uint8_t result; } adds[] = {
            {250, 80, 255}, {5, -80, 0}, {100, -296, 63}};
        // The DC values are multiples of 8, so each form adds exactly dc / 8: 80 gives 10, -80
        // gives -10 and -296 gives -37. The third case needs no clamping and shows that a negative
        // amount is really subtracted.
        for (const auto& a : adds) {
            std::memset(&b, 0, sizeof(b));
            b.v[0] = static_cast<int16_t>(a.dc);
            std::memset(pic, a.sample, sizeof(pic));
            form.add(pic, 8, b.v);
            for (uint8_t p : pic) EXPECT_EQ(p, a.result) << int(a.sample) << " + DC " << a.dc;
        }
        // Frees the floating-point registers for the next form and for the code that runs after
        // this test.
        if (form.mmx) _mm_empty();
    }
}

}  // namespace
}  // namespace altdct
