// Internal: the 32- and 24-bit SIMD row-pair forms in 256-bit registers.
#pragma once

#include <cstdint>

// Converts the leading whole blocks of 16 chroma samples (32 pixels of each
// row) with exactly the 16-bit lane arithmetic of the SIMD forms and returns
// the number of samples done (n rounded down to a multiple of 16); the caller
// finishes the rest. stream selects non-temporal stores. Call only when the
// processor has AVX2.
int32_t ConvertRowPairAvx2(int depth, bool stream, uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB,
                           const uint8_t* u, const uint8_t* v, int32_t n);
