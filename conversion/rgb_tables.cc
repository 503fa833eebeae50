/*
 * Builds the constant data of the RGB converters at compile time. Luma, U and V entries hold
 * biased terms in two 16-bit halves, so plain 32-bit additions sum them: luma plus U has 16384 +
 * blue in the high half, and luma plus U plus V has 16384 + green in the low half. The clamp
 * tables map an unbiased sum to its channel value.
 */
#include "conversion/rgb_tables.h"

#include <array>

#include "conversion/rgb_terms.h"

namespace {

using vantrel_rgb::Term;

// low must lie in 0..65535, or its upper bits would be ORed into the high half; the biases keep it
// positive.
constexpr uint32_t Halves(int32_t high, int32_t low) {
  return (static_cast<uint32_t>(high) << 16) | static_cast<uint32_t>(low);
}

constexpr std::array<uint32_t, 256> MakeLuma() {
  std::array<uint32_t, 256> t{};
  for (int32_t y = 0; y < 256; ++y)
    t[y] =
        Halves(8192 + Term(vantrel_rgb::kLumaCoefficient, y - 16), 8192 + Term(vantrel_rgb::kLumaCoefficient, y - 16));
  return t;
}

// Ug is stored negated so that green too needs only additions. u = 0 gives Ub = -258 and Ug = -50,
// hence halves 7934 and 4146.
constexpr std::array<uint32_t, 256> MakeU() {
  std::array<uint32_t, 256> t{};
  for (int32_t u = 0; u < 256; ++u)
    t[u] = Halves(8192 + Term(vantrel_rgb::kUBlueCoefficient, u - 128),
                  4096 - Term(vantrel_rgb::kUGreenCoefficient, u - 128));
  return t;
}

constexpr std::array<uint32_t, 256> MakeV() {
  std::array<uint32_t, 256> t{};
  for (int32_t v = 0; v < 256; ++v)
    t[v] = Halves(8192 + Term(vantrel_rgb::kVRedCoefficient, v - 128),
                  4096 - Term(vantrel_rgb::kVGreenCoefficient, v - 128));
  return t;
}

// Clamps before shifting: with shift 3, 300 becomes 255 and then 31.
constexpr std::array<uint8_t, kClampTableSize> MakeClamp(int shift) {
  std::array<uint8_t, kClampTableSize> t{};
  for (int32_t s = kClampTableMin; s <= kClampTableMax; ++s) {
    const int32_t c = s < 0 ? 0 : (s > 255 ? 255 : s);
    t[s - kClampTableMin] = static_cast<uint8_t>(c >> shift);
  }
  return t;
}

static_assert(Term(vantrel_rgb::kLumaCoefficient, 141 - 16) == 146, "near tie of the luma term");
// 1.596 * 125 is 199.5 in decimal, but the float lies just below, giving 199.
static_assert(Term(vantrel_rgb::kVRedCoefficient, 3 - 128) == -199 &&
                  Term(vantrel_rgb::kVRedCoefficient, 253 - 128) == 199,
              "near ties of the red term");

}  // namespace

// Constant data: the initialisers are constant expressions, so the tables are
// filled at compile time and nothing computes them when the module runs.
alignas(64) extern const std::array<uint32_t, 256> LumaTermTable = MakeLuma();
alignas(64) extern const std::array<uint32_t, 256> UTermTable = MakeU();
alignas(64) extern const std::array<uint32_t, 256> VTermTable = MakeV();
alignas(64) extern const std::array<uint8_t, kClampTableSize> Clamp8Table = MakeClamp(0);
alignas(64) extern const std::array<uint8_t, kClampTableSize> Clamp5Table = MakeClamp(3);

// Values match the fields by position, so both orders must change together.
alignas(16) extern const RgbSimdConstantBlock RgbSimdConstants = {
    {16, 16, 16, 16},
    {128, 128, 128, 128},
    {0x00FF, 0x00FF, 0x00FF, 0x00FF},
    {129, 129, 129, 129},
    {102, 102, 102, 102},
    {-25, -25, -25, -25},
    {-52, -52, -52, -52},
    {74, 74, 74, 74},
    {0x7C1F, 0x7C1F, 0x7C1F, 0x7C1F},
    {0x03E0, 0x03E0, 0x03E0, 0x03E0},
    {0x7C00, 0x7C00, 0x7C00, 0x7C00},
    {{129, -25, 0, 129}, {-25, 0, 129, -25}, {0, 129, -25, 0}},
    {{0, -52, 102, 0}, {-52, 102, 0, -52}, {102, 0, -52, 102}},
};
