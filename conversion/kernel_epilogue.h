// Internal: the processor-state work a kernel does after its last row.
#pragma once

#include <emmintrin.h>

#include "conversion/variant_choice.h"

// The SIMD forms are realised with SSE2 intrinsics and never touch an MMX
// register, so they leave the MMX state clean by construction. The emms is still
// executed where the kernels promise it, so that a caller whose own code left
// the MMX state dirty finds it clean afterwards; it costs a few cycles per call.
inline void RunKernelEpilogue(KernelEpilogue epilogue) {
  if (epilogue.storeFence) _mm_sfence();
  if (epilogue.clearMmxState) _mm_empty();
}
