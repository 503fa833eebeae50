// Vertical [1 2 1]/4 blend of a 4:2:0 picture while copying it.
#pragma once

#include <cstdint>

// Blends the three planes into the destination planes (chroma: half the width,
// half the rows, half the destination stride, each halving an arithmetic shift).
// Returns false, writing nothing, for an odd or non-positive width or a
// non-positive height; true otherwise.
bool BlendCopyI420(const uint8_t* sourceY, uint8_t* destinationY, int32_t width, int32_t height,
                   uint8_t* destinationChroma1, uint8_t* destinationChroma2, int32_t destinationStride,
                   const uint8_t* sourceChroma1, const uint8_t* sourceChroma2, int32_t sourceStrideY,
                   int32_t sourceStrideChroma1, int32_t sourceStrideChroma2);

// One plane: first and last rows the rounded mean of two rows, every other row
// (s[k-1] + 2 s[k] + s[k+1] + 2) >> 2. A plane of one row is copied as it is;
// a width or row count below 1 writes nothing.
void BlendPlane(int32_t width, uint8_t* destination, const uint8_t* source, int32_t rows, int32_t destinationStride,
                int32_t sourceStride);
void BlendPlaneWithCapabilities(uint8_t capabilities, int32_t width, uint8_t* destination, const uint8_t* source,
                                int32_t rows, int32_t destinationStride, int32_t sourceStride);

// Row kernels: width bytes of one destination row from the rows at source,
// source + sourceStride (and source + 2 sourceStride for the inner kernel).
void BlendEdgeRow(uint8_t* destination, const uint8_t* source, int32_t width, int32_t sourceStride);
void BlendEdgeRowMMX(uint8_t* destination, const uint8_t* source, int32_t width, int32_t sourceStride);
void BlendInnerRow(uint8_t* destination, const uint8_t* source, int32_t width, int32_t sourceStride);
void BlendInnerRowMMX(uint8_t* destination, const uint8_t* source, int32_t width, int32_t sourceStride);
