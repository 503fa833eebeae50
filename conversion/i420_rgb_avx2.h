// Internal: the row-pair converters in 256-bit registers.
#pragma once

#include <cstdint>

// Converts the leading whole blocks of 16 chroma samples (32 pixels of each
// row) with exactly the values of the SIMD forms (table false: 32 and 24 bits)
// or of the table forms (table true: 32, 24 and 16 bits) and returns
// the number of samples done (n rounded down to a multiple of 16); the caller
// finishes the rest. stream selects non-temporal stores. Call only when the
// processor has AVX2. opaque (32 bits only) writes 0xFF as the fourth byte of
// every pixel in place of the form's own.
int32_t ConvertRowPairAvx2(int depth, bool table, bool stream, bool opaque, uint8_t* dstA, uint8_t* dstB,
                           const uint8_t* yA, const uint8_t* yB, const uint8_t* u, const uint8_t* v, int32_t n);
