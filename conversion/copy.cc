/*
 * Copies memory blocks and the three planes of a 4:2:0 picture. A picture copy goes plane by plane
 * through a row loop, which hands each row to the block copy. That call picks a block form or
 * memcpy afresh from the capability mask, the addresses and the count. Each block form moves whole
 * blocks, finishes bytewise, then runs its epilogue.
 */
#include "conversion/copy.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstdlib>
#include <cstring>

#include "conversion/cpu_probe.h"
#include "conversion/kernel_epilogue.h"
#include "conversion/variant_choice.h"

namespace {

inline void CopyBytes(uint8_t* d, const uint8_t* s, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) d[i] = s[i];
}

// Magnitude of a stride as an unsigned count (|INT32_MIN| included).
inline uint32_t Magnitude(int32_t stride) {
  // Subtracting in unsigned arithmetic avoids the signed overflow that negating INT32_MIN would
  // cause: -320 gives 320 and INT32_MIN gives 2147483648.
  return stride < 0 ? 0u - static_cast<uint32_t>(stride) : static_cast<uint32_t>(stride);
}

// A negative stride walks upwards in memory, so each pointer must address the first row to be
// copied, not the lowest address. Padding beyond the shorter stride is left untouched in the
// destination.
void CopyRows(uint8_t* destination, int32_t destinationStride, const uint8_t* source, int32_t sourceStride,
              int64_t rows) {
  const uint32_t rowLength =
      Magnitude(sourceStride) < Magnitude(destinationStride) ? Magnitude(sourceStride) : Magnitude(destinationStride);
  for (int64_t r = 0; r < rows; ++r) {
    // The variant is chosen per row because a stride that is no multiple of 16 changes the
    // alignment from one row to the next.
    FastMemCopy(destination, source, rowLength);
    destination += destinationStride;
    source += sourceStride;
  }
}

}  // namespace

void FastMemCopySSE2(void* destination, const void* source, uint32_t count) {
  uint8_t* d = static_cast<uint8_t*>(destination);
  const uint8_t* s = static_cast<const uint8_t*>(source);
  // A count of 300 gives two blocks (256 bytes) and leaves 44 for the bytewise tail; below 128 the
  // loop is skipped.
  for (uint32_t blocks = count / 128u; blocks; --blocks) {
    // A prefetch is only a hint: past the end of the source it cannot fault.
    _mm_prefetch(reinterpret_cast<const char*>(s + 128), _MM_HINT_NTA);
    __m128i v[8];
    for (int i = 0; i < 8; ++i) v[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(s) + i);
    // Streaming stores bypass the cache and fault on an address that is not 16-byte aligned, as do
    // the aligned loads above.
    for (int i = 0; i < 8; ++i) _mm_stream_si128(reinterpret_cast<__m128i*>(d) + i, v[i]);
    d += 128;
    s += 128;
  }
  CopyBytes(d, s, count % 128u);
  RunKernelEpilogue(FastMemCopyEpilogue(CopyVariant::kSse2));
}

void FastMemCopySSE(void* destination, const void* source, uint32_t count) {
  uint8_t* d = static_cast<uint8_t*>(destination);
  const uint8_t* s = static_cast<const uint8_t*>(source);
  for (uint32_t blocks = count / 128u; blocks; --blocks) {
    _mm_prefetch(reinterpret_cast<const char*>(s + 128), _MM_HINT_NTA);
    __m128 v[8];
    // The index counts floats, so 4 * i advances 16 bytes. The values are moved, not computed
    // with, so any bit pattern survives.
    for (int i = 0; i < 8; ++i) v[i] = _mm_load_ps(reinterpret_cast<const float*>(s) + 4 * i);
    for (int i = 0; i < 8; ++i) _mm_stream_ps(reinterpret_cast<float*>(d) + 4 * i, v[i]);
    d += 128;
    s += 128;
  }
  CopyBytes(d, s, count % 128u);
  RunKernelEpilogue(FastMemCopyEpilogue(CopyVariant::kSse));
}

void FastMemCopyMMX(void* destination, const void* source, uint32_t count) {
  uint8_t* d = static_cast<uint8_t*>(destination);
  const uint8_t* s = static_cast<const uint8_t*>(source);
  // 64 bytes per step, ordinary stores; the 16-byte moves carry the same bytes
  // as eight 8-byte ones.
  for (uint32_t blocks = count / 64u; blocks; --blocks) {
    // Unaligned loads and stores are needed here, as this form is promised 8-byte alignment at
    // most.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48), e);
    d += 64;
    s += 64;
  }
  CopyBytes(d, s, count % 64u);
  RunKernelEpilogue(FastMemCopyEpilogue(CopyVariant::kMmx));
}

void FastMemCopyWithCapabilities(uint8_t capabilities, void* destination, const void* source, uint32_t count) {
  // An empty copy leaves before any variant is chosen, so neither pointer is used and no epilogue
  // runs.
  if (count == 0) return;
  switch (ChooseFastMemCopyVariant(capabilities, destination, source, count)) {
    case CopyVariant::kSse2:
      FastMemCopySSE2(destination, source, count);
      break;
    case CopyVariant::kSse:
      FastMemCopySSE(destination, source, count);
      break;
    case CopyVariant::kMmx:
      FastMemCopyMMX(destination, source, count);
      break;
    case CopyVariant::kMemcpy:
      std::memcpy(destination, source, count);
      break;
  }
}

void FastMemCopy(void* destination, const void* source, uint32_t count) {
  FastMemCopyWithCapabilities(CpuCapabilityByte, destination, source, count);
}

bool CopyI420ToYV12(const uint8_t* sourceY, int32_t destinationStride, int32_t height, uint8_t* destinationY,
                    uint8_t* destinationChroma1, uint8_t* destinationChroma2, const uint8_t* sourceChroma1,
                    const uint8_t* sourceChroma2, int32_t sourceStrideY, int32_t sourceStrideChroma1,
                    int32_t sourceStrideChroma2) {
  // An empty picture counts as success and touches no plane.
  if (height <= 0) return true;
  CopyRows(destinationY, destinationStride, sourceY, sourceStrideY, height);
  const int32_t chromaStride = destinationStride >> 1;  // rounds towards minus infinity
  // Widening first keeps height + 1 from overflowing at INT32_MAX. An odd height rounds up: 5 luma
  // rows have 3 chroma rows.
  const int64_t chromaRows = (static_cast<int64_t>(height) + 1) / 2;
  CopyRows(destinationChroma1, chromaStride, sourceChroma1, sourceStrideChroma1, chromaRows);
  CopyRows(destinationChroma2, chromaStride, sourceChroma2, sourceStrideChroma2, chromaRows);
  return true;
}
