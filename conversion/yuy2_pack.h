// 4:2:0 planes to packed YUY2 (full and half size) and the half-size YV12 copy.
#pragma once

#include <cstdint>

// Full-size pack; a sourceStrideY of 0 stands for width. Returns false, writing
// nothing, when width or height is below 1 or odd.
bool PackI420ToYUY2(const uint8_t* sourceY, uint8_t* destination, int32_t width, int32_t height,
                    int32_t destinationStride, const uint8_t* sourceU, const uint8_t* sourceV, int32_t sourceStrideY,
                    int32_t sourceStrideU, int32_t sourceStrideV);
bool PackI420ToYUY2WithCapabilities(uint8_t capabilities, const uint8_t* sourceY, uint8_t* destination, int32_t width,
                                    int32_t height, int32_t destinationStride, const uint8_t* sourceU,
                                    const uint8_t* sourceV, int32_t sourceStrideY, int32_t sourceStrideU,
                                    int32_t sourceStrideV);

// One YUY2 row of width pixels: Y0 U0 Y1 V0 ... The MMX form needs a width
// that is a multiple of 8.
void PackYUY2Row(uint8_t* destination, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width);
void PackYUY2RowMMX(uint8_t* destination, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width);

// Half width and half height YUY2 by decimation. The chroma rows advance by the
// luma stride per output row pair (chroma planes at half the luma stride).
// Returns false, writing nothing, when sourceWidth or sourceHeight is below 1
// or odd. When sourceHeight / 2 is odd the last output row is made from luma
// row sourceHeight - 2 and the chroma row the next pair would have used.
bool PackHalfSizeYUY2(int32_t sourceWidth, int32_t sourceHeight, uint8_t* destination, int32_t destinationStride,
                      const uint8_t* sourceY, const uint8_t* sourceU, const uint8_t* sourceV, int32_t sourceStrideY);
bool PackHalfSizeYUY2MMX(int32_t sourceWidth, int32_t sourceHeight, uint8_t* destination, int32_t destinationStride,
                         const uint8_t* sourceY, const uint8_t* sourceU, const uint8_t* sourceV, int32_t sourceStrideY);

// Half width and half height YV12 by decimation: rows output luma rows and
// rows / 2 chroma rows (rounded down); each source row step is the distance between the
// source rows used. Returns false, writing nothing, when sourceWidth is odd or
// negative; true otherwise (nothing is written for rows below 1).
bool CopyHalfSizeYV12(int32_t sourceWidth, int32_t rows, uint8_t* destinationY, uint8_t* destinationChroma1,
                      uint8_t* destinationChroma2, int32_t destinationStride, const uint8_t* sourceY,
                      const uint8_t* sourceChroma1, const uint8_t* sourceChroma2, int32_t sourceRowStepY,
                      int32_t sourceRowStepChroma1, int32_t sourceRowStepChroma2);
