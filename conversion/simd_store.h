// Internal: small SSE2 load and store helpers shared by the conversion kernels.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace vantrel_simd {

inline __m128i Load4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline void Store4(uint8_t* p, __m128i v) {
  const int32_t x = _mm_cvtsi128_si32(v);
  std::memcpy(p, &x, 4);
}
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Non-temporal 8-byte store of the low half of v.
inline void Stream8(uint8_t* p, __m128i v) {
#if defined(__x86_64__) || defined(_M_X64)
  _mm_stream_si64(reinterpret_cast<long long*>(p), _mm_cvtsi128_si64(v));
#else
  _mm_stream_si32(reinterpret_cast<int*>(p), _mm_cvtsi128_si32(v));
  _mm_stream_si32(reinterpret_cast<int*>(p + 4), _mm_cvtsi128_si32(_mm_srli_si128(v, 4)));
#endif
}

// Non-temporal 16-byte store: one aligned store where the address allows it,
// two 8-byte ones otherwise.
inline void Stream16(uint8_t* p, __m128i v) {
  if ((reinterpret_cast<uintptr_t>(p) & 15u) == 0) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
  } else {
    Stream8(p, v);
    Stream8(p + 8, _mm_srli_si128(v, 8));
  }
}

template <bool kStream>
inline void Put8(uint8_t* p, __m128i v) {
  if (kStream)
    Stream8(p, v);
  else
    Store8(p, v);
}

template <bool kStream>
inline void Put16(uint8_t* p, __m128i v) {
  if (kStream)
    Stream16(p, v);
  else
    Store16(p, v);
}

// Four 32-bit pixels (B G R x) to their first three bytes each, packed into the
// low 12 bytes; the top 4 bytes are zero.
inline __m128i PackPixels24(__m128i bgrx) {
  const __m128i low3 = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
  const __m128i high3 = _mm_set_epi32(0x00FFFFFF, 0, 0x00FFFFFF, 0);
  const __m128i pairs =
      _mm_or_si128(_mm_and_si128(bgrx, low3), _mm_srli_epi64(_mm_and_si128(bgrx, high3), 8));  // 6 bytes per qword
  return _mm_or_si128(_mm_move_epi64(pairs), _mm_slli_si128(_mm_srli_si128(pairs, 8), 6));
}

}  // namespace vantrel_simd
