// Block copy and the planar YV12 picture copy.
#pragma once

#include <cstdint>

// Copies count bytes; the ranges must not overlap. The widest block copy that
// the capability byte, the count and both addresses' alignment allow is used,
// otherwise memcpy.
void FastMemCopy(void* destination, const void* source, uint32_t count);
// The same with an explicit capability mask in place of CpuCapabilityByte.
void FastMemCopyWithCapabilities(uint8_t capabilities, void* destination, const void* source, uint32_t count);

// The block copies themselves, each with its bytewise tail and its epilogue.
// Preconditions as chosen by ChooseFastMemCopyVariant: 16-byte aligned
// addresses for the SSE2 and SSE forms, 8-byte aligned for the MMX form.
void FastMemCopySSE2(void* destination, const void* source, uint32_t count);
void FastMemCopySSE(void* destination, const void* source, uint32_t count);
void FastMemCopyMMX(void* destination, const void* source, uint32_t count);

// Copies the three planes of a 4:2:0 picture row by row; the length of every
// row is the smaller of the two strides' magnitudes. Destination chroma planes
// use half the destination stride. Always returns true.
bool CopyI420ToYV12(const uint8_t* sourceY, int32_t destinationStride, int32_t height, uint8_t* destinationY,
                    uint8_t* destinationChroma1, uint8_t* destinationChroma2, const uint8_t* sourceChroma1,
                    const uint8_t* sourceChroma2, int32_t sourceStrideY, int32_t sourceStrideChroma1,
                    int32_t sourceStrideChroma2);
