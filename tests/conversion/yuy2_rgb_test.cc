/*
 * Checks the conversion of YUY2 to 24-bit and 32-bit RGB against a scalar fixed-point model, a
 * table of stated colours and the exact bytes of the coefficient blocks. ModelRow computes one
 * source row as B, G, R values, and the main test compares them with the output, whose rows run
 * bottom-up and without padding. The converters return nothing, so for a broken layout the only
 * evidence of refusal is a destination that still holds its guard bytes.
 */
#include "conversion/yuy2_rgb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_util.h"

namespace {

using convtest::GuardedBuffer;

// Chroma factors of one colour matrix: kvr takes V into red, kug and kvg take U and V into green,
// kub takes U into blue.
struct Set {
  int kvr, kug, kvg, kub;
};
// The factors are at half the scale of the luma factor because the model multiplies them by
// doubled chroma. For example, 13075 * 2 / 16384 is about 1.596.
const Set kBt601 = {13075, -3209, -6660, 16525};
const Set kBt709 = {14688, -1744, -4363, 17307};

int Sat(int64_t x) {
  // The arithmetic shift rounds down, so any negative sum stays negative and is clamped to 0.
  const int64_t s = x >> 14;  // arithmetic
  return s < 0 ? 0 : (s > 255 ? 255 : static_cast<int>(s));
}

// Scalar model of one source row: B, G, R per pixel.
std::vector<int> ModelRow(const uint8_t* row, int width, const Set& k) {
  std::vector<int> out;
  const int pairs = width / 2;
  for (int p = 0; p < pairs; ++p) {
    const int u = row[4 * p + 1] - 128, v = row[4 * p + 3] - 128;
    // The last pair has no right neighbour and reuses its own chroma, which also keeps the read
    // inside the row.
    const int nu = p + 1 < pairs ? row[4 * p + 5] - 128 : u;
    const int nv = p + 1 < pairs ? row[4 * p + 7] - 128 : v;
    // The even pixel takes its own chroma twice, the odd one the sum with the next pair: u = 10
    // and nu = 20 give 20 and 30. Keeping sums avoids rounding an average.
    const int cu[2] = {2 * u, u + nu}, cv[2] = {2 * v, v + nv};
    for (int i = 0; i < 2; ++i) {
      // 8192 is half of 1 << 14 and rounds the later shift to nearest. Y = 128 gives 19077 * 112 +
      // 8192 = 2144816, which shifts down to 130.
      const int64_t t = 19077LL * (row[4 * p + 2 * i] - 16) + 8192;
      out.push_back(Sat(t + int64_t(k.kub) * cu[i]));
      out.push_back(Sat(t + int64_t(k.kug) * cu[i] + int64_t(k.kvg) * cv[i]));
      out.push_back(Sat(t + int64_t(k.kvr) * cv[i]));
    }
  }
  return out;
}

using ConvertFn = void (*)(const uint8_t*, uint8_t*, const uint8_t*, uint32_t, uint32_t, uint32_t);

TEST(ConvertYUY2ToRGB, MatchesModelBottomUpAndPacked) {
  struct Case {
    int width, height, stride;
  } cases[] = {{8, 1, 16}, {8, 3, 20}, {12, 2, 24}, {16, 5, 40}, {1920, 4, 3840}, {1364, 3, 2736}};
  for (int bytes : {3, 4}) {
    const ConvertFn fn = bytes == 3 ? ConvertYUY2ToRGB24 : ConvertYUY2ToRGB32;
    // Bit 0 selects BT.709. Bit 1 must make no difference, so flags 2 and 3 expect the results of
    // 0 and 1.
    for (uint32_t flags : {0u, 1u, 2u, 3u}) {
      const Set& k = (flags & 1) ? kBt709 : kBt601;
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << bytes << " flags " << flags << " " << c.width << "x" << c.height);
        const std::vector<uint8_t> src =
            convtest::RandomBytes(static_cast<size_t>(c.stride) * c.height, c.width + flags);
        GuardedBuffer dst(static_cast<size_t>(bytes) * c.width * c.height);
        // No height is passed; the number of rows follows from the end pointer and the stride.
        // Strides such as 20 for 16-byte rows check that padding is skipped.
        fn(src.data(), dst.data(), src.data() + c.stride * c.height, c.stride, 2 * c.width, flags);
        for (int r = 0; r < c.height; ++r) {
          // Destination row r is source row height - 1 - r.
          const std::vector<int> model = ModelRow(&src[c.stride * (c.height - 1 - r)], c.width, k);
          const uint8_t* out = dst.data() + static_cast<size_t>(bytes) * c.width * r;
          for (int x = 0; x < c.width; ++x) {
            for (int ch = 0; ch < 3; ++ch)
              ASSERT_EQ(out[bytes * x + ch], model[3 * x + ch]) << "row " << r << " pixel " << x << " ch " << ch;
            if (bytes == 4) {
              ASSERT_EQ(out[4 * x + 3], 255);
            }
          }
        }
        EXPECT_TRUE(dst.GuardsIntact());
      }
    }
  }
}

// Y 81, U 90, V 240 with BT.601 gives red (1248197 + 13075 * 224) >> 14 = 254, while the blue sum
// is negative and becomes 0.
TEST(ConvertYUY2ToRGB, StatedColours) {
  struct Case {
    uint8_t y, u, v;
    uint32_t flags;
    uint8_t b, g, r;
  } cases[] = {
      {16, 128, 128, 0, 0, 0, 0},        {16, 128, 128, 1, 0, 0, 0},        {235, 128, 128, 0, 255, 255, 255},
      {235, 128, 128, 1, 255, 255, 255}, {128, 128, 128, 0, 130, 130, 130}, {128, 128, 128, 1, 130, 130, 130},
      {81, 90, 240, 0, 0, 0, 254},       {81, 90, 240, 1, 0, 24, 255},      {81, 90, 240, 2, 0, 0, 254},
  };
  for (const Case& c : cases) {
    uint8_t row[16];
    // Four equal pairs make the interpolated chroma equal to the pair's own, so all 8 pixels must
    // have the same colour.
    for (int p = 0; p < 4; ++p) {
      row[4 * p] = c.y;
      row[4 * p + 1] = c.u;
      row[4 * p + 2] = c.y;
      row[4 * p + 3] = c.v;
    }
    uint8_t out24[24], out32[32];
    ConvertYUY2ToRGB24(row, out24, row + 16, 16, 16, c.flags);
    ConvertYUY2ToRGB32(row, out32, row + 16, 16, 16, c.flags);
    for (int x = 0; x < 8; ++x) {
      const uint8_t want[3] = {c.b, c.g, c.r};
      ASSERT_EQ(0, std::memcmp(out24 + 3 * x, want, 3)) << int(c.y) << " flags " << c.flags << " pixel " << x;
      ASSERT_EQ(0, std::memcmp(out32 + 4 * x, want, 3)) << int(c.y) << " flags " << c.flags << " pixel " << x;
      ASSERT_EQ(out32[4 * x + 3], 255);
    }
  }
}

// The two constant blocks, entry by entry, as 8-byte entries in memory order.
TEST(ConvertYUY2ToRGB, CoefficientBlocks) {
  static_assert(sizeof(Yuy2RgbCoefficientBlock) == 9 * 8, "nine 8-byte entries per block");
  const Set* sets[2] = {&kBt601, &kBt709};
  for (int b = 0; b < 2; ++b) {
    const Set& k = *sets[b];
    // Within each pair of words the U factor comes first and the V factor second, so kub sits in
    // the even words and kvr in the odd ones.
    const int16_t words[9][4] = {{16, 16, 0, 0},
                                 {128, 128, 128, 128},
                                 {0xFF, 0xFF, 0xFF, 0xFF},
                                 {8192, 0, 8192, 0},  // two 32-bit lanes of 8192, low word first
                                 {0, -256, 0, -256},  // two 32-bit lanes of 0xFF000000
                                 {19077, 0, 19077, 0},
                                 {0, int16_t(k.kvr), 0, int16_t(k.kvr)},
                                 {int16_t(k.kug), int16_t(k.kvg), int16_t(k.kug), int16_t(k.kvg)},
                                 {int16_t(k.kub), 0, int16_t(k.kub), 0}};
    EXPECT_EQ(0, std::memcmp(&Yuy2RgbCoefficients[b], words, sizeof words)) << (b ? "BT.709" : "BT.601");
  }
}

TEST(ConvertYUY2ToRGB, BrokenLayoutWritesNothing) {
  const std::vector<uint8_t> src = convtest::RandomBytes(64 * 4, 1);
  GuardedBuffer dst(64 * 4 * 4);
  const uint8_t* s = src.data();
  // In order: rows of 8 bytes, below the smallest accepted 16; 12 and 20 bytes, not multiples of
  // 8; zero stride; no rows; an end that is not a whole number of strides away; a null end; and
  // twice a row longer than its stride.
  struct Case {
    const uint8_t* end;
    uint32_t stride, rowBytes;
  } cases[] = {{s + 64, 64, 8},  {s + 64, 64, 12},  {s + 64, 64, 20},   {s + 64, 0, 16},  {s, 64, 16},
               {s + 100, 64, 16}, {nullptr, 64, 16}, {s + 128, 16, 32}, {s + 256, 64, 72}};  // rows past the stride
  for (const Case& c : cases) {
    ConvertYUY2ToRGB24(s, dst.data(), c.end, c.stride, c.rowBytes, 0);
    ConvertYUY2ToRGB32(s, dst.data(), c.end, c.stride, c.rowBytes, 0);
  }
  EXPECT_TRUE(dst.AllGuard());
}

}  // namespace
