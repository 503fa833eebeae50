// Compiled with AVX2 enabled. Everything here but the one entry point has
// internal linkage, so no AVX2 code can stand in for an inline function of the
// SSE2 translation units.
#include "conversion/i420_rgb_avx2.h"

#include <immintrin.h>

#include "conversion/rgb_tables.h"
#include "conversion/rgb_terms.h"

namespace {

inline __m256i Lanes(const int16_t (&four)[4]) {
  int64_t q;
  __builtin_memcpy(&q, four, 8);
  return _mm256_set1_epi64x(q);
}

struct Constants {
  __m256i lumaOffset, chromaOffset, uToBlue, vToRed, uToGreen, vToGreen, lumaGain;
};

inline void Stream32(uint8_t* p, __m256i v) {
  if ((reinterpret_cast<uintptr_t>(p) & 31u) == 0) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
    return;
  }
  const __m128i halves[2] = {_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)};
  for (int h = 0; h < 2; ++h) {
    uint8_t* q = p + 16 * h;
    if ((reinterpret_cast<uintptr_t>(q) & 15u) == 0) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(q), halves[h]);
    } else {
#if defined(__x86_64__)
      _mm_stream_si64(reinterpret_cast<long long*>(q), _mm_cvtsi128_si64(halves[h]));
      _mm_stream_si64(reinterpret_cast<long long*>(q + 8), _mm_cvtsi128_si64(_mm_srli_si128(halves[h], 8)));
#else
      for (int i = 0; i < 4; ++i)
        _mm_stream_si32(reinterpret_cast<int*>(q + 4 * i), _mm_cvtsi128_si32(_mm_srli_si128(halves[h], 4 * i)));
#endif
    }
  }
}

template <bool kStream>
inline void Put32(uint8_t* p, __m256i v) {
  if (kStream)
    Stream32(p, v);
  else
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Chroma products of 16 samples, doubled per pixel in the lane order of the
// in-lane unpacks: lo = pixels 0..7 | 16..23, hi = pixels 8..15 | 24..31.
struct Chroma {
  __m256i bU[2], rV[2], gUV[2];
};

inline Chroma MakeChroma(const Constants& k, const uint8_t* u, const uint8_t* v) {
  const __m256i uu =
      _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u))), k.chromaOffset);
  const __m256i vv =
      _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v))), k.chromaOffset);
  const __m256i bU = _mm256_mullo_epi16(uu, k.uToBlue);
  const __m256i rV = _mm256_mullo_epi16(vv, k.vToRed);
  const __m256i gUV = _mm256_adds_epi16(_mm256_mullo_epi16(uu, k.uToGreen), _mm256_mullo_epi16(vv, k.vToGreen));
  // 74 (y - 16) + term = 74 y + (term - 74 * 16): each operand fits a lane and
  // the one saturating addition per channel sees the same sum, so the luma
  // offset is taken away once per chroma sample instead of once per pixel.
  const __m256i lumaBias = _mm256_mullo_epi16(k.lumaOffset, k.lumaGain);
  // Samples 0..7 sit in lane 0 and 8..15 in lane 1, so the in-lane unpacks
  // give lo = samples 0..3 | 8..11 (pixels 0..7 | 16..23) and hi = samples
  // 4..7 | 12..15 (pixels 8..15 | 24..31): the order of the in-lane unpacks
  // of the 32 luma bytes.
  Chroma c;
  const __m256i bUb = _mm256_sub_epi16(bU, lumaBias);
  c.bU[0] = _mm256_unpacklo_epi16(bUb, bUb);
  c.bU[1] = _mm256_unpackhi_epi16(bUb, bUb);
  const __m256i rVb = _mm256_sub_epi16(rV, lumaBias);
  c.rV[0] = _mm256_unpacklo_epi16(rVb, rVb);
  c.rV[1] = _mm256_unpackhi_epi16(rVb, rVb);
  const __m256i gUVb = _mm256_sub_epi16(gUV, lumaBias);
  c.gUV[0] = _mm256_unpacklo_epi16(gUVb, gUVb);
  c.gUV[1] = _mm256_unpackhi_epi16(gUVb, gUVb);
  return c;
}

// The table forms' values: every term by its exact integer rule (a multiply-
// add of (k << 7, k) into 32 bits), the sums clamped by the saturating pack.
// The packs keep every value in its lane position.
template <const vantrel_rgb::TermRule& kRule>
inline __m256i TermLanes(__m256i k) {
  const __m256i pair = _mm256_set1_epi32((kRule.high & 0xFFFF) | (kRule.low << 16));
  const __m256i half = _mm256_set1_epi32(1 << (kRule.shift - 1));
  const __m256i scaled = _mm256_slli_epi16(k, 7);
  const __m256i p0 =
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(scaled, k), pair), half), kRule.shift);
  const __m256i p1 =
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(scaled, k), pair), half), kRule.shift);
  __m256i t = _mm256_packs_epi32(p0, p1);
  for (int i = 0; i < kRule.whole; ++i) t = _mm256_add_epi16(t, k);
  return t;
}

inline Chroma MakeTableChroma(const uint8_t* u, const uint8_t* v) {
  const __m256i offset = _mm256_set1_epi16(128);
  const __m256i uu =
      _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u))), offset);
  const __m256i vv =
      _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v))), offset);
  const __m256i ub = TermLanes<vantrel_rgb::kUBlueRule>(uu);
  const __m256i g = _mm256_add_epi16(TermLanes<vantrel_rgb::kUGreenRule>(uu), TermLanes<vantrel_rgb::kVGreenRule>(vv));
  const __m256i vr = TermLanes<vantrel_rgb::kVRedRule>(vv);
  Chroma c;  // bU: Ub, gUV: Ug + Vg, rV: Vr, doubled as in MakeChroma
  c.bU[0] = _mm256_unpacklo_epi16(ub, ub);
  c.bU[1] = _mm256_unpackhi_epi16(ub, ub);
  c.gUV[0] = _mm256_unpacklo_epi16(g, g);
  c.gUV[1] = _mm256_unpackhi_epi16(g, g);
  c.rV[0] = _mm256_unpacklo_epi16(vr, vr);
  c.rV[1] = _mm256_unpackhi_epi16(vr, vr);
  return c;
}

// Clamped channel bytes of 32 pixels of one row, in pixel order (lane 0
// pixels 0..15, lane 1 pixels 16..31).
struct ChannelBytes {
  __m256i b, g, r;
};

template <bool kTable>
inline ChannelBytes Channels(const Constants& k, const Chroma& c, const uint8_t* y) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i luma = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
  // In-lane unpacks: pixels 0..7 | 16..23 and 8..15 | 24..31, the order of the chroma terms.
  const __m256i halves[2] = {_mm256_unpacklo_epi8(luma, zero), _mm256_unpackhi_epi8(luma, zero)};
  __m256i b16[2], g16[2], r16[2];
  for (int h = 0; h < 2; ++h) {
    if (kTable) {
      const __m256i yt = TermLanes<vantrel_rgb::kLumaRule>(_mm256_sub_epi16(halves[h], _mm256_set1_epi16(16)));
      b16[h] = _mm256_add_epi16(yt, c.bU[h]);
      g16[h] = _mm256_sub_epi16(yt, c.gUV[h]);
      r16[h] = _mm256_add_epi16(yt, c.rV[h]);
    } else {
      const __m256i l = _mm256_mullo_epi16(halves[h], k.lumaGain);
      b16[h] = _mm256_srai_epi16(_mm256_adds_epi16(l, c.bU[h]), 6);
      g16[h] = _mm256_srai_epi16(_mm256_adds_epi16(l, c.gUV[h]), 6);
      r16[h] = _mm256_srai_epi16(_mm256_adds_epi16(l, c.rV[h]), 6);
    }
  }
  // In-lane packs restore pixel order.
  return {_mm256_packus_epi16(b16[0], b16[1]), _mm256_packus_epi16(g16[0], g16[1]),
          _mm256_packus_epi16(r16[0], r16[1])};
}

// Writes 32 pixels: B G R x (x = fourth: 0, green or 0xFF) for 32 bits, B G R for 24, RGB555
// words for 16.
template <int kDepth, bool kStream>
inline void WritePixels(uint8_t* d, const ChannelBytes& px, __m256i fourth) {
  if (kDepth == 16) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i words[2];
    for (int h = 0; h < 2; ++h) {
      const __m256i b = h == 0 ? _mm256_unpacklo_epi8(px.b, zero) : _mm256_unpackhi_epi8(px.b, zero);
      const __m256i g = h == 0 ? _mm256_unpacklo_epi8(px.g, zero) : _mm256_unpackhi_epi8(px.g, zero);
      const __m256i r = h == 0 ? _mm256_unpacklo_epi8(px.r, zero) : _mm256_unpackhi_epi8(px.r, zero);
      words[h] = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(_mm256_srli_epi16(r, 3), 10),
                                                 _mm256_slli_epi16(_mm256_srli_epi16(g, 3), 5)),
                                 _mm256_srli_epi16(b, 3));
    }
    Put32<kStream>(d, _mm256_permute2x128_si256(words[0], words[1], 0x20));
    Put32<kStream>(d + 32, _mm256_permute2x128_si256(words[0], words[1], 0x31));
    return;
  }
  const __m256i bgLo = _mm256_unpacklo_epi8(px.b, px.g), bgHi = _mm256_unpackhi_epi8(px.b, px.g);
  const __m256i rxLo = _mm256_unpacklo_epi8(px.r, fourth), rxHi = _mm256_unpackhi_epi8(px.r, fourth);
  // Pixels: p0 = 0..3 | 16..19, p1 = 4..7 | 20..23, p2 = 8..11 | 24..27, p3 = 12..15 | 28..31.
  const __m256i p0 = _mm256_unpacklo_epi16(bgLo, rxLo), p1 = _mm256_unpackhi_epi16(bgLo, rxLo);
  const __m256i p2 = _mm256_unpacklo_epi16(bgHi, rxHi), p3 = _mm256_unpackhi_epi16(bgHi, rxHi);
  if (kDepth == 32) {
    Put32<kStream>(d, _mm256_permute2x128_si256(p0, p1, 0x20));
    Put32<kStream>(d + 32, _mm256_permute2x128_si256(p2, p3, 0x20));
    Put32<kStream>(d + 64, _mm256_permute2x128_si256(p0, p1, 0x31));
    Put32<kStream>(d + 96, _mm256_permute2x128_si256(p2, p3, 0x31));
    return;
  }
  // 24 bits: drop every fourth byte inside each lane (12 bytes per lane), then
  // join four 12-byte runs into three 16-byte runs per lane.
  const __m256i drop = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9,
                                        10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i q0 = _mm256_shuffle_epi8(p0, drop), q1 = _mm256_shuffle_epi8(p1, drop);
  const __m256i q2 = _mm256_shuffle_epi8(p2, drop), q3 = _mm256_shuffle_epi8(p3, drop);
  const __m256i o0 = _mm256_or_si256(q0, _mm256_slli_si256(q1, 12));
  const __m256i o1 = _mm256_or_si256(_mm256_srli_si256(q1, 4), _mm256_slli_si256(q2, 8));
  const __m256i o2 = _mm256_or_si256(_mm256_srli_si256(q2, 8), _mm256_slli_si256(q3, 4));
  // Lane 0 of o0, o1, o2 holds bytes 0..47, lane 1 bytes 48..95.
  Put32<kStream>(d, _mm256_permute2x128_si256(o0, o1, 0x20));
  Put32<kStream>(d + 32, _mm256_permute2x128_si256(o2, o0, 0x30));
  Put32<kStream>(d + 64, _mm256_permute2x128_si256(o1, o2, 0x31));
}

template <int kDepth, bool kTable, bool kStream, bool kOpaque>
int32_t RowPair(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u, const uint8_t* v,
                int32_t n) {
  constexpr int kBytes = kDepth / 8;
  const RgbSimdConstantBlock& t = RgbSimdConstants;
  const Constants k = {Lanes(t.lumaOffset), Lanes(t.chromaOffset), Lanes(t.uToBlue), Lanes(t.vToRed),
                       Lanes(t.uToGreen),   Lanes(t.vToGreen),     Lanes(t.lumaGain)};
  const __m256i opaque = _mm256_set1_epi8(-1);
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    if (kStream) {
      _mm_prefetch(reinterpret_cast<const char*>(u + i + 32), _MM_HINT_NTA);
      _mm_prefetch(reinterpret_cast<const char*>(v + i + 32), _MM_HINT_NTA);
      _mm_prefetch(reinterpret_cast<const char*>(yA + 2 * i + 32), _MM_HINT_NTA);
      _mm_prefetch(reinterpret_cast<const char*>(yB + 2 * i + 32), _MM_HINT_NTA);
    }
    const Chroma c = kTable ? MakeTableChroma(u + i, v + i) : MakeChroma(k, u + i, v + i);
    const ChannelBytes a = Channels<kTable>(k, c, yA + 2 * i);
    WritePixels<kDepth, kStream>(dstA + 2 * intptr_t{i} * kBytes, a,
                                 kOpaque ? opaque : kTable ? _mm256_setzero_si256() : a.g);
    const ChannelBytes b = Channels<kTable>(k, c, yB + 2 * i);
    WritePixels<kDepth, kStream>(dstB + 2 * intptr_t{i} * kBytes, b,
                                 kOpaque ? opaque : kTable ? _mm256_setzero_si256() : b.g);
  }
  return i;
}

}  // namespace

int32_t ConvertRowPairAvx2(int depth, bool table, bool stream, bool opaque, uint8_t* dstA, uint8_t* dstB,
                           const uint8_t* yA, const uint8_t* yB, const uint8_t* u, const uint8_t* v, int32_t n) {
  if (depth == 32 && opaque) {
    if (table) return RowPair<32, true, false, true>(dstA, dstB, yA, yB, u, v, n);
    return stream ? RowPair<32, false, true, true>(dstA, dstB, yA, yB, u, v, n)
                  : RowPair<32, false, false, true>(dstA, dstB, yA, yB, u, v, n);
  }
  if (table) {
    if (depth == 32) return RowPair<32, true, false, false>(dstA, dstB, yA, yB, u, v, n);
    if (depth == 24) return RowPair<24, true, false, false>(dstA, dstB, yA, yB, u, v, n);
    if (depth == 16) return RowPair<16, true, false, false>(dstA, dstB, yA, yB, u, v, n);
    return 0;
  }
  if (depth == 32)
    return stream ? RowPair<32, false, true, false>(dstA, dstB, yA, yB, u, v, n)
                  : RowPair<32, false, false, false>(dstA, dstB, yA, yB, u, v, n);
  if (depth == 24)
    return stream ? RowPair<24, false, true, false>(dstA, dstB, yA, yB, u, v, n)
                  : RowPair<24, false, false, false>(dstA, dstB, yA, yB, u, v, n);
  return 0;
}
