/*
 * Checks the I420 to RGB converters pixel by pixel against two scalar models written out here.
 * TableModel follows the table forms, which round each term before adding, and SimdModel follows
 * the 16-bit fixed-point forms; ExpectedPixel turns either into the bytes of a given depth. The
 * tests go from the constant tables through single row pairs to whole pictures, where the chosen
 * variant decides which model applies. Tests that narrow the SIMD width rely on SimdWidthScope to
 * lift the limit again, since it outlasts the converter calls. Guard bytes around destinations
 * reveal writes outside the pixels.
 */
#include "conversion/i420_rgb.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "conversion/rgb_tables.h"
#include "conversion/variant_choice.h"
#include "test_util.h"

namespace {

using convtest::GuardedBuffer;

struct Rgb {
  int b, g, r;
};

int Clamp255(int x) { return x < 0 ? 0 : (x > 255 ? 255 : x); }
int Sat16(int x) { return x < -32768 ? -32768 : (x > 32767 ? 32767 : x); }
// Rounds toward minus infinity, as an arithmetic right shift of a SIMD lane does, without shifting
// a negative int. Shr(-1, 6) is -((1 + 63) >> 6) = -1, where plain division would give 0.
int Shr(int x, int s) { return x >= 0 ? x >> s : -((-x + (1 << s) - 1) >> s); }  // floor division

// The rule of the term tables: single-precision coefficient, product in full
// precision, nearest integer with halves away from zero.
int Term(float coefficient, int x) { return static_cast<int>(std::lround(static_cast<double>(coefficient) * x)); }
int Yt(int y) { return Term(1.164f, y - 16); }
int Ub(int u) { return Term(2.018f, u - 128); }
int Ug(int u) { return Term(0.391f, u - 128); }
int Vr(int v) { return Term(1.596f, v - 128); }
int Vg(int v) { return Term(0.813f, v - 128); }

// Each term is already a rounded integer, so only the sum is clamped. For y 235 with neutral
// chroma, 1.164 * 219 = 254.9 becomes 255 and the chroma terms are 0, giving full white.
Rgb TableModel(int y, int u, int v) {
  return {Clamp255(Yt(y) + Ub(u)), Clamp255(Yt(y) - Ug(u) - Vg(v)), Clamp255(Yt(y) + Vr(v))};
}

struct SimdSums {
  int b, g, r;
};

// The 16-bit lane arithmetic: products fit a lane, additions saturate.
SimdSums SimdSumsModel(int y, int u, int v) {
  // The factors are the table coefficients times 64, cut to whole numbers (1.164 * 64 = 74.5
  // becomes 74), and SimdModel's shift by 6 takes the scale out again. Saturation matters for
  // blue: y 255 and u 255 give 17686 + 16383 = 34069, which is held at 32767 and ends as 255. A
  // wrapping addition would turn negative and end as 0.
  const int l = 74 * (y - 16), up = u - 128, vp = v - 128;
  const int gUV = Sat16(-25 * up + -52 * vp);
  return {Sat16(l + 129 * up), Sat16(l + gUV), Sat16(l + 102 * vp)};
}

Rgb SimdModel(int y, int u, int v) {
  const SimdSums s = SimdSumsModel(y, u, v);
  return {Clamp255(Shr(s.b, 6)), Clamp255(Shr(s.g, 6)), Clamp255(Shr(s.r, 6))};
}

uint16_t Word555(int r5, int g5, int b5) { return static_cast<uint16_t>((r5 << 10) | (g5 << 5) | b5); }
uint16_t TableModel555(int y, int u, int v) {
  const Rgb p = TableModel(y, u, v);
  return Word555(p.r >> 3, p.g >> 3, p.b >> 3);
}
uint16_t SimdModel555(int y, int u, int v) {
  const Rgb p = SimdModel(y, u, v);
  const SimdSums s = SimdSumsModel(y, u, v);
  // Shifting by 4 instead of 6 leaves a 10-bit green whose top five bits already sit at bits 9..5,
  // so the mask alone puts them in place. Grey 235 has the sum 16206: 16206 >> 4 = 1012, and 1012
  // & 0x3E0 = 0x3E0, green 31.
  const int g10 = std::min(std::max(Shr(s.g, 4), 0), 1023);
  return static_cast<uint16_t>(((p.r >> 3) << 10) | (g10 & 0x3E0) | (p.b >> 3));
}

enum class Form { kTable, kSimd };

// Expected bytes of one pixel in a given depth and form; opaque: ARGB32.
void ExpectedPixel(Form form, int depth, int y, int u, int v, uint8_t* out, bool opaque = false) {
  if (depth == 16) {
    const uint16_t w = form == Form::kTable ? TableModel555(y, u, v) : SimdModel555(y, u, v);
    out[0] = static_cast<uint8_t>(w);
    out[1] = static_cast<uint8_t>(w >> 8);
    return;
  }
  const Rgb p = form == Form::kTable ? TableModel(y, u, v) : SimdModel(y, u, v);
  out[0] = static_cast<uint8_t>(p.b);
  out[1] = static_cast<uint8_t>(p.g);
  out[2] = static_cast<uint8_t>(p.r);
  // The spare byte differs by form: the table forms write 0, the SIMD forms repeat green, and the
  // ARGB32 converters write 0xFF in both.
  if (depth == 32) out[3] = opaque ? 0xFF : form == Form::kTable ? 0 : static_cast<uint8_t>(p.g);
}

TEST(RgbTables, EveryEntryFollowsItsRule) {
  for (int x = 0; x < 256; ++x) {
    // Each entry packs two biased 16-bit halves. Luma plus U holds 16384 + blue in the upper half,
    // luma plus V holds 16384 + red there, and all three together hold 8192 + 4096 + 4096 + green
    // = 16384 + green in the lower half. The biases keep the halves positive, so no borrow crosses
    // from one into the other.
    EXPECT_EQ(LumaTermTable[x], (uint32_t(8192 + Yt(x)) << 16) | uint32_t(8192 + Yt(x))) << x;
    EXPECT_EQ(UTermTable[x], (uint32_t(8192 + Ub(x)) << 16) | uint32_t(4096 - Ug(x))) << x;
    EXPECT_EQ(VTermTable[x], (uint32_t(8192 + Vr(x)) << 16) | uint32_t(4096 - Vg(x))) << x;
  }
  // The three near ties, decided by the single-precision coefficient.
  EXPECT_EQ(Yt(141), 146);
  EXPECT_EQ(LumaTermTable[141] & 0xFFFF, 8192u + 146);
  // 1.596 * 125 is exactly 199.5 and would round away from zero to 200. The nearest float lies
  // slightly below 1.596, so the product stays under the tie and gives 199; computing with a
  // double coefficient would change these entries.
  EXPECT_EQ(int(VTermTable[3] >> 16) - 8192, -199);
  EXPECT_EQ(int(VTermTable[253] >> 16) - 8192, 199);
  // Stated ranges.
  EXPECT_EQ(Yt(0), -19);
  EXPECT_EQ(Yt(255), 278);
  EXPECT_EQ(Ub(0), -258);
  EXPECT_EQ(Ub(255), 256);
  EXPECT_EQ(Vr(0), -204);
  EXPECT_EQ(Vr(255), 203);
  for (int s = kClampTableMin; s <= kClampTableMax; ++s) {
    EXPECT_EQ(Clamp8Table[s - kClampTableMin], Clamp255(s)) << s;
    EXPECT_EQ(Clamp5Table[s - kClampTableMin], Clamp255(s) >> 3) << s;
  }
  // Blue has the widest sums, -19 - 258 = -277 up to 278 + 256 = 534, so a clamp table sized for
  // blue also covers every red and green sum.
  EXPECT_EQ(kClampTableMin, Yt(0) + Ub(0));
  EXPECT_EQ(kClampTableMax, Yt(255) + Ub(255));
}

TEST(RgbTables, SimdConstants) {
  const RgbSimdConstantBlock& c = RgbSimdConstants;
  const int16_t expect[][4] = {{16, 16, 16, 16},
                               {128, 128, 128, 128},
                               {0xFF, 0xFF, 0xFF, 0xFF},
                               {129, 129, 129, 129},
                               {102, 102, 102, 102},
                               {-25, -25, -25, -25},
                               {-52, -52, -52, -52},
                               {74, 74, 74, 74},
                               {0x7C1F, 0x7C1F, 0x7C1F, 0x7C1F},
                               {0x3E0, 0x3E0, 0x3E0, 0x3E0},
                               {0x7C00, 0x7C00, 0x7C00, 0x7C00}};
  const int16_t* entries[] = {c.lumaOffset,    c.chromaOffset, c.lowByteMask, c.uToBlue,           c.vToRed,
                              c.uToGreen,      c.vToGreen,     c.lumaGain,    c.rgb555RedBlueMask, c.rgb555GreenMask,
                              c.greenClampBias};
  for (size_t e = 0; e < 11; ++e) EXPECT_EQ(0, std::memcmp(entries[e], expect[e], 8)) << e;
  // The 24-bit patterns give each lane of B0 G0 R0 B1 G1 R1 B2 G2 R2 B3 G3 R3 its coefficients.
  const int uOf[3] = {129, -25, 0}, vOf[3] = {0, -52, 102};
  // The channel repeats every 3 lanes while a vector has 4, so the three vectors differ. Lane 4 is
  // G1: vector 1, element 0, with the coefficients -25 and -52.
  for (int lane = 0; lane < 12; ++lane) {
    EXPECT_EQ(c.uPatterns24[lane / 4][lane % 4], uOf[lane % 3]) << lane;
    EXPECT_EQ(c.vPatterns24[lane / 4][lane % 4], vOf[lane % 3]) << lane;
  }
}

struct Converter {
  const char* name;
  RowPairConverter fn;
  int depth;
  Form form;
  bool opaque;
};

const Converter kConverters[] = {
    {"RGB32", ConvertRowPairToRGB32, 32, Form::kTable, false},
    {"RGB24", ConvertRowPairToRGB24, 24, Form::kTable, false},
    {"RGB555", ConvertRowPairToRGB555, 16, Form::kTable, false},
    {"RGB32MMX", ConvertRowPairToRGB32MMX, 32, Form::kSimd, false},
    {"RGB24MMX", ConvertRowPairToRGB24MMX, 24, Form::kSimd, false},
    {"RGB555MMX", ConvertRowPairToRGB555MMX, 16, Form::kSimd, false},
    {"RGB32SSE", ConvertRowPairToRGB32SSE, 32, Form::kSimd, false},
    {"RGB24SSE", ConvertRowPairToRGB24SSE, 24, Form::kSimd, false},
    {"RGB555SSE", ConvertRowPairToRGB555SSE, 16, Form::kSimd, false},
    {"ARGB32", ConvertRowPairToARGB32, 32, Form::kTable, true},
    {"ARGB32MMX", ConvertRowPairToARGB32MMX, 32, Form::kSimd, true},
    {"ARGB32SSE", ConvertRowPairToARGB32SSE, 32, Form::kSimd, true},
};

// Holds the SIMD forms to one instruction width for the life of a scope.
class SimdWidthScope {
 public:
  explicit SimdWidthScope(SimdWidth w) { LimitSimdWidth(w); }
  // Goes back to kAvx2, not to the limit found on entry, so these scopes must not be nested. As a
  // destructor it also runs when a failed ASSERT leaves the test early.
  ~SimdWidthScope() { LimitSimdWidth(SimdWidth::kAvx2); }
};

TEST(RowPairConverters, EveryFormMatchesItsModel) {
  for (SimdWidth width : {SimdWidth::kSse2, SimdWidth::kAvx2}) {
    const SimdWidthScope scope(width);
    for (const Converter& c : kConverters) {
      // SIMD counts cover the 256-bit blocks of 16 samples and every remainder.
      const std::vector<int32_t> ns = c.form == Form::kTable
                                          ? std::vector<int32_t>{1, 2, 3, 5, 12, 16, 17, 20, 24, 36, 427, 683, 960}
                                          : std::vector<int32_t>{4, 8, 12, 16, 20, 24, 28, 32, 36, 428, 960};
      // n counts chroma samples, so a row has 2 * n pixels: 427, 683 and 960 stand for widths 854,
      // 1366 and 1920. The SIMD forms get only multiples of 4, that is, whole groups of 8 pixels.
      for (int32_t n : ns) {
        for (size_t misalign : {size_t{0}, size_t{1}, size_t{16}}) {
          SCOPED_TRACE(testing::Message() << c.name << " n " << n << " misalign " << misalign << " simd "
                                          << static_cast<int>(ActiveSimdWidth()));
          const int bpp = c.depth / 8;
          const std::vector<uint8_t> ya = convtest::RandomBytes(2 * n, n), yb = convtest::RandomBytes(2 * n, n + 1),
                                     u = convtest::RandomBytes(n, n + 2), v = convtest::RandomBytes(n, n + 3);
          GuardedBuffer da(2 * n * bpp, misalign), db(2 * n * bpp, misalign);
          c.fn(da.data(), db.data(), ya.data(), yb.data(), u.data(), v.data(), n);
          // For whole pictures the store fence belongs to the epilogue after the last row
          // (I420ToRGBEpilogue). Calling a row converter directly bypasses that step, so the test
          // issues the fence itself.
          _mm_sfence();
          for (int32_t x = 0; x < 2 * n; ++x) {
            uint8_t want[4];
            ExpectedPixel(c.form, c.depth, ya[x], u[x / 2], v[x / 2], want, c.opaque);
            ASSERT_EQ(0, std::memcmp(da.data() + x * bpp, want, bpp)) << "row A pixel " << x;
            ExpectedPixel(c.form, c.depth, yb[x], u[x / 2], v[x / 2], want, c.opaque);
            ASSERT_EQ(0, std::memcmp(db.data() + x * bpp, want, bpp)) << "row B pixel " << x;
          }
          EXPECT_TRUE(da.GuardsIntact() && db.GuardsIntact());
        }
      }
    }
  }
}

// Every (y, u, v) through the MMX and table forms: the stated differences and
// the SIMD forms' saturation over the whole input range.
TEST(RowPairConverters, ExhaustiveDifferencesBetweenForms) {
  // 65536 samples hold each (u, v) pair once, u in the low and v in the high byte of the index.
  // With one luma value per pass, 256 passes cover all 2^24 inputs.
  const int32_t n = 65536;
  std::vector<uint8_t> u(n), v(n), y(2 * n);
  for (int32_t i = 0; i < n; ++i) {
    u[i] = static_cast<uint8_t>(i & 255);
    v[i] = static_cast<uint8_t>(i >> 8);
  }
  std::vector<uint8_t> simdA(8 * n), simdB(8 * n), tableA(8 * n), tableB(8 * n);
  for (SimdWidth width : {SimdWidth::kSse2, SimdWidth::kAvx2}) {
    const SimdWidthScope scope(width);
    int minDiff[3] = {0, 0, 0}, maxDiff[3] = {0, 0, 0};
    for (int luma = 0; luma < 256; ++luma) {
      std::fill(y.begin(), y.end(), static_cast<uint8_t>(luma));
      ConvertRowPairToRGB32MMX(simdA.data(), simdB.data(), y.data(), y.data(), u.data(), v.data(), n);
      ConvertRowPairToRGB32(tableA.data(), tableB.data(), y.data(), y.data(), u.data(), v.data(), n);
      for (int32_t i = 0; i < n; ++i) {
        // One chroma sample covers two pixels of 4 bytes, hence the step of 8. Both pixels have
        // the same input, and the first stands for the pair.
        const uint8_t* s = &simdA[8 * i];
        const uint8_t* t = &tableA[8 * i];
        for (int ch = 0; ch < 3; ++ch) {
          const int d = int(s[ch]) - int(t[ch]);
          minDiff[ch] = std::min(minDiff[ch], d);
          maxDiff[ch] = std::max(maxDiff[ch], d);
        }
        ASSERT_EQ(s[3], s[1]);
        ASSERT_EQ(t[3], 0);
        const Rgb m = SimdModel(luma, u[i], v[i]);
        ASSERT_TRUE(s[0] == m.b && s[1] == m.g && s[2] == m.r) << luma << " " << int(u[i]) << " " << int(v[i]);
        const Rgb tm = TableModel(luma, u[i], v[i]);
        ASSERT_TRUE(t[0] == tm.b && t[1] == tm.g && t[2] == tm.r) << luma << " " << int(u[i]) << " " << int(v[i]);
      }
    }
    // The extremes start at 0, so a maximum of 0 means that the SIMD form never came out higher.
    // The gap comes from the shortened factors and the final floor: grey 235 gives 253 against
    // 255.
    EXPECT_EQ(minDiff[0], -3);  // blue 0 to 3 lower
    EXPECT_EQ(maxDiff[0], 0);
    EXPECT_EQ(minDiff[2], -3);  // red 0 to 3 lower
    EXPECT_EQ(maxDiff[2], 0);
    EXPECT_EQ(minDiff[1], -4);  // green 4 lower to 1 higher
    EXPECT_EQ(maxDiff[1], 1);
  }
}

TEST(RowPairConverters, StatedValues) {
  struct Case {
    uint8_t y, u, v;
    int tableB, tableG, tableR, simdB, simdG, simdR;  // -1: not stated
  } cases[] = {
      {16, 128, 128, 0, 0, 0, 0, 0, 0},
      {235, 128, 128, 255, 255, 255, 253, 253, 253},
      {255, 255, 128, 255, -1, -1, 255, -1, -1},
      {0, 0, 128, 0, -1, -1, 0, -1, -1},
  };
  for (const Case& c : cases) {
    const uint8_t ys[8] = {c.y, c.y, c.y, c.y, c.y, c.y, c.y, c.y};
    const uint8_t us[4] = {c.u, c.u, c.u, c.u}, vs[4] = {c.v, c.v, c.v, c.v};
    // The SIMD forms get n = 4 (8 pixels a row) and the table forms n = 2 (4 pixels), so the SIMD
    // buffers are twice as large. The second row starts halfway through each buffer.
    uint8_t t[32], s[64], t24[24], s24[48];
    ConvertRowPairToRGB32(t, t + 16, ys, ys, us, vs, 2);
    ConvertRowPairToRGB32MMX(s, s + 32, ys, ys, us, vs, 4);
    ConvertRowPairToRGB24(t24, t24 + 12, ys, ys, us, vs, 2);
    ConvertRowPairToRGB24MMX(s24, s24 + 24, ys, ys, us, vs, 4);
    const int want[6] = {c.tableB, c.tableG, c.tableR, c.simdB, c.simdG, c.simdR};
    for (int ch = 0; ch < 3; ++ch) {
      if (want[ch] >= 0) {
        EXPECT_EQ(t[ch], want[ch]) << int(c.y) << " ch " << ch;
      }
      if (want[ch] >= 0) {
        EXPECT_EQ(t24[ch], want[ch]) << int(c.y) << " ch " << ch;
      }
      if (want[ch + 3] >= 0) {
        EXPECT_EQ(s[ch], want[ch + 3]) << int(c.y) << " ch " << ch;
      }
      if (want[ch + 3] >= 0) {
        EXPECT_EQ(s24[ch], want[ch + 3]) << int(c.y) << " ch " << ch;
      }
    }
  }
  // RGB555: white is 0x7FFF, black 0; bit 15 never set.
  const uint8_t white[2] = {235, 235}, black[2] = {16, 16}, mid[1] = {128}, full[2] = {255, 255}, zero[1] = {0};
  uint8_t word[8];
  ConvertRowPairToRGB555(word, word + 4, white, white, mid, mid, 1);
  EXPECT_EQ(word[0], 0xFF);
  EXPECT_EQ(word[1], 0x7F);
  ConvertRowPairToRGB555(word, word + 4, black, black, mid, mid, 1);
  EXPECT_EQ(word[0] | word[1], 0);
  const uint8_t ff[1] = {255};
  // u and v at 255 push blue and red to their highest sums, 534 and 481; at 0, in the next call,
  // green reaches 432. Each must be clamped before packing, or it would spill into the
  // neighbouring field or bit 15.
  ConvertRowPairToRGB555(word, word + 4, full, full, ff, ff, 1);
  EXPECT_EQ(word[1] & 0x80, 0);
  ConvertRowPairToRGB555(word, word + 4, full, full, zero, zero, 1);
  EXPECT_EQ(word[1] & 0x80, 0);
}

// Whole pictures through the dispatcher, for several capability values:
// row order, chroma at half the luma stride, padding untouched.
TEST(ConvertI420ToRGB, PicturesMatchTheChosenForm) {
  // 12 and 852 (4 more than a multiple of 8) take the table forms: a SIMD form, 8 pixels a
  // step, would leave the last 4 pixels of every row unwritten.
  const int32_t widths[] = {2, 8, 10, 12, 16, 18, 852, 854, 1366, 1920};
  const int32_t heights[] = {2, 4, 6};
  // 0x01 selects MMX and 0x05 SSE. 0x00 and 0x08 both end in the table forms, because bit 0x08
  // plays no part in this conversion.
  for (uint8_t caps : {uint8_t{0x01}, uint8_t{0x00}, uint8_t{0x05}, uint8_t{0x08}}) {
    for (int32_t width : widths) {
      for (int32_t height : heights) {
        // 33: 32 bits with opaque alpha (ARGB32).
        for (int layout : {32, 33, 24, 16}) {
          const int depth = layout == 33 ? 32 : layout;
          const bool opaque = layout == 33;
          for (int32_t topDown : {1, 0}) {
            SCOPED_TRACE(testing::Message() << "caps " << int(caps) << " " << width << "x" << height << " depth "
                                            << depth << (opaque ? " opaque" : "") << " top_down " << topDown);
            // The luma stride is wider than the picture and the row padding is 12 bytes, so a
            // converter that confuses width with stride reads wrong samples or hits the guard
            // bytes. All widths are even, which keeps the halved stride exact.
            const int32_t yStride = width + 32, c = yStride / 2, bpp = depth / 8;
            const int32_t dstStride = width * bpp + 12;
            const std::vector<uint8_t> y = convtest::RandomBytes(static_cast<size_t>(yStride) * height, width + depth);
            const std::vector<uint8_t> u = convtest::RandomBytes(static_cast<size_t>(c) * height / 2, width + 1);
            const std::vector<uint8_t> v = convtest::RandomBytes(static_cast<size_t>(c) * height / 2, width + 2);
            GuardedBuffer dst(static_cast<size_t>(dstStride) * height);
            ASSERT_TRUE(ConvertI420ToRGBWithCapabilities(caps, width, height, dst.data(), dstStride, depth, y.data(),
                                                         u.data(), v.data(), yStride, topDown, opaque));
            const Form form =
                ChooseI420ToRGBVariant(caps, width, depth) == RgbVariant::kTable ? Form::kTable : Form::kSimd;
            if (depth != 16) {
              // 16 bits is left out because that depth takes the table form at every width and
              // capability value.
              EXPECT_EQ(form == Form::kSimd, (caps & 0x05) != 0 && width % 8 == 0);
            }
            for (int32_t r = 0; r < height; ++r) {
              const uint8_t* out = dst.data() + static_cast<size_t>(dstStride) * (topDown ? r : height - 1 - r);
              for (int32_t x = 0; x < width; ++x) {
                uint8_t want[4];
                ExpectedPixel(form, depth, y[r * yStride + x], u[(r / 2) * c + x / 2], v[(r / 2) * c + x / 2], want,
                              opaque);
                ASSERT_EQ(0, std::memcmp(out + x * bpp, want, bpp)) << "row " << r << " pixel " << x;
              }
              for (int32_t i = width * bpp; i < dstStride; ++i) ASSERT_EQ(out[i], convtest::kGuard);
            }
            EXPECT_TRUE(dst.GuardsIntact());
          }
        }
      }
    }
  }
}

TEST(ConvertI420ToRGB, BottomUpRowOrderAndNegativeStrides) {
  // Four rows of distinct grey levels: destination rows 3, 2, 1, 0 in bottom-up order.
  const uint8_t levels[4] = {16, 80, 160, 235};
  std::vector<uint8_t> y(16 * 4), uv(8 * 2, 128);
  for (int r = 0; r < 4; ++r) std::memset(&y[16 * r], levels[r], 16);
  uint8_t out[4][16 * 3];
  ASSERT_TRUE(ConvertI420ToRGB(16, 4, out[0], 16 * 3, 24, y.data(), uv.data(), uv.data(), 16, 0));
  // ConvertI420ToRGB takes no capability argument; at width 16 and 24 bits the SIMD model is the
  // expected one. Level 80 gives 74 * 64 >> 6 = 74.
  for (int r = 0; r < 4; ++r) EXPECT_EQ(out[3 - r][0], SimdModel(levels[r], 128, 128).b) << r;
  // A negative luma stride walks upwards; the chroma rows step by half of it.
  uint8_t flipped[4][16 * 3];
  // The sources point at their last rows, luma row 3 at offset 48 and chroma row 1 at offset 8,
  // and step back by 16 and 8. Reading upwards and writing top-down must equal reading downwards
  // and writing bottom-up.
  ASSERT_TRUE(ConvertI420ToRGB(16, 4, flipped[0], 16 * 3, 24, y.data() + 48, uv.data() + 8, uv.data() + 8, -16, 1));
  for (int r = 0; r < 4; ++r) EXPECT_EQ(0, std::memcmp(flipped[r], out[r], 48)) << r;
}

// Chroma rows step by y_stride / 2 truncated toward zero: 16 for 33 and -16
// (not -17) for -33.
TEST(ConvertI420ToRGB, OddLumaStrideHalvesTowardZero) {
  const int32_t width = 16, height = 4;
  const std::vector<uint8_t> luma = convtest::RandomBytes(33 * height, 5);
  const std::vector<uint8_t> chroma = convtest::RandomBytes(64, 6);
  for (int32_t yStride : {33, -33}) {
    for (int depth : {32, 24, 16}) {
      SCOPED_TRACE(testing::Message() << "y_stride " << yStride << " depth " << depth);
      const int32_t c = yStride / 2, bpp = depth / 8;
      const uint8_t* y0 = yStride < 0 ? luma.data() + 33 * (height - 1) : luma.data();
      // Only two chroma rows are used, at offset 24 and at 40 or 8, so both directions stay inside
      // the 64 bytes. V starts one byte after U, so swapped planes would show up.
      const uint8_t* u0 = chroma.data() + 24;  // room for a row either way
      const uint8_t* v0 = chroma.data() + 25;
      std::vector<uint8_t> out(static_cast<size_t>(width) * bpp * height);
      ASSERT_TRUE(ConvertI420ToRGB(width, height, out.data(), width * bpp, depth, y0, u0, v0, yStride, 1));
      const Form form = depth != 16 ? Form::kSimd : Form::kTable;
      for (int32_t r = 0; r < height; ++r)
        for (int32_t x = 0; x < width; ++x) {
          uint8_t want[4];
          ExpectedPixel(form, depth, y0[r * yStride + x], u0[(r / 2) * c + x / 2], v0[(r / 2) * c + x / 2], want);
          ASSERT_EQ(0, std::memcmp(&out[(static_cast<size_t>(r) * width + x) * bpp], want, bpp))
              << "row " << r << " pixel " << x;
        }
    }
  }
}

TEST(ConvertI420ToRGB, RefusedCallsWriteNothing) {
  const std::vector<uint8_t> src = convtest::RandomBytes(64 * 16, 3);
  GuardedBuffer dst(64 * 16 * 4);
  // Each triple spoils one of width, height and depth: zero, negative or odd sizes, or a depth
  // other than 32, 24 and 16. 15 is refused too, since RGB555 is asked for by its storage size of
  // 16 bits.
  const int32_t calls[][3] = {{0, 4, 32},  {-2, 4, 32}, {7, 4, 32},  {16, 0, 32}, {16, -2, 24},
                              {16, 5, 16}, {16, 4, 8},  {16, 4, 15}, {16, 4, 0}};
  for (const auto& c : calls) {
    for (uint8_t caps : {uint8_t{0x01}, uint8_t{0x0D}}) {
      EXPECT_FALSE(ConvertI420ToRGBWithCapabilities(caps, c[0], c[1], dst.data(), 256, c[2], src.data(), src.data(),
                                                    src.data(), 64, 1))
          << c[0] << "x" << c[1] << " bits " << c[2];
    }
  }
  EXPECT_TRUE(dst.AllGuard());
}

TEST(ConvertI420ToRGB, Widths8And10DifferByTheStatedAmounts) {
  std::vector<uint8_t> y(2 * 10, 235), u(5, 128), v(5, 128);
  uint8_t a[8 * 4 * 2], b[10 * 4 * 2];
  ASSERT_TRUE(ConvertI420ToRGB(8, 2, a, 32, 32, y.data(), u.data(), v.data(), 8, 1));
  ASSERT_TRUE(ConvertI420ToRGB(10, 2, b, 40, 32, y.data(), u.data(), v.data(), 10, 1));
  // Width 8 takes the SIMD form: 74 * 219 = 16206, and 16206 >> 6 = 253. Width 10 is not divisible
  // by 8 and takes the table form, which reaches 255. The same white therefore differs by 2 with
  // the picture width alone, and callers must not rely on the fourth byte.
  EXPECT_EQ(a[0], 253);
  EXPECT_EQ(a[3], 253);  // fourth byte: green
  EXPECT_EQ(b[0], 255);
  EXPECT_EQ(b[3], 0);
}

}  // namespace
