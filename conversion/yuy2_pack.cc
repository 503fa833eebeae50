#include "conversion/yuy2_pack.h"

#include <emmintrin.h>

#include "conversion/cpu_probe.h"
#include "conversion/kernel_epilogue.h"
#include "conversion/variant_choice.h"

namespace {

inline __m128i Load4(const uint8_t* p) {
  int32_t v;
  __builtin_memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Half-size pixel pairs [from, to) of one output row: Y[4i] U[2i] Y[4i+2] V[2i].
inline void HalfSizePairs(uint8_t* d, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    d[4 * i] = y[4 * i];
    d[4 * i + 1] = u[2 * i];
    d[4 * i + 2] = y[4 * i + 2];
    d[4 * i + 3] = v[2 * i];
  }
}

// One output row pair (or a single row when b is null) of the half-size pack.
void HalfSizeRows(uint8_t* da, uint8_t* db, const uint8_t* ya, const uint8_t* yb, const uint8_t* u, const uint8_t* v,
                  int32_t sourceWidth) {
  const __m128i evenMask = _mm_set1_epi16(0x00FF);
  const int32_t steps = sourceWidth / 16;
  for (int32_t s = 0; s < steps; ++s) {
    // Even U and V bytes of 8, combined into U | V << 8 lanes.
    const __m128i uu = _mm_and_si128(Load8(u + 8 * s), evenMask);
    const __m128i vv = _mm_slli_epi16(Load8(v + 8 * s), 8);
    const __m128i chroma = _mm_or_si128(uu, vv);  // bytes U0 V0 U2 V2 U4 V4 U6 V6
    const __m128i evensA = _mm_packus_epi16(_mm_and_si128(Load16(ya + 16 * s), evenMask), _mm_setzero_si128());
    Store16(da + 16 * s, _mm_unpacklo_epi8(evensA, chroma));
    if (db) {
      const __m128i evensB = _mm_packus_epi16(_mm_and_si128(Load16(yb + 16 * s), evenMask), _mm_setzero_si128());
      Store16(db + 16 * s, _mm_unpacklo_epi8(evensB, chroma));
    }
  }
  const int32_t pairs = sourceWidth / 4;
  HalfSizePairs(da, ya, u, v, 4 * steps, pairs);
  if (db) HalfSizePairs(db, yb, u, v, 4 * steps, pairs);
}

// Every second byte of a row of n source bytes: n / 2 output bytes.
void HalfRow(uint8_t* d, const uint8_t* s, int32_t n) {
  const __m128i evenMask = _mm_set1_epi16(0x00FF);
  const int32_t steps = n / 16;
  int32_t k = 0;
  for (; k + 2 <= steps; k += 2) {
    const __m128i a = _mm_and_si128(Load16(s + 16 * k), evenMask);
    const __m128i b = _mm_and_si128(Load16(s + 16 * k + 16), evenMask);
    Store16(d + 8 * k, _mm_packus_epi16(a, b));
  }
  for (; k < steps; ++k) {
    const __m128i a = _mm_and_si128(Load16(s + 16 * k), evenMask);
    Store8(d + 8 * k, _mm_packus_epi16(a, a));
  }
  for (int32_t i = 8 * steps; i < n / 2; ++i) d[i] = s[2 * i];
}

void HalfPlane(uint8_t* d, int32_t destinationStride, const uint8_t* s, int32_t step, int32_t n, int32_t rows) {
  for (int32_t r = 0; r < rows; ++r) {
    HalfRow(d, s, n);
    d += destinationStride;
    s += step;
  }
}

}  // namespace

void PackYUY2Row(uint8_t* destination, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width) {
  // The leading multiple of 8 pixels goes through the interleaving kernel,
  // which writes the same bytes; the pixel pairs after it one at a time.
  const int32_t whole = width > 0 ? width / 8 * 8 : 0;
  PackYUY2RowMMX(destination, y, u, v, whole);
  for (int32_t j = whole / 2; j < width / 2; ++j) {
    destination[4 * intptr_t{j}] = y[2 * j];
    destination[4 * intptr_t{j} + 1] = u[j];
    destination[4 * intptr_t{j} + 2] = y[2 * j + 1];
    destination[4 * intptr_t{j} + 3] = v[j];
  }
}

void PackYUY2RowMMX(uint8_t* destination, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width) {
  const int32_t steps = width > 0 ? width / 8 : 0;
  int32_t k = 0;
  for (; k + 2 <= steps; k += 2) {  // 16 pixels: two 8-pixel steps
    const __m128i uv = _mm_unpacklo_epi8(Load8(u + 4 * k), Load8(v + 4 * k));
    const __m128i luma = Load16(y + 8 * k);
    Store16(destination + 16 * intptr_t{k}, _mm_unpacklo_epi8(luma, uv));
    Store16(destination + 16 * intptr_t{k} + 16, _mm_unpackhi_epi8(luma, uv));
  }
  for (; k < steps; ++k) {
    const __m128i uv = _mm_unpacklo_epi8(Load4(u + 4 * k), Load4(v + 4 * k));
    Store16(destination + 16 * intptr_t{k}, _mm_unpacklo_epi8(Load8(y + 8 * k), uv));
  }
}

bool PackI420ToYUY2WithCapabilities(uint8_t capabilities, const uint8_t* sourceY, uint8_t* destination, int32_t width,
                                    int32_t height, int32_t destinationStride, const uint8_t* sourceU,
                                    const uint8_t* sourceV, int32_t sourceStrideY, int32_t sourceStrideU,
                                    int32_t sourceStrideV) {
  if (width < 1 || height < 1 || width % 2 != 0 || height % 2 != 0) return false;
  const intptr_t strideY = sourceStrideY == 0 ? width : sourceStrideY;
  const intptr_t ds = destinationStride;
  const auto row = ChoosePackYUY2Variant(capabilities, width) == KernelVariant::kMmx ? PackYUY2RowMMX : PackYUY2Row;
  for (int32_t p = 0; p < height / 2; ++p) {
    row(destination, sourceY, sourceU, sourceV, width);
    row(destination + ds, sourceY + strideY, sourceU, sourceV, width);
    destination += 2 * ds;
    sourceY += 2 * strideY;
    sourceU += sourceStrideU;
    sourceV += sourceStrideV;
  }
  RunKernelEpilogue(MmxBitEpilogue(capabilities));
  return true;
}

bool PackI420ToYUY2(const uint8_t* sourceY, uint8_t* destination, int32_t width, int32_t height,
                    int32_t destinationStride, const uint8_t* sourceU, const uint8_t* sourceV, int32_t sourceStrideY,
                    int32_t sourceStrideU, int32_t sourceStrideV) {
  return PackI420ToYUY2WithCapabilities(CpuCapabilityByte, sourceY, destination, width, height, destinationStride,
                                        sourceU, sourceV, sourceStrideY, sourceStrideU, sourceStrideV);
}

bool PackHalfSizeYUY2MMX(int32_t sourceWidth, int32_t sourceHeight, uint8_t* destination, int32_t destinationStride,
                         const uint8_t* sourceY, const uint8_t* sourceU, const uint8_t* sourceV,
                         int32_t sourceStrideY) {
  if (sourceWidth < 1 || sourceHeight < 1 || sourceWidth % 2 != 0 || sourceHeight % 2 != 0) return false;
  const intptr_t ss = sourceStrideY;
  const intptr_t ds = destinationStride;
  const int32_t pairs = sourceHeight / 4;
  for (int32_t p = 0; p < pairs; ++p) {
    const uint8_t* a = sourceY + 4 * p * ss;
    HalfSizeRows(destination + 2 * p * ds, destination + (2 * p + 1) * ds, a, a + 2 * ss, sourceU + p * ss,
                 sourceV + p * ss, sourceWidth);
  }
  if ((sourceHeight / 2) % 2 != 0) {
    // The last output row has no partner: it takes luma row 4p and the chroma
    // row that pair p would have used, both inside the source picture.
    HalfSizeRows(destination + 2 * pairs * ds, nullptr, sourceY + 4 * pairs * ss, nullptr, sourceU + pairs * ss,
                 sourceV + pairs * ss, sourceWidth);
  }
  return true;
}

bool PackHalfSizeYUY2(int32_t sourceWidth, int32_t sourceHeight, uint8_t* destination, int32_t destinationStride,
                      const uint8_t* sourceY, const uint8_t* sourceU, const uint8_t* sourceV, int32_t sourceStrideY) {
  const bool done = PackHalfSizeYUY2MMX(sourceWidth, sourceHeight, destination, destinationStride, sourceY, sourceU,
                                        sourceV, sourceStrideY);
  if (done) RunKernelEpilogue(MmxBitEpilogue(CpuCapabilityByte));
  return done;
}

bool CopyHalfSizeYV12(int32_t sourceWidth, int32_t rows, uint8_t* destinationY, uint8_t* destinationChroma1,
                      uint8_t* destinationChroma2, int32_t destinationStride, const uint8_t* sourceY,
                      const uint8_t* sourceChroma1, const uint8_t* sourceChroma2, int32_t sourceRowStepY,
                      int32_t sourceRowStepChroma1, int32_t sourceRowStepChroma2) {
  if (sourceWidth % 2 != 0 || sourceWidth < 0) return false;
  if (rows > 0) {
    HalfPlane(destinationY, destinationStride, sourceY, sourceRowStepY, sourceWidth, rows);
    // One chroma row for every two luma rows. With an odd row count the last, half-covered chroma
    // row is left alone: in a YV12 buffer whose chroma planes start at W*H and W*H*5/4 it would
    // run into the next plane (and past the end of the picture for the second one).
    const int32_t chromaRows = rows / 2;
    const int32_t chromaStride = destinationStride / 2;
    HalfPlane(destinationChroma1, chromaStride, sourceChroma1, sourceRowStepChroma1, sourceWidth / 2, chromaRows);
    HalfPlane(destinationChroma2, chromaStride, sourceChroma2, sourceRowStepChroma2, sourceWidth / 2, chromaRows);
  }
  RunKernelEpilogue({true, false});
  return true;
}
