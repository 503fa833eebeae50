// Constant tables and SIMD constants of the 4:2:0 to RGB converters.
#pragma once

#include <array>
#include <cstdint>

// Table forms. Both 16-bit halves of a luma entry hold 8192 + Yt(y); a U entry
// holds 8192 + Ub(u) high and 4096 - Ug(u) low; a V entry 8192 + Vr(v) high and
// 4096 - Vg(v) low. Every term is round(coefficient * (x - offset)) with the
// coefficient as a single-precision number: Yt 1.164, Ub 2.018, Ug 0.391,
// Vr 1.596, Vg 0.813.
extern const std::array<uint32_t, 256> LumaTermTable;
extern const std::array<uint32_t, 256> UTermTable;
extern const std::array<uint32_t, 256> VTermTable;

// The clamp tables cover every channel sum the term tables can give
// (blue -277..534, red -223..481, green -172..432). Entry s is at index
// s - kClampTableMin.
constexpr int32_t kClampTableMin = -277;
constexpr int32_t kClampTableMax = 534;
constexpr int32_t kClampTableSize = kClampTableMax - kClampTableMin + 1;
extern const std::array<uint8_t, kClampTableSize> Clamp8Table;  // clamp(s, 0, 255)
extern const std::array<uint8_t, kClampTableSize> Clamp5Table;  // clamp(s, 0, 255) >> 3

// SIMD forms: four signed 16-bit lanes per entry, coefficients in 1/64 units.
struct RgbSimdConstantBlock {
  int16_t lumaOffset[4];         // 16
  int16_t chromaOffset[4];       // 128
  int16_t lowByteMask[4];        // 0x00FF
  int16_t uToBlue[4];            // 129 = 2.015625
  int16_t vToRed[4];             // 102 = 1.59375
  int16_t uToGreen[4];           // -25 = -0.390625
  int16_t vToGreen[4];           // -52 = -0.8125
  int16_t lumaGain[4];           // 74 = 1.15625
  int16_t rgb555RedBlueMask[4];  // 0x7C1F
  int16_t rgb555GreenMask[4];    // 0x03E0
  int16_t greenClampBias[4];     // 0x7C00
  int16_t uPatterns24[3][4];     // U coefficient of each lane of B0 G0 R0 B1 | G1 R1 B2 G2 | R2 B3 G3 R3
  int16_t vPatterns24[3][4];
};
extern const RgbSimdConstantBlock RgbSimdConstants;
