/*
 * Picks the kernel form for copies, blends, YUY2 packing and RGB conversion, and the work due
 * after the last row. These choices depend only on the arguments: capability bits, alignment and
 * sizes. Separately, the SIMD width is detected once during static initialisation and capped by a
 * limit that can change at run time.
 */
#include "conversion/variant_choice.h"

#include <atomic>

#include "conversion/cpu_probe.h"

namespace {

// alignment must be a power of two for the mask to work; address 0x1008 passes for 8 and fails for
// 16.
inline bool AlignedTo(const void* p, uintptr_t alignment) {
  return (reinterpret_cast<uintptr_t>(p) & (alignment - 1)) == 0;
}

}  // namespace

// Tests run from widest to narrowest, and a failed one falls through. With every capability and
// 16-byte aligned pointers, 100 bytes miss the 128 minimum and take the MMX form.
CopyVariant ChooseFastMemCopyVariant(uint8_t capabilities, const void* destination, const void* source,
                                     uint32_t count) {
  const bool wide = count >= 128u && AlignedTo(destination, 16) && AlignedTo(source, 16);
  if ((capabilities & kCpuCapabilitySse2) && wide) return CopyVariant::kSse2;
  if ((capabilities & kCpuCapabilitySse) && wide) return CopyVariant::kSse;
  if ((capabilities & kCpuCapabilityMmx) && count >= 64u && AlignedTo(destination, 8) && AlignedTo(source, 8))
    return CopyVariant::kMmx;
  return CopyVariant::kMemcpy;
}

// A negative stride can pass the alignment test: -16 becomes 0xFFFFFFF0, whose low four bits are
// zero.
KernelVariant ChooseBlendVariant(uint8_t capabilities, const void* destination, const void* source,
                                 int32_t sourceStride) {
  // Bit 0x08 with all three aligned selects the MMX kernels too: there is no
  // wider form of the blend.
  if ((capabilities & kCpuCapabilitySse2) && AlignedTo(destination, 16) && AlignedTo(source, 16) &&
      (static_cast<uint32_t>(sourceStride) & 15u) == 0)
    return KernelVariant::kMmx;
  if (capabilities & kCpuCapabilityMmx) return KernelVariant::kMmx;
  return KernelVariant::kPlain;
}

KernelVariant ChoosePackYUY2Variant(uint8_t capabilities, int32_t width) {
  if ((capabilities & kCpuCapabilityMmx) && width % 8 == 0) return KernelVariant::kMmx;
  return KernelVariant::kPlain;
}

// Width must be a multiple of 8 because the SIMD row converters need a multiple of 4 chroma
// samples, each covering two pixels: 720 gives 360, while 724 gives 362 and takes the tables.
RgbVariant ChooseI420ToRGBVariant(uint8_t capabilities, int32_t width, int32_t bitCount) {
  if (bitCount != 32 && bitCount != 24) return RgbVariant::kTable;
  if ((capabilities & kCpuCapabilitySse) && width % 8 == 0) return RgbVariant::kSse;
  if ((capabilities & kCpuCapabilityMmx) && width % 8 == 0) return RgbVariant::kMmx;
  return RgbVariant::kTable;
}

KernelEpilogue FastMemCopyEpilogue(CopyVariant variant) {
  switch (variant) {
    case CopyVariant::kSse2:
    case CopyVariant::kSse:
      return {true, true};
    case CopyVariant::kMmx:
      return {true, false};
    default:
      return {false, false};
  }
}

KernelEpilogue MmxBitEpilogue(uint8_t capabilities) { return {(capabilities & kCpuCapabilityMmx) != 0, false}; }

// Follows the capability bits, not the chosen variant, so a picture that fell back to the tables
// gets the same flags.
KernelEpilogue I420ToRGBEpilogue(uint8_t capabilities) {
  return {(capabilities & kCpuCapabilityMmx) != 0, (capabilities & kCpuCapabilitySse) != 0};
}

namespace {

SimdWidth DetectSimdWidth() {
  // 64-bit Windows stays with SSE2: GCC there does not keep 32-byte stack
  // alignment for spilled 256-bit values. 32-bit Windows code realigns its
  // stack in every function that needs it.
#if (defined(__i386__) || defined(__x86_64__)) && !defined(_WIN64)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return SimdWidth::kAvx2;
#endif
  return SimdWidth::kSse2;
}

const SimdWidth g_detectedWidth = DetectSimdWidth();
std::atomic<int> g_widthLimit{static_cast<int>(SimdWidth::kAvx2)};

}  // namespace

// Takes the smaller value, so a limit can narrow the detected width but never widen it. Relaxed
// order is enough because the limit publishes no other data.
SimdWidth ActiveSimdWidth() {
  const int limit = g_widthLimit.load(std::memory_order_relaxed);
  const int detected = static_cast<int>(g_detectedWidth);
  return static_cast<SimdWidth>(detected < limit ? detected : limit);
}

// Replaces the earlier limit, so passing kAvx2 lifts it.
void LimitSimdWidth(SimdWidth limit) { g_widthLimit.store(static_cast<int>(limit), std::memory_order_relaxed); }
