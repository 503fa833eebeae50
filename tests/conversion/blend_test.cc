/*
 * Checks the vertical [1 2 1]/4 blend at three levels: row kernels, whole planes and I420
 * pictures. The MMX row kernels are compared with the plain ones and with the formula, then driven
 * through all byte combinations. Plane and picture results are held against fixed values or
 * against ModelBlend, a scalar version kept in the test. Where a destination is a GuardedBuffer,
 * bytes that should stay untouched must still hold the guard value, which exposes writes into row
 * padding or after a refused call.
 */
#include "conversion/blend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_util.h"

namespace {

using convtest::GuardedBuffer;

// Scalar model of one blended plane, written from the [1 2 1]/4 rule.
std::vector<uint8_t> ModelBlend(const uint8_t* s0, int32_t stride, int32_t width, int32_t rows) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * rows);
  auto at = [&](int32_t r, int32_t i) { return int(convtest::Row(s0, stride, r)[i]); };
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t i = 0; i < width; ++i) {
      int v;
      // The first and last rows have one neighbour and take a rounded average of two rows; a
      // single row is copied. For the column 16, 235, 16 the first row gives (16 + 235 + 1) >> 1 =
      // 126 and the middle one (16 + 470 + 16 + 2) >> 2 = 126.
      if (rows == 1)
        v = at(0, i);
      else if (r == 0)
        v = (at(0, i) + at(1, i) + 1) >> 1;
      else if (r == rows - 1)
        v = (at(rows - 2, i) + at(rows - 1, i) + 1) >> 1;
      else
        v = (at(r - 1, i) + 2 * at(r, i) + at(r + 1, i) + 2) >> 2;
      out[static_cast<size_t>(r) * width + i] = static_cast<uint8_t>(v);
    }
  }
  return out;
}

// A plane held in a guarded buffer; negative strides start at the last row.
struct Plane {
  Plane(int32_t rows, int32_t stride, size_t misalign = 0)
      : stride(stride), buffer(static_cast<size_t>(std::abs(stride)) * (rows > 0 ? rows : 1), misalign) {
    // With a negative stride, row 0 is the last one in memory and later rows walk back to the
    // start of the buffer. For 9 rows and stride -1408 the origin lies 1408 * 8 = 11264 bytes in.
    origin = stride < 0 ? buffer.data() + static_cast<size_t>(-stride) * (rows - 1) : buffer.data();
  }
  int32_t stride;
  GuardedBuffer buffer;
  uint8_t* origin;
};

// Destination rows hold the model's width bytes and keep their padding.
void ExpectPlane(const Plane& d, const std::vector<uint8_t>& model, int32_t width, int32_t rows) {
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* row = convtest::Row(static_cast<const uint8_t*>(d.origin), d.stride, r);
    // Covers the whole stride, not just the width: columns from width on are padding and must
    // still hold the guard byte.
    for (int32_t i = 0; i < std::abs(d.stride); ++i) {
      const uint8_t want = i < width ? model[static_cast<size_t>(r) * width + i] : convtest::kGuard;
      if (row[i] != want) {
        ADD_FAILURE() << "row " << r << " column " << i << ": " << int(row[i]) << " != " << int(want);
        // Stops at the first mismatch, so one wrong plane does not flood the log.
        return;
      }
    }
  }
  EXPECT_TRUE(d.buffer.GuardsIntact());
}

TEST(BlendRowKernels, MmxFormsEqualPlainForms) {
  // The widths lie below, at and above multiples of the 8 bytes an MMX register holds, so both the
  // block loop and the leftover bytes are exercised.
  for (int32_t width : {1, 2, 7, 8, 9, 12, 15, 16, 17, 24, 427, 854, 1366, 1920}) {
    SCOPED_TRACE(width);
    // Wider than the row, so a kernel that mixed up width and stride would read the wrong bytes.
    const int32_t stride = width + 5;
    const std::vector<uint8_t> src = convtest::RandomBytes(static_cast<size_t>(stride) * 3, width);
    GuardedBuffer a(width), b(width), c(width), d(width);
    BlendEdgeRow(a.data(), src.data(), width, stride);
    BlendEdgeRowMMX(b.data(), src.data(), width, stride);
    BlendInnerRow(c.data(), src.data(), width, stride);
    BlendInnerRowMMX(d.data(), src.data(), width, stride);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), width));
    EXPECT_EQ(0, std::memcmp(c.data(), d.data(), width));
    // Comparing the two forms alone would miss a mistake they share, so the plain results are also
    // checked against the formula.
    for (int32_t i = 0; i < width; ++i) {
      ASSERT_EQ(a.data()[i], (src[i] + src[stride + i] + 1) >> 1);
      ASSERT_EQ(c.data()[i], (src[i] + 2 * src[stride + i] + src[2 * stride + i] + 2) >> 2);
    }
    EXPECT_TRUE(b.GuardsIntact() && d.GuardsIntact());
  }
}

// Every (above, middle, below) byte triple through the MMX inner kernel, and
// every pair through the edge kernel.
TEST(BlendRowKernels, MmxFormsExhaustive) {
  // 256 * 256 columns, one for each pair of bytes above and below: column 0x1234 has 0x34 above
  // and 0x12 below.
  const int32_t width = 65536;
  std::vector<uint8_t> rows(3 * width), edge(width), inner(width);
  for (int32_t i = 0; i < width; ++i) {
    rows[i] = static_cast<uint8_t>(i & 255);
    rows[2 * width + i] = static_cast<uint8_t>(i >> 8);
  }
  // A stride of two rows makes the edge kernel combine rows 0 and 2, which hold the pairs, and
  // skip the middle row.
  BlendEdgeRowMMX(edge.data(), rows.data(), width, 2 * width);
  for (int32_t i = 0; i < width; ++i) ASSERT_EQ(edge[i], ((i & 255) + (i >> 8) + 1) >> 1) << i;
  for (int middle = 0; middle < 256; ++middle) {
    // Refilling the middle row with each of 256 values completes the set of 256 * 65536 = 16777216
    // triples.
    std::memset(&rows[width], middle, width);
    BlendInnerRowMMX(inner.data(), rows.data(), width, width);
    for (int32_t i = 0; i < width; ++i)
      ASSERT_EQ(inner[i], ((i & 255) + 2 * middle + (i >> 8) + 2) >> 2) << i << " " << middle;
  }
}

TEST(BlendPlane, StatedValues) {
  struct Case {
    std::vector<int> column;  // one value per row
    std::vector<int> expected;
  } cases[] = {
      {{0, 255, 0}, {128, 128, 128}},
      {{16, 235, 16, 235, 16, 235}, {126, 126, 126, 126, 126, 126}},
      {{77, 77, 77, 77}, {77, 77, 77, 77}},
      {{10, 21}, {16, 16}},
      {{200}, {200}},  // a single row is copied
  };
  // The results must be the same whichever capability byte is passed.
  for (uint8_t caps : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x08}}) {
    for (const Case& c : cases) {
      // 19 columns make two groups of 8 and a rest of 3.
      const int32_t width = 19, rows = static_cast<int32_t>(c.column.size());
      std::vector<uint8_t> src(static_cast<size_t>(width) * rows);
      for (int32_t r = 0; r < rows; ++r) std::memset(&src[r * width], c.column[r], width);
      std::vector<uint8_t> dst(src.size(), 0);
      BlendPlaneWithCapabilities(caps, width, dst.data(), src.data(), rows, width, width);
      for (int32_t r = 0; r < rows; ++r)
        for (int32_t i = 0; i < width; ++i) ASSERT_EQ(dst[r * width + i], c.expected[r]) << r << " " << i;
    }
  }
}

TEST(BlendPlane, NothingWrittenBelowOneRowOrColumn) {
  const std::vector<uint8_t> src = convtest::RandomBytes(64, 9);
  // Untouched so far, so it holds guard bytes throughout; the calls below, with a width or row
  // count of 0 or less, must leave it that way.
  GuardedBuffer dst(64);
  BlendPlane(0, dst.data(), src.data(), 4, 16, 16);
  BlendPlane(-8, dst.data(), src.data(), 4, 16, 16);
  BlendPlane(16, dst.data(), src.data(), 0, 16, 16);
  BlendPlane(16, dst.data(), src.data(), -3, 16, 16);
  EXPECT_TRUE(dst.AllGuard());
}

struct PictureCase {
  int32_t width, height;
  int32_t sourceStride, destinationStride;  // luma; negative walks upwards
  size_t misalign;
};

TEST(BlendCopyI420, MatchesModelOnEveryPlane) {
  const PictureCase cases[] = {
      {854, 6, 896, 854, 0}, {12, 4, 32, 16, 3}, {1920, 1080, 1952, 1920, 0}, {1366, 9, -1408, -1366, 0},
      {2, 4, 2, 2, 0},       {16, 5, 16, 48, 1}, {640, 3, 640, 640, 0},       {854, 2, -854, 900, 5},
  };
  for (const PictureCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.sourceStride << " "
                                    << c.destinationStride);
    // Chroma planes have half the size, rounded down: a height of 5 gives 2 chroma rows, both edge
    // rows, and a height of 3 gives a single copied row.
    const int32_t cw = c.width >> 1, ch = c.height >> 1;
    const int32_t ss = c.sourceStride, sc = ss / 2, ds = c.destinationStride, dc = ds >> 1;
    Plane sy(c.height, ss), su(ch, sc), sv(ch, sc);
    // The three source planes get different contents, so swapped U and V planes would be noticed.
    // The destinations are not filled, because ExpectPlane looks for guard bytes in their padding.
    convtest::FillRandom(sy.buffer.data(), sy.buffer.size(), c.width * 3 + c.height);
    convtest::FillRandom(su.buffer.data(), su.buffer.size(), 77);
    convtest::FillRandom(sv.buffer.data(), sv.buffer.size(), 78);
    Plane dy(c.height, ds, c.misalign), du(ch, dc, c.misalign), dv(ch, dc);
    // Only one destination stride is passed, the luma one. The chroma destinations are expected at
    // half of it, which is how dc was computed above.
    ASSERT_TRUE(BlendCopyI420(sy.origin, dy.origin, c.width, c.height, du.origin, dv.origin, ds, su.origin, sv.origin,
                              ss, sc, sc));
    ExpectPlane(dy, ModelBlend(sy.origin, ss, c.width, c.height), c.width, c.height);
    ExpectPlane(du, ModelBlend(su.origin, sc, cw, ch), cw, ch);
    ExpectPlane(dv, ModelBlend(sv.origin, sc, cw, ch), cw, ch);
  }
}

TEST(BlendCopyI420, RefusesOddOrEmptySizesWritingNothing) {
  const std::vector<uint8_t> src = convtest::RandomBytes(1024 * 8, 4);
  GuardedBuffer y(1024 * 8), u(1024 * 4), v(1024 * 4);
  // An odd width, or a width or height of 0 or less, must be refused. Odd heights are not listed,
  // since the test above expects them to work.
  const int32_t sizes[][2] = {{855, 4}, {7, 8}, {0, 4}, {-2, 4}, {16, 0}, {16, -4}};
  for (const auto& s : sizes) {
    EXPECT_FALSE(
        BlendCopyI420(src.data(), y.data(), s[0], s[1], u.data(), v.data(), 856, src.data(), src.data(), 856, 428, 428))
        << s[0] << "x" << s[1];
  }
  EXPECT_TRUE(y.AllGuard() && u.AllGuard() && v.AllGuard());
}

}  // namespace
