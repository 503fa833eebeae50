// 4:2:0 planes to packed RGB32, RGB24 and RGB555.
#pragma once

#include <cstdint>

// Converts a picture two rows at a time. Chroma rows step by y_stride / 2.
// top_down zero writes picture row r to destination row height - 1 - r.
// opaque_alpha (32 bits only, for ARGB32 buffers) makes the fourth byte of
// every pixel 0xFF; without it RGB32 pixels carry the form's own fourth byte.
// Returns false, writing nothing, for a width or height that is not positive
// or odd, or a bit count other than 32, 24 or 16.
bool ConvertI420ToRGB(int32_t width, int32_t height, uint8_t* dst, int32_t dst_stride, int32_t bit_count,
                      const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t y_stride,
                      int32_t top_down, bool opaque_alpha = false);
bool ConvertI420ToRGBWithCapabilities(uint8_t capabilities, int32_t width, int32_t height, uint8_t* dst,
                                      int32_t dst_stride, int32_t bit_count, const uint8_t* src_y, const uint8_t* src_u,
                                      const uint8_t* src_v, int32_t y_stride, int32_t top_down,
                                      bool opaque_alpha = false);

// Row-pair converters: destination row A from luma row A, B from B, both with
// the same n chroma samples (2n pixels per row). The table forms take any
// n >= 1; the MMX and SSE forms need n to be a multiple of 4.
//
// Table forms: B = clamp(Yt + Ub), G = clamp(Yt - Ug - Vg), R = clamp(Yt + Vr)
// from the term tables; the fourth byte of a 32-bit pixel is 0.
// SIMD forms: in 16-bit lanes, L = 74 (y - 16), B = sat8((L + 129 U') >> 6),
// G = sat8((L - 25 U' - 52 V') >> 6), R = sat8((L + 102 V') >> 6) with
// saturating additions and arithmetic shifts; the fourth byte is G. The SSE
// forms write the same bytes with non-temporal stores (the caller fences).
using RowPairConverter = void (*)(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                                  const uint8_t* v, int32_t n);

void ConvertRowPairToRGB32(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                           const uint8_t* v, int32_t n);
void ConvertRowPairToRGB32MMX(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                              const uint8_t* v, int32_t n);
void ConvertRowPairToRGB32SSE(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                              const uint8_t* v, int32_t n);
void ConvertRowPairToRGB24(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                           const uint8_t* v, int32_t n);
void ConvertRowPairToRGB24MMX(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                              const uint8_t* v, int32_t n);
void ConvertRowPairToRGB24SSE(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                              const uint8_t* v, int32_t n);
void ConvertRowPairToRGB555(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                            const uint8_t* v, int32_t n);
void ConvertRowPairToRGB555MMX(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                               const uint8_t* v, int32_t n);
void ConvertRowPairToRGB555SSE(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                               const uint8_t* v, int32_t n);

// ARGB32: the 32-bit forms above with 0xFF as the fourth byte of every pixel
// (opaque alpha); blue, green and red are those of the same form.
void ConvertRowPairToARGB32(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                            const uint8_t* v, int32_t n);
void ConvertRowPairToARGB32MMX(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                               const uint8_t* v, int32_t n);
void ConvertRowPairToARGB32SSE(uint8_t* dstA, uint8_t* dstB, const uint8_t* yA, const uint8_t* yB, const uint8_t* u,
                               const uint8_t* v, int32_t n);
