/*
 * Smooths each plane of a 4:2:0 picture vertically while copying it. BlendCopyI420 checks the size
 * and sends three planes through BlendPlane, which adds the global capability byte;
 * BlendPlaneWithCapabilities then picks a scalar or a vector pair of row kernels and ends with the
 * epilogue. BlendRows walks the plane with that pair, one kernel for the two outer rows and one
 * for those between. Both pairs must produce identical bytes, so a change to the rounding of one
 * has to be made in the other.
 */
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
  // Widened to int, so the sum cannot overflow: 10, 20, 31 gives (10 + 40 + 31 + 2) >> 2 = 20.
  for (int32_t i = from; i < to; ++i) d[i] = static_cast<uint8_t>((s0[i] + 2 * s1[i] + s2[i] + 2) >> 2);
}

// The MMX forms' widened arithmetic gives the bytes of byte averages exactly:
// (a + c + 1) >> 1 is the rounding-up average, and with
// f = floor((a + c) / 2) = avg(a, c) - ((a ^ c) & 1),
// (a + 2b + c + 2) >> 2 = (f + b + 1) >> 1 = avg(f, b), since the dropped half
// of a + c never changes the final floor.
inline __m128i EdgeBytes(__m128i a, __m128i c) { return _mm_avg_epu8(a, c); }

inline __m128i InnerBytes(__m128i a, __m128i m, __m128i c) {
  // For 10, 20, 31 the average of the outer bytes is 21, less the odd bit 20, and averaged with 20
  // it stays 20; without the correction the result would be 21. The subtraction cannot wrap,
  // because bytes that differ average to at least 1.
  const __m128i floorAverage = _mm_sub_epi8(_mm_avg_epu8(a, c), _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi8(1)));
  return _mm_avg_epu8(floorAverage, m);
}

void BlendRows(int32_t width, uint8_t* destination, const uint8_t* source, int32_t rows, int32_t destinationStride,
               int32_t sourceStride, RowKernel edge, RowKernel inner) {
  // Signed pointer-width strides let a negative stride walk upwards through memory.
  const intptr_t ds = destinationStride;
  const intptr_t ss = sourceStride;
  edge(destination, source, width, sourceStride);
  const uint8_t* s = source;
  uint8_t* d = destination + ds;
  // s trails one row behind the row being written, because the inner kernel reads rows k - 1, k
  // and k + 1. After the loop it stands on row rows - 2, so the last edge call blends the final
  // two rows. With rows = 2 the loop is skipped and both edges use rows 0 and 1; fewer rows would
  // read past the plane.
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
  // A width of 30 gives 3 blocks: one 16-byte step, one 8-byte step, then bytes 24 to 29 by the
  // scalar code. No load or store reaches beyond width.
  const int32_t blocks = width > 0 ? width / 8 : 0;
  int32_t b = 0;
  for (; b + 2 <= blocks; b += 2) {  // two 8-pixel blocks at a time
    const int32_t i = 8 * b;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), EdgeBytes(Load16(s0 + i), Load16(s1 + i)));
  }
  for (; b < blocks; ++b) {
    const int32_t i = 8 * b;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + i), EdgeBytes(Load8(s0 + i), Load8(s1 + i)));
  }
  EdgeScalar(destination, s0, s1, 8 * blocks, width);
}

void BlendInnerRowMMX(uint8_t* destination, const uint8_t* source, int32_t width, int32_t sourceStride) {
  const intptr_t ss = sourceStride;
  const uint8_t* s0 = source;
  const uint8_t* s1 = source + ss;
  const uint8_t* s2 = source + 2 * ss;
  const int32_t blocks = width > 0 ? width / 8 : 0;
  int32_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    const int32_t i = 8 * b;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i),
                     InnerBytes(Load16(s0 + i), Load16(s1 + i), Load16(s2 + i)));
  }
  for (; b < blocks; ++b) {
    const int32_t i = 8 * b;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + i),
                     InnerBytes(Load8(s0 + i), Load8(s1 + i), Load8(s2 + i)));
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
  // Chosen from the capability byte, not from the variant that ran. The early returns above skip
  // it, as no row kernel has run by then.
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
  // Shifting drops the odd row: a height of 5 blends 2 chroma rows, and a height of 1 leaves
  // chroma unwritten yet still returns true.
  BlendPlane(width >> 1, destinationChroma1, sourceChroma1, height >> 1, destinationStride >> 1, sourceStrideChroma1);
  BlendPlane(width >> 1, destinationChroma2, sourceChroma2, height >> 1, destinationStride >> 1, sourceStrideChroma2);
  return true;
}
