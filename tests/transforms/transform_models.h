// Scalar models of the alternative transforms' arithmetic, written from their formulas (not from
// the kernels), plus block generators and double-precision reference transforms.
#pragma once

#include <array>
#include <cstdint>
#include <random>

namespace altdct {

using Block = std::array<int16_t, 64>;

// Plain inverse form: 32-bit wrap-around, add-half-then-floor in both passes.
Block ModelPlainIdct(const Block& in);

// Row-pass rounder sets of the processor forms.
enum class Rounders { Normal, Sparse };

// Processor inverse forms: per-row-rounded multiply-add row pass, then a saturating 16-bit
// column pass. The MMX column pass builds some sums as 2x + (y - x); the SSE2 one adds directly.
Block ModelMmxIdct(const Block& in);
Block ModelSse2Idct(const Block& in, Rounders rounders);

// The row pass alone (shared by the processor forms), for checking intermediate values.
Block ModelProcessorRowPass(const Block& in, Rounders rounders);

// Forward transform of the MMX, MMX2 and SSE2 forms.
Block ModelFdct(const Block& in);

// Double-precision orthonormal 2-D DCT-II and its inverse.
void ReferenceFdct(const double in[64], double out[64]);
void ReferenceIdct(const double in[64], double out[64]);

// Coefficient-group constant c_k of row group g: round(2^15 cos(g pi/16) cos(k pi/16)).
int GroupConstant(int g, int k);
// Weight of coefficient k in row output n (0..3) of group g: round(2^15 cos(g pi/16)
// cos((2n+1) k pi/16)), and c_4 for k = 0.
int RowWeight(int g, int n, int k);
// Row group of row r: 4 for rows 0/4, 1 for 1/7, 2 for 2/6, 3 for 3/5.
int RowGroup(int r);

// Generators of test blocks (all deterministic from the engine's seed).
Block RandomBlock(std::mt19937& rng, int lo, int hi);
// A coefficient block from the reference DCT of random samples in lo..hi, rounded and limited
// to -2048..2047.
Block CoefficientsOfSamples(std::mt19937& rng, int lo, int hi);
// Random coefficients where each row is, at random, all zero, zero in positions 4..7, zero in
// positions 0..3, zero but for one entry, or full.
Block SparseRowsBlock(std::mt19937& rng, int lo, int hi);

// The random generator of IEEE 1180-1990 (values in -l..h).
class Ieee1180Random {
public:
    explicit Ieee1180Random(long seed) : x_(seed) {}
    long Next(long l, long h);
private:
    long x_;
};

}  // namespace altdct
