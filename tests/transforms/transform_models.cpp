/*
 * Computes inverse and forward 8x8 transforms in plain integer arithmetic, reproducing the wrap,
 * saturation and rounding steps so that results can be compared bit for bit. Blocks are row-major,
 * with entry (r, c) at 8 * r + c. The inverse models run rows first and then columns, while the
 * forward model runs columns first; both processor-style inverses share one row pass and differ in
 * their column sums. Row weights carry a factor that depends on the row group, which lets the
 * column passes get by with a few 16-bit multipliers. The floating-point reference pair is
 * independent of all this and also feeds one of the block generators.
 */
#include "transform_models.h"

#include <algorithm>
#include <cmath>

namespace altdct {
namespace {

const double kPi = 3.14159265358979323846;

// Low 32 bits of an exact value, as a signed 32-bit number.
int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
// Low 16 bits, as a signed 16-bit number.
int16_t Low16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v))); }
int16_t Sat(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }
// floor(v * k / 65536)
int16_t MulHi(int v, int k) { return static_cast<int16_t>((static_cast<int64_t>(v) * k) >> 16); }

// 43790 does not fit a signed 16-bit multiplier, so K3 holds 43790 - 65536 and its users add v
// back: v + MulHi(v, K3) is floor(v * 43790 / 65536). For v = 1000 that is 1000 - 332 = 668.
// Products with K4 are either doubled afterwards or taken from operands already scaled up by one
// more bit.
const int K1 = 13036, K2 = 27146, K3 = -21746, K4 = 23170;

// Indexed by row and added before the row pass shifts by 11. Row 0 feeds all outputs of the column
// pass, so its entry also supplies the rounding for the final >> 6: 65536 >> 11 is 32, half of 64.
const int32_t kNormalRounders[8] = {65535, 3612, 2271, 1203, 1023, 102, 398, 469};
const int32_t kSparseRounders[8] = {65536, 3597, 2260, 1203, 0, 120, 512, 512};

// One 1-D step of the plain form, exact products reduced modulo 2^32 before the shift.
void PlainStep(const int64_t d[8], bool rowPass, int64_t out[8]) {
    // Even half: sharing z1 gives the rotation of d[2] and d[6] with three multiplications, e2 =
    // 35468 * d[2] - 85627 * d[6] and e3 = 85627 * d[2] + 35468 * d[6].
    int64_t z1 = (d[2] + d[6]) * 35468;
    int64_t e2 = z1 - d[6] * 121095;
    int64_t e3 = z1 + d[2] * 50159;
    int64_t e0, e1;
    // The offset is half of the later shift in both passes: 4096 for >> 13, and 32 * 65536 = 2^21
    // for >> 22. The row pass keeps three extra bits, which the column pass removes. A lone d[0] =
    // 12 becomes 96 after the rows, then (96 + 32) >> 6 = 2, which is 12 / 8 rounded.
    if (rowPass) {
        e0 = (d[0] + d[4]) * 65536 + 4096;
        e1 = (d[0] - d[4]) * 65536 + 4096;
    } else {
        e0 = (d[0] + d[4] + 32) * 65536;
        e1 = (d[0] - d[4] + 32) * 65536;
    }
    int64_t t10 = e0 + e3, t13 = e0 - e3, t11 = e1 + e2, t12 = e1 - e2;
    int64_t y1 = d[7] + d[1], y2 = d[5] + d[3], y3 = d[7] + d[3], y4 = d[5] + d[1];
    int64_t z5 = (y3 + y4) * 77062;
    int64_t z3 = z5 - y3 * 128553;
    int64_t z4 = z5 - y4 * 25571;
    int64_t o0 = d[7] * 19571 - y1 * 58981 + z3;
    int64_t o1 = d[5] * 134553 - y2 * 167963 + z4;
    int64_t o2 = d[3] * 201373 - y2 * 167963 + z3;
    int64_t o3 = d[1] * 98391 - y1 * 58981 + z4;
    int shift = rowPass ? 13 : 22;
    // Outputs i and 7 - i use the same even term with the odd term added or subtracted. The sums
    // are exact in 64 bits, and reducing them once gives the same bits as wrapping at each 32-bit
    // step, because only the shift depends on the high bits. The result is then cut to 16 bits,
    // not saturated.
    int64_t sums[8] = {t10 + o3, t11 + o2, t12 + o1, t13 + o0, t13 - o0, t12 - o1, t11 - o2, t10 - o3};
    for (int i = 0; i < 8; i++) out[i] = Low16(Wrap32(sums[i]) >> shift);
}

}  // namespace

int RowGroup(int r) {
    static const int g[8] = {4, 1, 2, 3, 4, 3, 2, 1};
    return g[r];
}

// The factor cos(g pi/16) is the one the column passes leave out for the rows of group g. For g =
// 4, k = 4 the result is 32768 * 0.5 = 16384. The largest value used, g = 1 with k = 1, is 31521,
// so the constants fit in signed 16 bits.
int GroupConstant(int g, int k) {
    return static_cast<int>(std::lround(32768.0 * std::cos(g * kPi / 16) * std::cos(k * kPi / 16)));
}

// Weight of coefficient k in row output n for group g.
int RowWeight(int g, int n, int k) {
    // The cosine formula would give cos(0) = 1 here; c_4 brings in the 1/sqrt(2) that the constant
    // term needs. For group 4 that makes 16384 instead of 23170.
    if (k == 0) return GroupConstant(g, 4);
    return static_cast<int>(
        std::lround(32768.0 * std::cos(g * kPi / 16) * std::cos((2 * n + 1) * k * kPi / 16)));
}

Block ModelPlainIdct(const Block& in) {
    Block b = in;
    int64_t d[8], o[8];
    for (int r = 0; r < 8; r++) {
        for (int i = 0; i < 8; i++) d[i] = b[8 * r + i];
        PlainStep(d, true, o);
        for (int i = 0; i < 8; i++) b[8 * r + i] = static_cast<int16_t>(o[i]);
    }
    // Columns read the 16-bit row results already stored in b, so the row loop must have finished.
    for (int c = 0; c < 8; c++) {
        for (int i = 0; i < 8; i++) d[i] = b[8 * i + c];
        PlainStep(d, false, o);
        for (int i = 0; i < 8; i++) b[8 * i + c] = static_cast<int16_t>(o[i]);
    }
    return b;
}

Block ModelProcessorRowPass(const Block& in, Rounders rounders) {
    const int32_t* rnd = rounders == Rounders::Normal ? kNormalRounders : kSparseRounders;
    // weights[g][n][k], for the groups g = 1..4
    static const auto weights = [] {
        // Five entries let g index directly; entry 0 stays zero and is not read, since RowGroup
        // returns 1 to 4.
        std::array<std::array<std::array<int, 8>, 4>, 5> w{};
        for (int g = 1; g <= 4; g++)
            for (int n = 0; n < 4; n++)
                for (int k = 0; k < 8; k++) w[g][n][k] = RowWeight(g, n, k);
        return w;
    }();
    Block b = in;
    for (int r = 0; r < 8; r++) {
        int g = RowGroup(r);
        const int16_t* x = &in[8 * r];
        for (int n = 0; n < 4; n++) {
            // Mirrored output 7 - n has the same even weights and negated odd ones, so two partial
            // sums serve both. The total wraps to 32 bits first and saturates only after the
            // shift. In row 0 with the normal rounders, a lone x[0] = 8 gives (8 * 16384 + 65535)
            // >> 11 = 95 in all eight outputs, which the column pass brings down to 1.
            int64_t e = rnd[r], o = 0;
            for (int k = 0; k < 8; k += 2) e += static_cast<int64_t>(weights[g][n][k]) * x[k];
            for (int k = 1; k < 8; k += 2) o += static_cast<int64_t>(weights[g][n][k]) * x[k];
            b[8 * r + n] = Sat(Wrap32(e + o) >> 11);
            b[8 * r + 7 - n] = Sat(Wrap32(e - o) >> 11);
        }
    }
    return b;
}

Block ModelMmxIdct(const Block& in) {
    Block rp = ModelProcessorRowPass(in, Rounders::Normal);
    Block out{};
    for (int c = 0; c < 8; c++) {
        int r[8];
        for (int i = 0; i < 8; i++) r[i] = rp[8 * i + c];
        int o1 = Sat(r[1] + MulHi(r[7], K1));
        int o7 = Sat(MulHi(r[1], K1) - r[7]);
        int o3 = Sat(Sat(r[5] + MulHi(r[5], K3)) + r[3]);
        int o5 = Sat(Sat(r[3] + MulHi(r[3], K3)) - r[5]);
        int b0 = Sat(o3 + o1), b3 = Sat(o7 - o5), t = Sat(o1 - o3), v = Sat(o5 + o7);
        // MulHi by K4 stays within -11585..11585, so doubling it cannot saturate; the doubled
        // values are always even.
        int h1 = MulHi(Sat(v + t), K4), h2 = MulHi(Sat(t - v), K4);
        int b1 = Sat(h1 + h1), b2 = Sat(h2 + h2);
        int e2 = Sat(r[2] + MulHi(r[6], K2));
        int e6 = Sat(MulHi(r[2], K2) - r[6]);
        int e4 = Sat(r[0] - r[4]);
        // This equals r[0] + r[4] only while nothing saturates. With r[0] = -10000 and r[4] =
        // 20000, e4 is -30000 and the doubled term clips to 32767, giving 2767 where the direct
        // sum is 10000. Simplifying it would break the match with the MMX kernels.
        int e0 = Sat(Sat(r[4] + r[4]) + e4);
        int a3 = Sat(e0 - e2), a2 = Sat(e4 - e6);
        int a1 = Sat(Sat(e6 + e6) + a2), a0 = Sat(Sat(e2 + e2) + a3);
        int u[8];
        // u[6] and u[5] must come first, because u[1] and u[2] are rebuilt from them by adding the
        // doubled term. The other four outputs are direct sums and differences.
        u[6] = Sat(a1 - b1);
        u[5] = Sat(a2 - b2);
        u[1] = Sat(Sat(b1 + b1) + u[6]);
        u[2] = Sat(Sat(b2 + b2) + u[5]);
        u[7] = Sat(a0 - b0);
        u[4] = Sat(a3 - b3);
        u[0] = Sat(b0 + a0);
        u[3] = Sat(b3 + a3);
        for (int k = 0; k < 8; k++) out[8 * k + c] = static_cast<int16_t>(u[k] >> 6);
    }
    return out;
}

Block ModelSse2Idct(const Block& in, Rounders rounders) {
    Block rp = ModelProcessorRowPass(in, rounders);
    Block out{};
    for (int c = 0; c < 8; c++) {
        int r[8];
        for (int i = 0; i < 8; i++) r[i] = rp[8 * i + c];
        int o1 = Sat(r[1] + MulHi(r[7], K1));
        int o7 = Sat(MulHi(r[1], K1) - r[7]);
        int o3 = Sat(Sat(r[5] + MulHi(r[5], K3)) + r[3]);
        int o5 = Sat(Sat(r[3] + MulHi(r[3], K3)) - r[5]);
        int b0 = Sat(o1 + o3), b3 = Sat(o7 - o5), t = Sat(o1 - o3), v = Sat(o7 + o5);
        int b1 = 2 * MulHi(Sat(v + t), K4), b2 = 2 * MulHi(Sat(t - v), K4);
        int e2 = Sat(r[2] + MulHi(r[6], K2));
        int e6 = Sat(MulHi(r[2], K2) - r[6]);
        // Here and in the next lines the sums are formed directly, so the results part from
        // ModelMmxIdct only when a step saturates.
        int e0 = Sat(r[0] + r[4]), e4 = Sat(r[0] - r[4]);
        int a0 = Sat(e0 + e2), a3 = Sat(e0 - e2), a1 = Sat(e4 + e6), a2 = Sat(e4 - e6);
        int u[8] = {Sat(a0 + b0), Sat(a1 + b1), Sat(a2 + b2), Sat(a3 + b3),
                    Sat(a3 - b3), Sat(a2 - b2), Sat(a1 - b1), Sat(a0 - b0)};
        for (int k = 0; k < 8; k++) out[8 * k + c] = static_cast<int16_t>(u[k] >> 6);
    }
    return out;
}

Block ModelFdct(const Block& in) {
    Block b{};
    // Column pass; "<<" are plain 16-bit shifts that drop the bits shifted out.
    auto shl = [](int v, int s) { return static_cast<int>(Low16(static_cast<int64_t>(v) * (1 << s))); };
    for (int c = 0; c < 8; c++) {
        int X[8];
        for (int i = 0; i < 8; i++) X[i] = in[8 * i + c];
        int s07 = Sat(X[0] + X[7]), d07 = Sat(X[0] - X[7]);
        int s16 = Sat(X[1] + X[6]), d16 = Sat(X[1] - X[6]);
        int s25 = Sat(X[2] + X[5]), d25 = Sat(X[2] - X[5]);
        int s34 = Sat(X[3] + X[4]), d34 = Sat(X[3] - X[4]);
        int w3 = Sat(s07 - s34), w2 = Sat(s16 - s25);
        // The sums s07 + s34 and s16 + s25 are built from the differences, so w3 and w2 have to be
        // ready, and clipping can occur in the doubling.
        int w0 = Sat(Sat(2 * s34) + w3), w1 = Sat(Sat(2 * s25) + w2);
        // These shifts wrap: 5000 << 3 becomes -25536. d16 and d25 get one more bit because their
        // combinations are multiplied by K4 / 65536, about half the factor wanted.
        w0 = shl(w0, 3); w1 = shl(w1, 3); w2 = shl(w2, 3); w3 = shl(w3, 3);
        d07 = shl(d07, 3); d34 = shl(d34, 3); d16 = shl(d16, 4); d25 = shl(d25, 4);
        int F[8];
        F[4] = Sat(w0 - w1);
        F[0] = Sat(Sat(2 * w1) + F[4]);
        // MulHi rounds down; | 1 then raises an even result by one and leaves an odd one alone.
        // F[2], F[6] and p1 get this, q1 does not, and exact agreement depends on keeping that
        // pattern.
        F[2] = Sat(w3 + MulHi(w2, K2)) | 1;
        F[6] = Sat(MulHi(w3, K2) - w2) | 1;
        int q = Sat(d16 - d25);
        int p = Sat(Sat(2 * d25) + q);
        int p1 = MulHi(p, K4) | 1;
        int q1 = MulHi(q, K4);
        int g0 = Sat(d07 - p1), g1 = Sat(d07 + p1), g2 = Sat(d34 + q1), g3 = Sat(d34 - q1);
        F[1] = Sat(g1 + MulHi(g2, K1));
        F[7] = Sat(MulHi(g1, K1) - g2);
        F[3] = Sat(g0 - Sat(g3 + MulHi(g3, K3)));
        F[5] = Sat(g3 + Sat(g0 + MulHi(g0, K3)));
        for (int i = 0; i < 8; i++) b[8 * i + c] = static_cast<int16_t>(F[i]);
    }
    // Row pass.
    Block out{};
    for (int r = 0; r < 8; r++) {
        // Row r still lacks the factor cos(g pi/16) from the column pass, and the group's
        // constants supply it here.
        int g = RowGroup(r);
        int c[8];
        for (int k = 1; k < 8; k++) c[k] = GroupConstant(g, k);
        const int16_t* x = &b[8 * r];
        int64_t s[4], d[4];
        for (int k = 0; k < 4; k++) {
            s[k] = Sat(x[k] + x[7 - k]);
            d[k] = Sat(x[k] - x[7 - k]);
        }
        int64_t Y[8];
        Y[0] = c[4] * s[0] + c[4] * s[1] + c[4] * s[2] + c[4] * s[3];
        Y[4] = c[4] * s[0] - c[4] * s[1] - c[4] * s[2] + c[4] * s[3];
        Y[2] = c[2] * s[0] + c[6] * s[1] - c[6] * s[2] - c[2] * s[3];
        Y[6] = c[6] * s[0] - c[2] * s[1] + c[2] * s[2] - c[6] * s[3];
        Y[1] = c[1] * d[0] + c[3] * d[1] + c[5] * d[2] + c[7] * d[3];
        Y[3] = c[3] * d[0] - c[7] * d[1] - c[1] * d[2] - c[5] * d[3];
        Y[5] = c[5] * d[0] - c[1] * d[1] + c[7] * d[2] + c[3] * d[3];
        Y[7] = c[7] * d[0] - c[5] * d[1] + c[3] * d[2] - c[1] * d[3];
        for (int k = 0; k < 8; k++) {
            int u = r, v = k;
            // The usual 8 is half of the final divisor 16; four positions use 6 and one uses 10.
            // With all samples at 100, the column pass leaves 6400 across row 0, Y[0] >> 16 is
            // 12800, and (12800 + 6) >> 4 = 800.
            int rounding = 8;
            if ((u == 0 || u == 4) && (v == 0 || v == 4)) rounding = 6;
            if (u == 1 && v == 0) rounding = 10;
            out[8 * r + k] = static_cast<int16_t>(Sat(Sat(Wrap32(Y[k]) >> 16) + rounding) >> 4);
        }
    }
    return out;
}

// basis[u][y] = C(u) / 2 * cos((2y + 1) u pi / 16): one row of the orthonormal 8-point DCT.
static const std::array<std::array<double, 8>, 8>& Basis() {
    static const auto basis = [] {
        std::array<std::array<double, 8>, 8> b{};
        // The smaller factor for u = 0 gives that row unit length too (8 * 0.125 = 1), so the
        // transposed table is the inverse.
        for (int u = 0; u < 8; u++)
            for (int y = 0; y < 8; y++)
                b[u][y] = (u == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * y + 1) * u * kPi / 16);
        return b;
    }();
    return basis;
}

// The input is fully consumed into tmp before out is written, so both arguments may be the same
// array. A constant input of 100 gives 800 in out[0] and zero elsewhere, up to floating-point
// error.
void ReferenceFdct(const double in[64], double out[64]) {
    const auto& B = Basis();
    double tmp[64];
    for (int u = 0; u < 8; u++)
        for (int x = 0; x < 8; x++) {
            double s = 0;
            for (int y = 0; y < 8; y++) s += B[u][y] * in[8 * y + x];
            tmp[8 * u + x] = s;
        }
    for (int u = 0; u < 8; u++)
        for (int v = 0; v < 8; v++) {
            double s = 0;
            for (int x = 0; x < 8; x++) s += B[v][x] * tmp[8 * u + x];
            out[8 * u + v] = s;
        }
}

void ReferenceIdct(const double in[64], double out[64]) {
    const auto& B = Basis();
    double tmp[64];
    for (int y = 0; y < 8; y++)
        for (int v = 0; v < 8; v++) {
            double s = 0;
            // Summing over the first index of B, where the forward transform sums over the second,
            // applies the transpose.
            for (int u = 0; u < 8; u++) s += B[u][y] * in[8 * u + v];
            tmp[8 * y + v] = s;
        }
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            double s = 0;
            for (int v = 0; v < 8; v++) s += B[v][x] * tmp[8 * y + v];
            out[8 * y + x] = s;
        }
}

Block RandomBlock(std::mt19937& rng, int lo, int hi) {
    // Both bounds are inclusive, lo must not exceed hi, and both must fit in 16 bits. The standard
    // leaves the distribution's algorithm open, so one seed can give different blocks under
    // different standard libraries.
    std::uniform_int_distribution<int> dist(lo, hi);
    Block b;
    for (auto& v : b) v = static_cast<int16_t>(dist(rng));
    return b;
}

Block CoefficientsOfSamples(std::mt19937& rng, int lo, int hi) {
    std::uniform_int_distribution<int> dist(lo, hi);
    double s[64], c[64];
    for (double& v : s) v = dist(rng);
    ReferenceFdct(s, c);
    Block b;
    // Clamping happens in long, before the narrowing cast, so an out-of-range coefficient is
    // limited rather than wrapped.
    for (int i = 0; i < 64; i++)
        b[i] = static_cast<int16_t>(std::clamp<long>(std::lround(c[i]), -2048, 2047));
    return b;
}

Block SparseRowsBlock(std::mt19937& rng, int lo, int hi) {
    Block b = RandomBlock(rng, lo, hi);
    std::uniform_int_distribution<int> kind(0, 4), position(0, 7);
    for (int r = 0; r < 8; r++) {
        // Kind 4 matches no condition below and leaves the row full. The kept entry of kind 3 may
        // itself be zero if the range includes zero.
        int k = kind(rng);
        int keep = position(rng);
        for (int i = 0; i < 8; i++) {
            bool zero = k == 0                  // all zero
                        || (k == 1 && i >= 4)   // positions 4..7 zero
                        || (k == 2 && i < 4)    // only positions 4..7 non-zero
                        || (k == 3 && i != keep);  // one non-zero entry
            if (zero) b[8 * r + i] = 0;
        }
    }
    return b;
}

long Ieee1180Random::Next(long l, long h) {
    // The mask keeps the state at 32 bits even where long is wider, so the sequence is the same on
    // each platform.
    x_ = static_cast<long>((static_cast<unsigned long>(x_) * 1103515245UL + 12345UL) & 0xFFFFFFFFUL);
    // Dropping the top and lowest bits keeps the quotient below 1, so j lies in 0..l + h and the
    // result in -l..h; l is passed as a positive magnitude. From seed 1 with l = 256 and h = 255,
    // x is about 0.51387, times 512 is 263.1, and the result is 263 - 256 = 7.
    long i = x_ & 0x7FFFFFFE;
    double x = static_cast<double>(i) / 0x7FFFFFFF;
    x *= (l + h + 1);
    long j = static_cast<long>(x);
    return j - l;
}

}  // namespace altdct
