// Which variant of each conversion kernel runs, as a pure function of the
// capability byte and the call's sizes and addresses. Every kernel asks once
// per call (per plane for the blend), before it touches a row.
#pragma once

#include <cstdint>

enum class CopyVariant { kSse2, kSse, kMmx, kMemcpy };
enum class KernelVariant { kMmx, kPlain };
enum class RgbVariant { kSse, kMmx, kTable };

// Processor state work a kernel does after its last row.
struct KernelEpilogue {
  bool clearMmxState;  // emms
  bool storeFence;     // sfence after non-temporal stores
};

CopyVariant ChooseFastMemCopyVariant(uint8_t capabilities, const void* destination, const void* source, uint32_t count);
KernelVariant ChooseBlendVariant(uint8_t capabilities, const void* destination, const void* source,
                                 int32_t sourceStride);
KernelVariant ChoosePackYUY2Variant(uint8_t capabilities, int32_t width);
// bitCount 16 always gives the table form; other unsupported counts give kTable
// too (the dispatcher refuses them before asking).
RgbVariant ChooseI420ToRGBVariant(uint8_t capabilities, int32_t width, int32_t bitCount);

KernelEpilogue FastMemCopyEpilogue(CopyVariant variant);
KernelEpilogue MmxBitEpilogue(uint8_t capabilities);  // blend, YUY2 packers
KernelEpilogue I420ToRGBEpilogue(uint8_t capabilities);

// Instruction width that realises the SIMD forms. The forms' bytes are fixed;
// a processor with AVX2 runs the 4:2:0 to RGB forms 32 pixels per step in
// 256-bit registers, any other x86-64 processor in SSE2. Detected once;
// LimitSimdWidth lets tests and benchmarks hold the kernels to SSE2.
enum class SimdWidth { kSse2, kAvx2 };
SimdWidth ActiveSimdWidth();
// Caps the width used from now on (never raises it above what the processor has).
void LimitSimdWidth(SimdWidth limit);
