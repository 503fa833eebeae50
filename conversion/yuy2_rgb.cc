#include "conversion/yuy2_rgb.h"

#include <emmintrin.h>

#include "conversion/kernel_epilogue.h"
#include "conversion/simd_store.h"

using namespace vantrel_simd;

#define VANTREL_YUY2_BLOCK(kvr, kug, kvg, kub)                                                                        \
  {                                                                                                                   \
    {16, 16, 0, 0}, {128, 128, 128, 128}, {0x00FF, 0x00FF, 0x00FF, 0x00FF}, {8192, 8192}, {0xFF000000u, 0xFF000000u}, \
        {19077, 0, 19077, 0}, {0, kvr, 0, kvr}, {kug, kvg, kug, kvg}, {kub, 0, kub, 0},                               \
  }

alignas(16) extern const Yuy2RgbCoefficientBlock Yuy2RgbCoefficients[2] = {
    VANTREL_YUY2_BLOCK(13075, -3209, -6660, 16525),  // BT.601
    VANTREL_YUY2_BLOCK(14688, -1744, -4363, 17307),  // BT.709
};
#undef VANTREL_YUY2_BLOCK

namespace {

inline __m128i Entry(const void* eightBytes) {
  const __m128i v = _mm_loadl_epi64(static_cast<const __m128i*>(eightBytes));
  return _mm_unpacklo_epi64(v, v);
}

struct Coefficients {
  __m128i chromaOffset, rounding, alpha, lumaGain, vToRed, uvToGreen, uToBlue;
};

// Four pixels: two pixel pairs at p and the pair after them at next (for the
// odd pixel of the second pair). Returns B G R A bytes of the four pixels.
inline __m128i FourPixels(const Coefficients& k, const uint8_t* p, const uint8_t* next) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i w = _mm_unpacklo_epi8(Load8(p), zero);  // 32-bit lanes: Y | U << 16, Y | V << 16, ...
  const __m128i nw = _mm_unpacklo_epi8(Load4(next), zero);
  // Luma of the four pixels in the low half of each 32-bit lane, 0 above.
  const __m128i luma = _mm_sub_epi32(_mm_and_si128(w, _mm_set1_epi32(0xFFFF)), _mm_set1_epi32(16));
  const __m128i t = _mm_add_epi32(_mm_madd_epi16(luma, k.lumaGain), k.rounding);
  // Chroma differences as 16-bit pairs (U', V') of pairs 0, 1 and the next.
  const __m128i uv = _mm_sub_epi16(_mm_packs_epi32(_mm_srli_epi32(w, 16), _mm_srli_epi32(nw, 16)), k.chromaOffset);
  const __m128i own = _mm_shuffle_epi32(uv, _MM_SHUFFLE(1, 1, 0, 0));        // P0 P0 P1 P1
  const __m128i following = _mm_shuffle_epi32(uv, _MM_SHUFFLE(2, 1, 1, 0));  // P0 P1 P1 Pn
  const __m128i c = _mm_add_epi16(own, following);                           // (Cu, Cv) per pixel
  const __m128i r = _mm_srai_epi32(_mm_add_epi32(t, _mm_madd_epi16(c, k.vToRed)), 14);
  const __m128i g = _mm_srai_epi32(_mm_add_epi32(t, _mm_madd_epi16(c, k.uvToGreen)), 14);
  const __m128i b = _mm_srai_epi32(_mm_add_epi32(t, _mm_madd_epi16(c, k.uToBlue)), 14);
  // Signed 16-bit then unsigned 8-bit saturation: bytes B0..3 G0..3 R0..3 R0..3.
  const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(b, g), _mm_packs_epi32(r, r));
  const __m128i bg = _mm_unpacklo_epi8(bytes, _mm_srli_si128(bytes, 4));  // B0 G0 B1 G1 ...
  const __m128i r0 = _mm_unpacklo_epi8(_mm_srli_si128(bytes, 8), zero);   // R0 0 R1 0 ...
  return _mm_unpacklo_epi16(bg, r0);
}

inline bool LayoutIsSound(const uint8_t* src, const uint8_t* src_end, uint32_t src_stride, uint32_t row_bytes) {
  // A row longer than the stride would read past the last row's end.
  if (row_bytes < 16 || row_bytes % 8 != 0 || src_stride < row_bytes || src_end <= src) return false;
  const uintptr_t span = reinterpret_cast<uintptr_t>(src_end) - reinterpret_cast<uintptr_t>(src);
  return span % src_stride == 0;
}

template <bool kRgb32>
void ConvertYUY2(const uint8_t* src, uint8_t* dst, const uint8_t* src_end, uint32_t src_stride, uint32_t row_bytes,
                 uint32_t flags) {
  if (!LayoutIsSound(src, src_end, src_stride, row_bytes)) return;
  const Yuy2RgbCoefficientBlock& block = Yuy2RgbCoefficients[flags & 1u];
  const Coefficients k = {Entry(block.chromaOffset), Entry(block.rounding), Entry(block.alphaByte),
                          Entry(block.lumaGain),     Entry(block.vToRed),   Entry(block.uvToGreen),
                          Entry(block.uToBlue)};
  const uint32_t groups = row_bytes / 8;
  const uint8_t* row = src_end - src_stride;
  for (;;) {
    for (uint32_t s = 0; s < groups; ++s) {
      const uint8_t* p = row + 8 * s;
      // The closing step's last pixel takes its own pair's chroma again.
      const __m128i bgr = FourPixels(k, p, s + 1 < groups ? p + 8 : p + 4);
      if (kRgb32) {
        Store16(dst, _mm_or_si128(bgr, k.alpha));
        dst += 16;
      } else {
        const __m128i packed = PackPixels24(bgr);
        Store8(dst, packed);
        Store4(dst + 8, _mm_srli_si128(packed, 8));
        dst += 12;
      }
    }
    if (!(row > src)) break;
    row -= src_stride;
  }
  RunKernelEpilogue({true, false});
}

}  // namespace

void ConvertYUY2ToRGB24(const uint8_t* src, uint8_t* dst, const uint8_t* src_end, uint32_t src_stride,
                        uint32_t row_bytes, uint32_t flags) {
  ConvertYUY2<false>(src, dst, src_end, src_stride, row_bytes, flags);
}

void ConvertYUY2ToRGB32(const uint8_t* src, uint8_t* dst, const uint8_t* src_end, uint32_t src_stride,
                        uint32_t row_bytes, uint32_t flags) {
  ConvertYUY2<true>(src, dst, src_end, src_stride, row_bytes, flags);
}
