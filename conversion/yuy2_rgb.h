// Packed YUY2 to bottom-up RGB24 / RGB32, BT.601 or BT.709 studio range.
#pragma once

#include <cstdint>

// Nine 8-byte entries per colour set: the BT.601 block, then the BT.709 block.
struct Yuy2RgbCoefficientBlock {
  int16_t lumaOffset[4];    // 16, 16, 0, 0
  int16_t chromaOffset[4];  // 128 x4
  int16_t lumaMask[4];      // 0x00FF x4
  int32_t rounding[2];      // 8192, half of 2^14
  uint32_t alphaByte[2];    // 0xFF000000: fourth byte of 32-bit pixels
  int16_t lumaGain[4];      // 19077, 0, 19077, 0
  int16_t vToRed[4];        // 0, KVR, 0, KVR
  int16_t uvToGreen[4];     // KUG, KVG, KUG, KVG
  int16_t uToBlue[4];       // KUB, 0, KUB, 0
};
extern const Yuy2RgbCoefficientBlock Yuy2RgbCoefficients[2];

// Converts height source rows of row_bytes bytes (src_end = src + height *
// src_stride) into a bottom-up bitmap with no row padding: the last source row
// becomes the first destination row. flags bit 0 selects BT.709. Per pixel
// T = 19077 (Y - 16) + 8192 and each channel is clamp((T + K . C) >> 14) with
// doubled chroma differences C; the odd pixel of a pair sums its own pair's and
// the next pair's chroma (its own again at the end of a row).
// Calls that break the layout (row_bytes below 16 or not a multiple of 8, a
// stride shorter than row_bytes, src_end not a positive whole number of rows
// past src) write nothing.
void ConvertYUY2ToRGB24(const uint8_t* src, uint8_t* dst, const uint8_t* src_end, uint32_t src_stride,
                        uint32_t row_bytes, uint32_t flags);
void ConvertYUY2ToRGB32(const uint8_t* src, uint8_t* dst, const uint8_t* src_end, uint32_t src_stride,
                        uint32_t row_bytes, uint32_t flags);
