// Internal: the rule of the colour terms of the table forms.
#pragma once

#include <cstdint>

namespace vantrel_rgb {

// Nearest integer, halves away from zero, of a single-precision coefficient
// times an integer. The product is formed in double, where it is exact; three
// products (1.164f * 125, 1.596f * -125, 1.596f * 125) lie within a hair of one
// half and are decided by the single-precision coefficient.
constexpr int32_t Term(float coefficient, int32_t x) {
  const double p = static_cast<double>(coefficient) * x;
  return p >= 0 ? static_cast<int32_t>(p + 0.5) : -static_cast<int32_t>(-p + 0.5);
}

constexpr float kLumaCoefficient = 1.164f;    // Yt, of y - 16
constexpr float kUBlueCoefficient = 2.018f;   // Ub, of u - 128
constexpr float kUGreenCoefficient = 0.391f;  // Ug
constexpr float kVRedCoefficient = 1.596f;    // Vr, of v - 128
constexpr float kVGreenCoefficient = 0.813f;  // Vg

// The same terms in integer arithmetic that 16-bit lanes can carry:
// whole * k + (((k << 7) * high + k * low + 2^(shift - 1)) >> shift), the
// second part being one multiply-add of the pair (k << 7, k) against
// (high, low) into 32 bits. The constants are checked against Term for every
// k the tables use.
struct TermRule {
  int32_t whole, high, low, shift;
};
constexpr TermRule kLumaRule = {1, 10747, 116, 23};
constexpr TermRule kUBlueRule = {2, 1179, 82, 23};
constexpr TermRule kUGreenRule = {0, 25624, 73, 23};
constexpr TermRule kVRedRule = {1, 19529, 93, 22};
constexpr TermRule kVGreenRule = {0, 26640, 49, 22};

constexpr int32_t ApplyRule(const TermRule& r, int32_t k) {
  return r.whole * k + ((k * 128 * r.high + k * r.low + (1 << (r.shift - 1))) >> r.shift);
}

constexpr bool RuleMatches(const TermRule& r, float coefficient, int32_t offset) {
  for (int32_t x = 0; x < 256; ++x)
    if (ApplyRule(r, x - offset) != Term(coefficient, x - offset)) return false;
  return true;
}

static_assert(RuleMatches(kLumaRule, kLumaCoefficient, 16), "luma term rule");
static_assert(RuleMatches(kUBlueRule, kUBlueCoefficient, 128), "U to blue term rule");
static_assert(RuleMatches(kUGreenRule, kUGreenCoefficient, 128), "U to green term rule");
static_assert(RuleMatches(kVRedRule, kVRedCoefficient, 128), "V to red term rule");
static_assert(RuleMatches(kVGreenRule, kVGreenCoefficient, 128), "V to green term rule");

}  // namespace vantrel_rgb
