/*
 * Converts a 4:2:0 picture to 32, 24 or 16-bit RGB two rows at a time, since one U and one V
 * sample serve a block of two by two pixels. The picture function at the end checks the arguments,
 * picks one row-pair converter for the whole picture and walks the rows in either vertical
 * direction. The converters form two families with different arithmetic: the table forms, whose
 * vector code reproduces the lookup tables, and the SIMD forms, which use small integer gains
 * scaled by 64. Both compute the chroma terms once per pair of rows and add them to the luma of
 * each row.
 */
#include "conversion/i420_rgb.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include "conversion/cpu_probe.h"
#include "conversion/i420_rgb_avx2.h"
#include "conversion/kernel_epilogue.h"
#include "conversion/rgb_tables.h"
#include "conversion/rgb_terms.h"
#include "conversion/simd_store.h"
#include "conversion/variant_choice.h"

using namespace vantrel_simd;

namespace {

// ---------------------------------------------------------------------------
// Table forms

struct TablePixel {
  // Positions counted from the lowest table value, not colour values: a channel value x sits at x
  // - kClampTableMin, so the tables must span every sum the terms can reach.
  uint32_t b, g, r;  // clamp-table indexes
};

// w carries 8192 + Vr (high) and 8192 + Ub (low); g is 8192 - Ug - Vg. With the
// luma entry's 8192 + Yt each sum is biased by 16384.
inline TablePixel TableIndexes(uint32_t t, uint32_t w, uint32_t g) {
  // One addition yields two channels, red in the high half and blue in the low half. The 8192
  // biases keep both halves positive and their total stays far below 65536, so blue neither
  // carries into red nor borrows from it. Taking away 16384 + kClampTableMin then leaves value -
  // kClampTableMin.
  const uint32_t s = t + w;
  const uint32_t bias = 16384u - static_cast<uint32_t>(-kClampTableMin);
  return {(s & 0xFFFFu) - bias, (t & 0xFFFFu) + g - bias, (s >> 16) - bias};
}

// kOpaque: the fourth byte of a 32-bit pixel is 0xFF (ARGB32, opaque alpha)
// instead of the form's own (0 here, green in the SIMD forms).
template <int kDepth, bool kOpaque>
inline void TableStore(uint8_t* d, const TablePixel& p) {
  if (kDepth == 32) {
    d[0] = Clamp8Table[p.b];
    d[1] = Clamp8Table[p.g];
    d[2] = Clamp8Table[p.r];
    d[3] = kOpaque ? 0xFF : 0;
  } else if (kDepth == 24) {
    d[0] = Clamp8Table[p.b];
    d[1] = Clamp8Table[p.g];
    d[2] = Clamp8Table[p.r];
  } else {
    // Red lands in bits 10 to 14, green in 5 to 9 and blue in 0 to 4. Writing the two bytes singly
    // fixes the order as low byte first and asks no alignment of d.
    const uint32_t word = (static_cast<uint32_t>(Clamp5Table[p.r]) << 10) |
                          (static_cast<uint32_t>(Clamp5Table[p.g]) << 5) | Clamp5Table[p.b];
    d[0] = static_cast<uint8_t>(word);
    d[1] = static_cast<uint8_t>(word >> 8);
  }
}

// n counts chroma samples, so 2 * n pixels are written in each row. It takes any n, which is why
// the vector form leaves its last few samples to it; zero writes nothing.
template <int kDepth, bool kOpaque>
void TableRowPair(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                  const uint8_t* v, int32_t n) {
  constexpr int kBytes = kDepth / 8;
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t ut = UTermTable[u[i]];
    const uint32_t vt = VTermTable[v[i]];
    // The U entry has the blue term in its high half and the V entry the red term. This regroups
    // them as red above blue, to match a luma entry that carries its term in both halves. The low
    // halves hold the two green parts, and the mask on their sum drops whatever the high halves
    // add.
    const uint32_t w = (vt & 0xFFFF0000u) + (ut >> 16);
    const uint32_t g = (ut + vt) & 0xFFFFu;
    const int32_t x = 2 * i;
    TableStore<kDepth, kOpaque>(dstA + intptr_t{x} * kBytes, TableIndexes(LumaTermTable[yA[x]], w, g));
    TableStore<kDepth, kOpaque>(dstA + (intptr_t{x} + 1) * kBytes, TableIndexes(LumaTermTable[yA[x + 1]], w, g));
    TableStore<kDepth, kOpaque>(dstB + intptr_t{x} * kBytes, TableIndexes(LumaTermTable[yB[x]], w, g));
    TableStore<kDepth, kOpaque>(dstB + (intptr_t{x} + 1) * kBytes, TableIndexes(LumaTermTable[yB[x + 1]], w, g));
  }
}

// The table forms' values computed in 16-bit lanes: every term by its exact
// integer rule (checked against the table rule for every input at compile
// time), the sums clamped by the saturating pack, which is what the clamp
// tables hold. Eight chroma samples (sixteen pixels of each row) per step, then
// one step of four, then the table code for the last n % 4 samples.

template <const vantrel_rgb::TermRule& kRule>
inline __m128i TermLanes(__m128i k) {
  // Each lane becomes whole * k + (((128 * high + low) * k + half) >> shift). The coefficient is
  // split because _mm_madd_epi16 takes signed 16-bit factors: 128 * k is paired with high and k
  // with low. k has to stay within -256 to 255 for 128 * k to fit a lane; luma minus 16 peaks at
  // 239, and 239 * 128 = 30592.
  const __m128i pair = _mm_set1_epi32((kRule.high & 0xFFFF) | (kRule.low << 16));
  // Half the divisor, added before an arithmetic shift, rounds to nearest with ties going up, for
  // negative products too: -1.5 becomes -1.
  const __m128i half = _mm_set1_epi32(1 << (kRule.shift - 1));
  const __m128i scaled = _mm_slli_epi16(k, 7);
  const __m128i p0 =
      _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(scaled, k), pair), half), kRule.shift);
  const __m128i p1 =
      _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(scaled, k), pair), half), kRule.shift);
  __m128i t = _mm_packs_epi32(p0, p1);
  for (int i = 0; i < kRule.whole; ++i) t = _mm_add_epi16(t, k);
  return t;
}

// Index 0 serves pixels 0 to 7 and index 1 pixels 8 to 15. One set is used for both rows of the
// pair.
struct TableChroma {
  __m128i blue[2], green[2], red[2];  // Ub, Ug + Vg, Vr doubled per pixel
};

// Takes the samples from the low eight bytes of u8 and v8. When four are loaded, their eight
// doubled lanes all fall in index 0, which is the part the eight-pixel row form stores from.
inline TableChroma MakeTableChroma(__m128i u8, __m128i v8) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i offset = _mm_set1_epi16(128);
  const __m128i u = _mm_sub_epi16(_mm_unpacklo_epi8(u8, zero), offset);
  const __m128i v = _mm_sub_epi16(_mm_unpacklo_epi8(v8, zero), offset);
  const __m128i ub = TermLanes<vantrel_rgb::kUBlueRule>(u);
  const __m128i g = _mm_add_epi16(TermLanes<vantrel_rgb::kUGreenRule>(u), TermLanes<vantrel_rgb::kVGreenRule>(v));
  const __m128i vr = TermLanes<vantrel_rgb::kVRedRule>(v);
  TableChroma c;
  // Unpacking a register with itself repeats each lane, so terms a, b, c, d become a, a, b, b, c,
  // c, d, d: two neighbouring pixels share one chroma sample.
  c.blue[0] = _mm_unpacklo_epi16(ub, ub);
  c.blue[1] = _mm_unpackhi_epi16(ub, ub);
  c.green[0] = _mm_unpacklo_epi16(g, g);
  c.green[1] = _mm_unpackhi_epi16(g, g);
  c.red[0] = _mm_unpacklo_epi16(vr, vr);
  c.red[1] = _mm_unpackhi_epi16(vr, vr);
  return c;
}

template <int kDepth, int kPixels, bool kOpaque>
inline void TableSimdRow(uint8_t* d, const TableChroma& c, __m128i y16) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i offset = _mm_set1_epi16(16);
  __m128i b16[2], g16[2], r16[2];
  // Both halves are computed even when kPixels is 8; the upper results are then left out of the
  // stores.
  for (int h = 0; h < 2; ++h) {
    const __m128i luma = h == 0 ? _mm_unpacklo_epi8(y16, zero) : _mm_unpackhi_epi8(y16, zero);
    const __m128i yt = TermLanes<vantrel_rgb::kLumaRule>(_mm_sub_epi16(luma, offset));
    b16[h] = _mm_add_epi16(yt, c.blue[h]);
    g16[h] = _mm_sub_epi16(yt, c.green[h]);
    r16[h] = _mm_add_epi16(yt, c.red[h]);
  }
  // Unsigned saturation does the clamping: a sum of -20 becomes 0 and one of 300 becomes 255.
  const __m128i b = _mm_packus_epi16(b16[0], b16[1]);
  const __m128i g = _mm_packus_epi16(g16[0], g16[1]);
  const __m128i r = _mm_packus_epi16(r16[0], r16[1]);
  if (kDepth == 16) {
    for (int h = 0; h < kPixels / 8; ++h) {
      // The five-bit channels are cut from the clamped bytes, so the clamp must come first: 300
      // becomes 255 and then 31, whereas 300 >> 3 = 37 would spill into the next field.
      const __m128i b5 = _mm_srli_epi16(h == 0 ? _mm_unpacklo_epi8(b, zero) : _mm_unpackhi_epi8(b, zero), 3);
      const __m128i g5 = _mm_srli_epi16(h == 0 ? _mm_unpacklo_epi8(g, zero) : _mm_unpackhi_epi8(g, zero), 3);
      const __m128i r5 = _mm_srli_epi16(h == 0 ? _mm_unpacklo_epi8(r, zero) : _mm_unpackhi_epi8(r, zero), 3);
      Store16(d + 16 * h, _mm_or_si128(_mm_or_si128(_mm_slli_epi16(r5, 10), _mm_slli_epi16(g5, 5)), b5));
    }
    return;
  }
  // The fourth byte: 0, or 0xFF for ARGB32 (the 24-bit packing drops it).
  const __m128i fourth = kOpaque ? _mm_set1_epi8(-1) : zero;
  const __m128i bgLo = _mm_unpacklo_epi8(b, g);
  const __m128i r0Lo = _mm_unpacklo_epi8(r, fourth);
  const __m128i p0 = _mm_unpacklo_epi16(bgLo, r0Lo);  // B G R x of pixels 0..3
  const __m128i p1 = _mm_unpackhi_epi16(bgLo, r0Lo);
  if (kDepth == 32) {
    Store16(d, p0);
    Store16(d + 16, p1);
    if (kPixels == 16) {
      const __m128i bgHi = _mm_unpackhi_epi8(b, g);
      const __m128i r0Hi = _mm_unpackhi_epi8(r, fourth);
      Store16(d + 32, _mm_unpacklo_epi16(bgHi, r0Hi));
      Store16(d + 48, _mm_unpackhi_epi16(bgHi, r0Hi));
    }
    return;
  }
  const __m128i q0 = PackPixels24(p0);
  const __m128i q1 = PackPixels24(p1);
  // Four pixels fill 12 bytes, so the 16-byte stores straddle the groups: q0 with 4 bytes of q1,
  // then 8 of q1 with 8 of q2, then 4 of q2 with the 12 of q3, 48 bytes in total. The OR relies on
  // the top four bytes of each packed group being zero.
  Store16(d, _mm_or_si128(q0, _mm_slli_si128(q1, 12)));
  if (kPixels == 8) {
    // The remaining 8 bytes of q1 bring the eight-pixel step to exactly 24 bytes, so it does not
    // write beyond its last pixel.
    Store8(d + 16, _mm_srli_si128(q1, 4));
    return;
  }
  const __m128i bgHi = _mm_unpackhi_epi8(b, g);
  const __m128i r0Hi = _mm_unpackhi_epi8(r, zero);
  const __m128i q2 = PackPixels24(_mm_unpacklo_epi16(bgHi, r0Hi));
  const __m128i q3 = PackPixels24(_mm_unpackhi_epi16(bgHi, r0Hi));
  Store16(d + 16, _mm_or_si128(_mm_srli_si128(q1, 4), _mm_slli_si128(q2, 8)));
  Store16(d + 32, _mm_or_si128(_mm_srli_si128(q2, 8), _mm_slli_si128(q3, 4)));
}

template <int kDepth, bool kOpaque>
void FastTableRowPair(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                      const uint8_t* v, int32_t n) {
  constexpr int kBytes = kDepth / 8;
  int32_t i = 0;
  // The AVX2 routine returns how many chroma samples it has converted, and the narrower steps
  // carry on from that index. Without it, n = 15 splits into one step of 8, one of 4 and 3 samples
  // through the tables.
  if (ActiveSimdWidth() == SimdWidth::kAvx2)
    i = ConvertRowPairAvx2(kDepth, true, false, kOpaque, dstA, dstB, yA, yB, u, v, n);
  for (; i + 8 <= n; i += 8) {
    const TableChroma c = MakeTableChroma(Load8(u + i), Load8(v + i));
    TableSimdRow<kDepth, 16, kOpaque>(dstA + 2 * intptr_t{i} * kBytes, c, Load16(yA + 2 * i));
    TableSimdRow<kDepth, 16, kOpaque>(dstB + 2 * intptr_t{i} * kBytes, c, Load16(yB + 2 * i));
  }
  // At most seven samples are left here, so a single step of four is enough.
  if (i + 4 <= n) {
    const TableChroma c = MakeTableChroma(Load4(u + i), Load4(v + i));
    TableSimdRow<kDepth, 8, kOpaque>(dstA + 2 * intptr_t{i} * kBytes, c, Load8(yA + 2 * i));
    TableSimdRow<kDepth, 8, kOpaque>(dstB + 2 * intptr_t{i} * kBytes, c, Load8(yB + 2 * i));
    i += 4;
  }
  if (i < n)
    TableRowPair<kDepth, kOpaque>(dstA + 2 * intptr_t{i} * kBytes, dstB + 2 * intptr_t{i} * kBytes, yA + 2 * i,
                                  yB + 2 * i, u + i, v + i, n - i);
}

// ---------------------------------------------------------------------------
// SIMD forms, eight 16-bit lanes per register: sixteen pixels of a row per
// pass (two of the four-sample steps), then one four-sample step when n is an
// odd multiple of 4. Every lane does exactly the four-lane arithmetic.

inline __m128i Lanes(const int16_t (&four)[4]) {
  // Repeats the four stored lanes in the upper half, so that lanes 4 to 7 are treated exactly like
  // lanes 0 to 3.
  const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(four));
  return _mm_unpacklo_epi64(v, v);
}

struct SimdConstants {
  __m128i lumaOffset, chromaOffset, uToBlue, vToRed, uToGreen, vToGreen, lumaGain;
  __m128i redBlueMask, greenMask, greenClampBias;
};

inline SimdConstants LoadConstants() {
  const RgbSimdConstantBlock& c = RgbSimdConstants;
  // Aggregate initialisation goes by position, so this order has to match the member order of
  // SimdConstants. The members share one type, and a swapped pair would still compile.
  return {Lanes(c.lumaOffset),      Lanes(c.chromaOffset),  Lanes(c.uToBlue),  Lanes(c.vToRed),
          Lanes(c.uToGreen),        Lanes(c.vToGreen),      Lanes(c.lumaGain), Lanes(c.rgb555RedBlueMask),
          Lanes(c.rgb555GreenMask), Lanes(c.greenClampBias)};
}

// Chroma products of up to eight samples, each lane doubled so that lane j
// belongs to pixel j; [0] covers pixels 0..7, [1] pixels 8..15.
struct ChromaTerms {
  // These are scaled by 64 and already include the luma offset, so they are not pure chroma: with
  // neutral chroma (u = v = 128) each lane holds -74 * 16 = -1184.
  __m128i bU[2], rV[2], gUV[2];
};

inline ChromaTerms MakeChroma(const SimdConstants& k, __m128i u8, __m128i v8) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i u = _mm_sub_epi16(_mm_unpacklo_epi8(u8, zero), k.chromaOffset);
  const __m128i v = _mm_sub_epi16(_mm_unpacklo_epi8(v8, zero), k.chromaOffset);
  const __m128i bU = _mm_mullo_epi16(u, k.uToBlue);
  const __m128i rV = _mm_mullo_epi16(v, k.vToRed);
  const __m128i gUV = _mm_adds_epi16(_mm_mullo_epi16(u, k.uToGreen), _mm_mullo_epi16(v, k.vToGreen));
  // 74 (y - 16) + term = 74 y + (term - 74 * 16): each operand fits a lane and
  // the one saturating addition per channel sees the same sum, so the luma
  // offset is taken away once per chroma sample instead of once per pixel.
  const __m128i lumaBias = _mm_mullo_epi16(k.lumaOffset, k.lumaGain);
  ChromaTerms c;
  const __m128i bUb = _mm_sub_epi16(bU, lumaBias);
  c.bU[0] = _mm_unpacklo_epi16(bUb, bUb);
  c.bU[1] = _mm_unpackhi_epi16(bUb, bUb);
  const __m128i rVb = _mm_sub_epi16(rV, lumaBias);
  c.rV[0] = _mm_unpacklo_epi16(rVb, rVb);
  c.rV[1] = _mm_unpackhi_epi16(rVb, rVb);
  const __m128i gUVb = _mm_sub_epi16(gUV, lumaBias);
  c.gUV[0] = _mm_unpacklo_epi16(gUVb, gUVb);
  c.gUV[1] = _mm_unpackhi_epi16(gUVb, gUVb);
  return c;
}

// Channel sums L + chroma term of sixteen pixels, before the shift.
struct ChannelSums {
  __m128i b[2], g[2], r[2];
};

inline ChannelSums MakeSums(const SimdConstants& k, const ChromaTerms& c, __m128i y16) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i luma[2] = {_mm_unpacklo_epi8(y16, zero), _mm_unpackhi_epi8(y16, zero)};
  ChannelSums s;
  for (int h = 0; h < 2; ++h) {
    // At most 74 * 255 = 18870, so the low 16 bits hold the whole product. The offset of 16 must
    // not be subtracted here, as the chroma terms already carry it.
    const __m128i l = _mm_mullo_epi16(luma[h], k.lumaGain);
    // A wrapping addition would turn 34069 into -31467 and full blue into none. Saturation holds
    // it at 32767, which shifts to 511 and is clamped to 255.
    s.b[h] = _mm_adds_epi16(l, c.bU[h]);  // reaches 34069 at y = u = 255: saturates
    s.g[h] = _mm_adds_epi16(l, c.gUV[h]);
    s.r[h] = _mm_adds_epi16(l, c.rV[h]);
  }
  return s;
}

// The arithmetic shift keeps negative sums negative, so the pack turns them into 0. Dividing by 64
// this way rounds down: luma 235 with neutral chroma gives 74 * 219 = 16206, and 16206 >> 6 = 253.
inline __m128i Shift6Pack(const __m128i (&sum)[2]) {
  return _mm_packus_epi16(_mm_srai_epi16(sum[0], 6), _mm_srai_epi16(sum[1], 6));
}

// Writes kPixels (8 or 16) pixels of one row at d; kOpaque as for the table forms.
template <int kDepth, bool kStream, int kPixels, bool kOpaque>
inline void SimdRow(uint8_t* d, const SimdConstants& k, const ChromaTerms& c, __m128i y16) {
  const ChannelSums s = MakeSums(k, c, y16);
  if (kDepth == 16) {
    const __m128i zero = _mm_setzero_si128();
    for (int h = 0; h < kPixels / 8; ++h) {
      // Packing to bytes and unpacking again clamps each lane to 0..255 while leaving it 16 bits
      // wide for the shifts below. One half of the sums is handled per pass, because eight 16-bit
      // pixels fill a register.
      const __m128i b8 = _mm_unpacklo_epi8(_mm_packus_epi16(_mm_srai_epi16(s.b[h], 6), zero), zero);
      const __m128i r8 = _mm_unpacklo_epi8(_mm_packus_epi16(_mm_srai_epi16(s.r[h], 6), zero), zero);
      // Green at 10 bits: clamp to 0..1023 by a signed-saturating add of the
      // bias and an unsigned-saturating subtraction of it.
      const __m128i g10 = _mm_subs_epu16(_mm_adds_epi16(_mm_srai_epi16(s.g[h], 4), k.greenClampBias), k.greenClampBias);
      // Shifting red left by 7 puts its top five bits at 14 to 10 in one move. Its low three bits
      // land at 9 to 7, inside the green field, and the mask has to clear them: 255 << 7 = 0x7F80,
      // of which 0x7C00 stays.
      const __m128i redBlue = _mm_and_si128(_mm_or_si128(_mm_slli_epi16(r8, 7), _mm_srli_epi16(b8, 3)), k.redBlueMask);
      // A 10-bit green already has its top five bits at 9 to 5, so it needs a mask but no shift:
      // 1012 is cut to 992, which is 31 in the field.
      Put16<kStream>(d + 16 * h, _mm_or_si128(redBlue, _mm_and_si128(g10, k.greenMask)));
    }
    return;
  }
  const __m128i b = Shift6Pack(s.b);
  const __m128i g = Shift6Pack(s.g);
  const __m128i r = Shift6Pack(s.r);
  // Without opaque alpha the fourth byte repeats green, where the table forms write 0, so the two
  // families differ in that byte as well.
  const __m128i fourth = kOpaque ? _mm_set1_epi8(-1) : g;
  const __m128i bgLo = _mm_unpacklo_epi8(b, g);
  const __m128i rgLo = _mm_unpacklo_epi8(r, fourth);
  const __m128i p0 = _mm_unpacklo_epi16(bgLo, rgLo);  // B G R G (or B G R FF) of pixels 0..3
  const __m128i p1 = _mm_unpackhi_epi16(bgLo, rgLo);
  if (kDepth == 32) {
    Put16<kStream>(d, p0);
    Put16<kStream>(d + 16, p1);
    if (kPixels == 16) {
      const __m128i bgHi = _mm_unpackhi_epi8(b, g);
      const __m128i rgHi = _mm_unpackhi_epi8(r, fourth);
      Put16<kStream>(d + 32, _mm_unpacklo_epi16(bgHi, rgHi));
      Put16<kStream>(d + 48, _mm_unpackhi_epi16(bgHi, rgHi));
    }
    return;
  }
  const __m128i q0 = PackPixels24(p0);
  const __m128i q1 = PackPixels24(p1);
  if (kPixels == 8) {
    // The bytes are regrouped as in TableSimdRow, but through Put16 and Put8, so that kStream
    // governs these stores too.
    Put16<kStream>(d, _mm_or_si128(q0, _mm_slli_si128(q1, 12)));
    Put8<kStream>(d + 16, _mm_srli_si128(q1, 4));
    return;
  }
  const __m128i bgHi = _mm_unpackhi_epi8(b, g);
  const __m128i rgHi = _mm_unpackhi_epi8(r, g);
  const __m128i q2 = PackPixels24(_mm_unpacklo_epi16(bgHi, rgHi));
  const __m128i q3 = PackPixels24(_mm_unpackhi_epi16(bgHi, rgHi));
  Put16<kStream>(d, _mm_or_si128(q0, _mm_slli_si128(q1, 12)));
  Put16<kStream>(d + 16, _mm_or_si128(_mm_srli_si128(q1, 4), _mm_slli_si128(q2, 8)));
  Put16<kStream>(d + 32, _mm_or_si128(_mm_srli_si128(q2, 8), _mm_slli_si128(q3, 4)));
}

template <int kDepth, bool kStream, bool kOpaque>
void SimdRowPair(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u, const uint8_t* v,
                 int32_t n) {
  constexpr int kBytes = kDepth / 8;
  const SimdConstants k = LoadConstants();
  int32_t i = 0;
  // As in the table form, the result is the number of chroma samples already done. The 16-bit
  // depth skips this call and starts at sample 0.
  if (kDepth != 16 && ActiveSimdWidth() == SimdWidth::kAvx2)
    i = ConvertRowPairAvx2(kDepth, false, kStream, kOpaque, dstA, dstB, yA, yB, u, v, n);
  for (; i + 8 <= n; i += 8) {
    if (kStream) {
      // Looks 32 bytes ahead, which is two passes for luma at 16 bytes a pass and four for chroma
      // at 8. Near the end of a row these addresses run past it; a prefetch is only a hint and
      // does not fault.
      _mm_prefetch(reinterpret_cast<const char*>(u + i + 32), _MM_HINT_NTA);
      _mm_prefetch(reinterpret_cast<const char*>(v + i + 32), _MM_HINT_NTA);
      _mm_prefetch(reinterpret_cast<const char*>(yA + 2 * i + 32), _MM_HINT_NTA);
      _mm_prefetch(reinterpret_cast<const char*>(yB + 2 * i + 32), _MM_HINT_NTA);
    }
    const ChromaTerms c = MakeChroma(k, Load8(u + i), Load8(v + i));
    SimdRow<kDepth, kStream, 16, kOpaque>(dstA + 2 * intptr_t{i} * kBytes, k, c, Load16(yA + 2 * i));
    SimdRow<kDepth, kStream, 16, kOpaque>(dstB + 2 * intptr_t{i} * kBytes, k, c, Load16(yB + 2 * i));
  }
  // One four-sample step; n is a multiple of 4, and any samples beyond the last
  // full step are not converted.
  if (i + 4 <= n) {
    const ChromaTerms c = MakeChroma(k, Load4(u + i), Load4(v + i));
    SimdRow<kDepth, kStream, 8, kOpaque>(dstA + 2 * intptr_t{i} * kBytes, k, c, Load8(yA + 2 * i));
    SimdRow<kDepth, kStream, 8, kOpaque>(dstB + 2 * intptr_t{i} * kBytes, k, c, Load8(yB + 2 * i));
  }
}

}  // namespace

// The names without a suffix are the table family. They accept any n, while the suffixed ones need
// a multiple of 4, that is, a width divisible by 8.
void ConvertRowPairToRGB32(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                           const uint8_t* v, int32_t n) {
  FastTableRowPair<32, false>(dstA, dstB, yA, yB, u, v, n);
}
void ConvertRowPairToRGB24(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                           const uint8_t* v, int32_t n) {
  FastTableRowPair<24, false>(dstA, dstB, yA, yB, u, v, n);
}
void ConvertRowPairToRGB555(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                            const uint8_t* v, int32_t n) {
  FastTableRowPair<16, false>(dstA, dstB, yA, yB, u, v, n);
}
// Despite the suffix, this family is written with SSE2 intrinsics on 128-bit registers. The MMX
// and SSE names differ in kStream alone and share the same arithmetic.
void ConvertRowPairToRGB32MMX(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                              const uint8_t* v, int32_t n) {
  SimdRowPair<32, false, false>(dstA, dstB, yA, yB, u, v, n);
}
void ConvertRowPairToRGB24MMX(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                              const uint8_t* v, int32_t n) {
  SimdRowPair<24, false, false>(dstA, dstB, yA, yB, u, v, n);
}
void ConvertRowPairToRGB555MMX(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                               const uint8_t* v, int32_t n) {
  SimdRowPair<16, false, false>(dstA, dstB, yA, yB, u, v, n);
}
// kStream = true adds the prefetches and selects the other form of the Put16 and Put8 stores.
void ConvertRowPairToRGB32SSE(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                              const uint8_t* v, int32_t n) {
  SimdRowPair<32, true, false>(dstA, dstB, yA, yB, u, v, n);
}
void ConvertRowPairToRGB24SSE(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                              const uint8_t* v, int32_t n) {
  SimdRowPair<24, true, false>(dstA, dstB, yA, yB, u, v, n);
}
void ConvertRowPairToRGB555SSE(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                               const uint8_t* v, int32_t n) {
  SimdRowPair<16, true, false>(dstA, dstB, yA, yB, u, v, n);
}

// The ARGB32 converters match their RGB32 counterparts except in the fourth byte, which is 0xFF in
// place of 0 here and in place of the repeated green in the two SIMD forms.
void ConvertRowPairToARGB32(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                            const uint8_t* v, int32_t n) {
  FastTableRowPair<32, true>(dstA, dstB, yA, yB, u, v, n);
}
void ConvertRowPairToARGB32MMX(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                               const uint8_t* v, int32_t n) {
  SimdRowPair<32, false, true>(dstA, dstB, yA, yB, u, v, n);
}
void ConvertRowPairToARGB32SSE(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                               const uint8_t* v, int32_t n) {
  SimdRowPair<32, true, true>(dstA, dstB, yA, yB, u, v, n);
}

bool ConvertI420ToRGBWithCapabilities(uint8_t capabilities, int32_t width, int32_t height, uint8_t* dst,
                                      int32_t dst_stride, int32_t bit_count, const uint8_t* src_y, const uint8_t* src_u,
                                      const uint8_t* src_v, int32_t y_stride, int32_t top_down,
                                      bool opaque_alpha) {
  // Odd sizes are refused because one chroma sample covers two columns and two rows. Both checks
  // come before the first store, so a false result leaves dst untouched.
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) return false;
  if (bit_count != 32 && bit_count != 24 && bit_count != 16) return false;
  // This choice stands for 16 bits per pixel, where the converter does not depend on the
  // capability byte.
  RowPairConverter convert = ConvertRowPairToRGB555;
  if (bit_count != 16) {
    const bool rgb32 = bit_count == 32;
    // opaque_alpha has an effect at 32 bits alone; the other depths ignore it.
    const bool argb32 = rgb32 && opaque_alpha;
    switch (ChooseI420ToRGBVariant(capabilities, width, bit_count)) {
      case RgbVariant::kSse:
        convert = argb32 ? ConvertRowPairToARGB32SSE : rgb32 ? ConvertRowPairToRGB32SSE : ConvertRowPairToRGB24SSE;
        break;
      case RgbVariant::kMmx:
        convert = argb32 ? ConvertRowPairToARGB32MMX : rgb32 ? ConvertRowPairToRGB32MMX : ConvertRowPairToRGB24MMX;
        break;
      case RgbVariant::kTable:
        convert = argb32 ? ConvertRowPairToARGB32 : rgb32 ? ConvertRowPairToRGB32 : ConvertRowPairToRGB24;
        break;
    }
  }
  const int32_t n = width / 2;
  // The strides are widened to pointer size so that row times stride is not computed in 32 bits.
  // They stay signed, so a negative stride steps backwards through memory.
  const intptr_t ds = dst_stride;
  const intptr_t ys = y_stride;
  // Both chroma planes are taken to have half the luma stride. A stride of 641 gives 320 and -641
  // gives -320, where an arithmetic shift would give -321.
  const intptr_t c = y_stride / 2;  // truncates toward zero
  for (int32_t k = 0; k < height / 2; ++k) {
    // Row A takes the odd source row and row B the even one in both directions. Bottom-up with
    // height 4, k = 0 sends source row 0 to row 3 and row 1 to row 2, then k = 1 sends row 2 to
    // row 1 and row 3 to row 0.
    const intptr_t rowA = top_down ? 2 * k + 1 : height - 2 - 2 * k;
    const intptr_t rowB = top_down ? 2 * k : height - 1 - 2 * k;
    convert(dst + rowA * ds, dst + rowB * ds, src_y + (2 * k + 1) * ys, src_y + 2 * k * ys, src_u + k * c,
            src_v + k * c, n);
  }
  // Runs once, after the last row pair; the early returns skip it because no converter has run by
  // then.
  RunKernelEpilogue(I420ToRGBEpilogue(capabilities));
  return true;
}

// Passes the constant process-wide mask, so a given width and depth select the same converter on
// every call. The form with an explicit mask is the way to select the others.
bool ConvertI420ToRGB(int32_t width, int32_t height, uint8_t* dst, int32_t dst_stride, int32_t bit_count,
                      const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t y_stride,
                      int32_t top_down, bool opaque_alpha) {
  return ConvertI420ToRGBWithCapabilities(CpuCapabilityByte, width, height, dst, dst_stride, bit_count, src_y, src_u,
                                          src_v, y_stride, top_down, opaque_alpha);
}
