#include "conversion/blend.h"

#include <emmintrin.h>

#include "conversion/cpu_probe.h"
#include "conversion/kernel_epilogue.h"
#include "conversion/variant_choice.h"

namespace {

using RowKernel = void (*)(uint8_t*, const uint8_t*, int32_t, int32_t);

inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline void EdgeScalar(uint8_t* d, const uint8_t* s0, const uint8_t* s1, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) d[i] = static_cast<uint8_t>((s0[i] + s1[i] + 1) >> 1);
}

inline void InnerScalar(uint8_t* d, const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) d[i] = static_cast<uint8_t>((s0[i] + 2 * s1[i] + s2[i] + 2) >> 2);
}

// Sums stay at or below 4 * 255 + 2 = 1022 in the 16-bit lanes, so the logical
// shift and the saturating pack give exactly the scalar bytes.
inline __m128i EdgeLanes(__m128i a, __m128i b) {
  const __m128i one = _mm_set1_epi16(1);
  return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(a, b), one), 1);
}

inline __m128i InnerLanes(__m128i a, __m128i b, __m128i c) {
  const __m128i two = _mm_set1_epi16(2);
  return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(a, _mm_slli_epi16(b, 1)), _mm_add_epi16(c, two)), 2);
}

void BlendRows(int32_t width, uint8_t* destination, const uint8_t* source, int32_t rows, int32_t destinationStride,
               int32_t sourceStride, RowKernel edge, RowKernel inner) {
  const intptr_t ds = destinationStride;
  const intptr_t ss = sourceStride;
  edge(destination, source, width, sourceStride);
  const uint8_t* s = source;
  uint8_t* d = destination + ds;
  for (int32_t k = 1; k <= rows - 2; ++k) {
    inner(d, s, width, sourceStride);
    d += ds;
    s += ss;
  }
  edge(d, s, width, sourceStride);
}

}  // namespace

void BlendEdgeRow(uint8_t* destination, const uint8_t* source, int32_t width, int32_t sourceStride) {
  EdgeScalar(destination, source, source + sourceStride, 0, width);
}

void BlendInnerRow(uint8_t* destination, const uint8_t* source, int32_t width, int32_t sourceStride) {
  const intptr_t ss = sourceStride;
  InnerScalar(destination, source, source + ss, source + 2 * ss, 0, width);
}

void BlendEdgeRowMMX(uint8_t* destination, const uint8_t* source, int32_t width, int32_t sourceStride) {
  const uint8_t* s0 = source;
  const uint8_t* s1 = source + static_cast<intptr_t>(sourceStride);
  const __m128i zero = _mm_setzero_si128();
  const int32_t blocks = width > 0 ? width / 8 : 0;
  int32_t b = 0;
  for (; b + 2 <= blocks; b += 2) {  // two 8-pixel blocks at a time
    const int32_t i = 8 * b;
    const __m128i a = Load16(s0 + i), c = Load16(s1 + i);
    const __m128i lo = EdgeLanes(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(c, zero));
    const __m128i hi = EdgeLanes(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(c, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), _mm_packus_epi16(lo, hi));
  }
  for (; b < blocks; ++b) {
    const int32_t i = 8 * b;
    const __m128i v = EdgeLanes(_mm_unpacklo_epi8(Load8(s0 + i), zero), _mm_unpacklo_epi8(Load8(s1 + i), zero));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + i), _mm_packus_epi16(v, v));
  }
  EdgeScalar(destination, s0, s1, 8 * blocks, width);
}

void BlendInnerRowMMX(uint8_t* destination, const uint8_t* source, int32_t width, int32_t sourceStride) {
  const intptr_t ss = sourceStride;
  const uint8_t* s0 = source;
  const uint8_t* s1 = source + ss;
  const uint8_t* s2 = source + 2 * ss;
  const __m128i zero = _mm_setzero_si128();
  const int32_t blocks = width > 0 ? width / 8 : 0;
  int32_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    const int32_t i = 8 * b;
    const __m128i a = Load16(s0 + i), m = Load16(s1 + i), c = Load16(s2 + i);
    const __m128i lo = InnerLanes(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(m, zero), _mm_unpacklo_epi8(c, zero));
    const __m128i hi = InnerLanes(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(m, zero), _mm_unpackhi_epi8(c, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), _mm_packus_epi16(lo, hi));
  }
  for (; b < blocks; ++b) {
    const int32_t i = 8 * b;
    const __m128i v = InnerLanes(_mm_unpacklo_epi8(Load8(s0 + i), zero), _mm_unpacklo_epi8(Load8(s1 + i), zero),
                                 _mm_unpacklo_epi8(Load8(s2 + i), zero));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + i), _mm_packus_epi16(v, v));
  }
  InnerScalar(destination, s0, s1, s2, 8 * blocks, width);
}

void BlendPlaneWithCapabilities(uint8_t capabilities, int32_t width, uint8_t* destination, const uint8_t* source,
                                int32_t rows, int32_t destinationStride, int32_t sourceStride) {
  if (width <= 0 || rows <= 0) return;
  if (rows == 1) {
    // No neighbour to blend with: the row is its own mean.
    for (int32_t i = 0; i < width; ++i) destination[i] = source[i];
    return;
  }
  const bool mmx = ChooseBlendVariant(capabilities, destination, source, sourceStride) == KernelVariant::kMmx;
  if (mmx)
    BlendRows(width, destination, source, rows, destinationStride, sourceStride, BlendEdgeRowMMX, BlendInnerRowMMX);
  else
    BlendRows(width, destination, source, rows, destinationStride, sourceStride, BlendEdgeRow, BlendInnerRow);
  RunKernelEpilogue(MmxBitEpilogue(capabilities));
}

void BlendPlane(int32_t width, uint8_t* destination, const uint8_t* source, int32_t rows, int32_t destinationStride,
                int32_t sourceStride) {
  BlendPlaneWithCapabilities(CpuCapabilityByte, width, destination, source, rows, destinationStride, sourceStride);
}

bool BlendCopyI420(const uint8_t* sourceY, uint8_t* destinationY, int32_t width, int32_t height,
                   uint8_t* destinationChroma1, uint8_t* destinationChroma2, int32_t destinationStride,
                   const uint8_t* sourceChroma1, const uint8_t* sourceChroma2, int32_t sourceStrideY,
                   int32_t sourceStrideChroma1, int32_t sourceStrideChroma2) {
  if (width % 2 != 0 || width <= 0 || height <= 0) return false;
  BlendPlane(width, destinationY, sourceY, height, destinationStride, sourceStrideY);
  BlendPlane(width >> 1, destinationChroma1, sourceChroma1, height >> 1, destinationStride >> 1, sourceStrideChroma1);
  BlendPlane(width >> 1, destinationChroma2, sourceChroma2, height >> 1, destinationStride >> 1, sourceStrideChroma2);
  return true;
}
