/*
 * Compares the YUY2 packers and the half-size planar copy, byte for byte, with models computed in
 * the tests. The picture tests draw seeded random planes from Source420, pick a row 0 pointer that
 * suits the sign of the stride, and convert into a GuardedBuffer. They then walk the output rows
 * with convtest::Row and check both the picture bytes and the guard bytes around them. Refused
 * sizes are tested separately, by requiring that the output stays untouched.
 */
#include "conversion/yuy2_pack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_util.h"

namespace {

using convtest::GuardedBuffer;

// Random Y, U and V planes for one picture. The strides keep their sign while the allocation uses
// their absolute value, so for a negative stride the caller must point row 0 at the last row in
// memory. Chroma gets as many rows as luma, more than 4:2:0 needs. The three seeds differ, so
// swapped U and V planes show up as a mismatch.
struct Source420 {
  Source420(int32_t height, int32_t strideY, uint32_t seed) : strideY(strideY), strideC(strideY / 2) {
    // A height of zero or below still gives one row; a negative one would otherwise turn into a
    // huge size_t in the products below.
    const int32_t rows = height > 0 ? height : 1;
    y = convtest::RandomBytes(static_cast<size_t>(std::abs(strideY)) * rows, seed);
    u = convtest::RandomBytes(static_cast<size_t>(std::abs(strideC)) * rows, seed + 1);
    v = convtest::RandomBytes(static_cast<size_t>(std::abs(strideC)) * rows, seed + 2);
  }
  int32_t strideY, strideC;
  std::vector<uint8_t> y, u, v;
};

// The literal bytes pin the order Y U Y V for the plain row, which then serves as the reference
// for the MMX row. A wrong order shared by both would therefore still fail.
TEST(PackYUY2Row, StatedBytesAndMmxEqualsPlain) {
  const uint8_t y[] = {10, 20, 30, 40}, u[] = {100, 110}, v[] = {200, 210};
  uint8_t out[8];
  PackYUY2Row(out, y, u, v, 4);
  const uint8_t expected[] = {10, 100, 20, 200, 30, 110, 40, 210};
  EXPECT_EQ(0, std::memcmp(out, expected, 8));
  // All these widths are multiples of 8, because the MMX row does not finish a remainder. 8, 24
  // and 40 are not multiples of 16.
  for (int32_t width : {8, 16, 24, 40, 1920}) {
    const std::vector<uint8_t> ly = convtest::RandomBytes(width, 1), lu = convtest::RandomBytes(width / 2, 2),
                               lv = convtest::RandomBytes(width / 2, 3);
    GuardedBuffer a(2 * width), b(2 * width);
    PackYUY2Row(a.data(), ly.data(), lu.data(), lv.data(), width);
    PackYUY2RowMMX(b.data(), ly.data(), lu.data(), lv.data(), width);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), 2 * width)) << width;
    EXPECT_TRUE(b.GuardsIntact());
  }
}

TEST(PackI420ToYUY2, MatchesModelForBothKernels) {
  struct Case {
    int32_t width, height, strideY, destinationStride;
  } cases[] = {{1920, 1080, 1952, 3840}, {1366, 4, 1408, 2732}, {8, 2, 8, 16}, {10, 2, 16, 24},
               {640, 6, 0, 1280},        {16, 4, -32, -40},     {2, 2, 2, 4},
               // Widths 4 more than a multiple of 8 take the plain rows: the MMX rows would
               // leave the last 4 pixels (8 bytes) of every row unwritten.
               {852, 4, 864, 1712}, {12, 2, 16, 32}};
  for (uint8_t caps : {uint8_t{0x00}, uint8_t{0x01}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << int(caps) << " " << c.width << "x" << c.height << " " << c.strideY);
      // Stride 0 is passed on unchanged and must behave like tightly packed rows, so the model
      // uses the width instead: 640 for the 640x6 case.
      const int32_t sy = c.strideY == 0 ? c.width : c.strideY;
      Source420 s(c.height, sy, c.width + c.height);
      const size_t ay = std::abs(sy), ac = ay / 2;
      // With a negative stride row 0 is the last one in memory. For 16x4 at stride -32, y0 is at
      // byte 32 * 3 = 96 and row 3 lands on byte 0; u0 is at 16 * (2 - 1) = 16.
      const uint8_t* y0 = sy < 0 ? s.y.data() + ay * (c.height - 1) : s.y.data();
      const uint8_t* u0 = sy < 0 ? s.u.data() + ac * (c.height / 2 - 1) : s.u.data();
      const uint8_t* v0 = sy < 0 ? s.v.data() + ac * (c.height / 2 - 1) : s.v.data();
      const int32_t ds = c.destinationStride;
      GuardedBuffer out(static_cast<size_t>(std::abs(ds)) * c.height);
      uint8_t* d0 = ds < 0 ? out.data() + static_cast<size_t>(-ds) * (c.height - 1) : out.data();
      ASSERT_TRUE(
          PackI420ToYUY2WithCapabilities(caps, y0, d0, c.width, c.height, ds, u0, v0, c.strideY, s.strideC, s.strideC));
      for (int32_t r = 0; r < c.height; ++r) {
        const uint8_t* d = convtest::Row(static_cast<const uint8_t*>(d0), ds, r);
        const uint8_t* ly = convtest::Row(y0, sy, r);
        // Two luma rows share one chroma row: rows 2 and 3 both read chroma row 1.
        const uint8_t* lu = convtest::Row(u0, s.strideC, r / 2);
        const uint8_t* lv = convtest::Row(v0, s.strideC, r / 2);
        for (int32_t j = 0; j < c.width / 2; ++j) {
          const uint8_t want[4] = {ly[2 * j], lu[j], ly[2 * j + 1], lv[j]};
          ASSERT_EQ(0, std::memcmp(d + 4 * j, want, 4)) << "row " << r << " pair " << j;
        }
        // Row padding lies inside the buffer, where GuardsIntact does not look. For width 16 and
        // stride -40, bytes 32 to 39 of each row must keep the guard value.
        for (int32_t i = 2 * c.width; i < std::abs(ds); ++i) ASSERT_EQ(d[i], convtest::kGuard);
      }
      EXPECT_TRUE(out.GuardsIntact());
    }
  }
}

TEST(PackI420ToYUY2, RefusedSizesWriteNothing) {
  const std::vector<uint8_t> src = convtest::RandomBytes(4096, 5);
  // The calls below share this one output, so the single AllGuard at the end covers them all.
  GuardedBuffer out(4096);
  const int32_t sizes[][2] = {{855, 4}, {16, 3}, {0, 4}, {16, -2}, {-8, 2}, {16, 0}};
  for (const auto& s : sizes) {
    EXPECT_FALSE(PackI420ToYUY2(src.data(), out.data(), s[0], s[1], 64, src.data(), src.data(), 32, 16, 16));
    EXPECT_FALSE(PackHalfSizeYUY2(s[0], s[1], out.data(), 64, src.data(), src.data(), src.data(), 32));
  }
  EXPECT_FALSE(
      CopyHalfSizeYV12(855, 4, out.data(), out.data(), out.data(), 64, src.data(), src.data(), src.data(), 64, 32, 32));
  EXPECT_FALSE(
      CopyHalfSizeYV12(-16, 4, out.data(), out.data(), out.data(), 64, src.data(), src.data(), src.data(), 64, 32, 32));
  // Zero rows is a valid empty copy here and returns true, unlike the zero sizes refused by the
  // packers above.
  EXPECT_TRUE(
      CopyHalfSizeYV12(16, 0, out.data(), out.data(), out.data(), 64, src.data(), src.data(), src.data(), 64, 32, 32));
  EXPECT_TRUE(out.AllGuard());
}

// Half-size YUY2: output row 2p from source row 4p, 2p + 1 from 4p + 2, both
// with chroma row 2p; pixel pair i is Y[4i] U[2i] Y[4i + 2] V[2i].
TEST(PackHalfSizeYUY2, MatchesModel) {
  struct Case {
    int32_t width, height, stride, destinationStride;
  } cases[] = {{1920, 1080, 1952, 1920}, {1366, 8, 1408, 1400}, {8, 4, 8, 8},     {24, 12, 32, 24},
               {1366, 6, 1366, 1366},    {40, 2, 40, 40},       {16, 10, -16, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    Source420 s(c.height, c.stride, c.width * 7 + c.height);
    const size_t ay = std::abs(c.stride), ac = ay / 2;
    const uint8_t* y0 = c.stride < 0 ? s.y.data() + ay * (c.height - 1) : s.y.data();
    const uint8_t* u0 = c.stride < 0 ? s.u.data() + ac * (c.height / 2 - 1) : s.u.data();
    const uint8_t* v0 = c.stride < 0 ? s.v.data() + ac * (c.height / 2 - 1) : s.v.data();
    // Both divisions round down. Width 1366 gives 341 pairs, or 1364 bytes, so the last two source
    // pixels have no output; height 6 gives 3 rows, which leaves the last chroma row serving a
    // single output row.
    const int32_t outRows = c.height / 2, pairs = c.width / 4;
    GuardedBuffer out(static_cast<size_t>(c.destinationStride) * outRows);
    ASSERT_TRUE(PackHalfSizeYUY2(c.width, c.height, out.data(), c.destinationStride, y0, u0, v0, c.stride));
    for (int32_t r = 0; r < outRows; ++r) {
      const uint8_t* d = out.data() + static_cast<size_t>(c.destinationStride) * r;
      const uint8_t* ly = convtest::Row(y0, c.stride, 2 * r);
      // Output row 5 reads luma row 10 and chroma row 2 * (5 / 2) = 4; odd chroma rows are never
      // used.
      const uint8_t* lu = convtest::Row(u0, s.strideC, 2 * (r / 2));
      const uint8_t* lv = convtest::Row(v0, s.strideC, 2 * (r / 2));
      for (int32_t i = 0; i < pairs; ++i) {
        const uint8_t want[4] = {ly[4 * i], lu[2 * i], ly[4 * i + 2], lv[2 * i]};
        ASSERT_EQ(0, std::memcmp(d + 4 * i, want, 4)) << "row " << r << " pair " << i;
      }
      for (int32_t i = 4 * pairs; i < c.destinationStride; ++i) ASSERT_EQ(d[i], convtest::kGuard);
    }
    EXPECT_TRUE(out.GuardsIntact());
  }
}

// Half-size YV12: every second byte of every used source row; rows / 2 chroma rows (rounded
// down) at half the destination stride, so that an odd row count never writes a chroma row that
// the plane after it owns.
TEST(CopyHalfSizeYV12, MatchesModel) {
  struct Case {
    int32_t width, rows, stride, destinationStride;
  } cases[] = {{1920, 540, 1952, 960}, {1366, 6, 1408, 684}, {24, 4, 24, 12}, {24, 5, 32, 16},
               {30, 3, 30, 15},        {2, 2, 2, 1},         {0, 4, 16, 8},   {64, 4, -64, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " " << c.rows);
    // The rows of a case count output rows, so the source is twice as high. The copy itself does
    // not skip rows: the call below passes doubled strides, which makes it step over every second
    // source row.
    const int32_t sourceRows = 2 * c.rows;
    Source420 s(sourceRows, c.stride, c.width + c.rows);
    const size_t ay = std::abs(c.stride), ac = ay / 2;
    const int32_t sc = c.stride / 2;
    const uint8_t* y0 = c.stride < 0 ? s.y.data() + ay * (sourceRows - 1) : s.y.data();
    const uint8_t* u0 = c.stride < 0 ? s.u.data() + ac * (c.rows - 1) : s.u.data();
    const uint8_t* v0 = c.stride < 0 ? s.v.data() + ac * (c.rows - 1) : s.v.data();
    const int32_t ds = c.destinationStride, dcs = ds / 2, chromaRows = c.rows / 2;
    // The chroma buffers have room for c.rows rows although only half are expected, so a surplus
    // chroma row lands where check can see it. The extra byte keeps the size above zero when dcs
    // is 0, as with destination stride 1.
    GuardedBuffer dy(static_cast<size_t>(ds) * c.rows), du(static_cast<size_t>(dcs) * c.rows + 1),
        dv(static_cast<size_t>(dcs) * c.rows + 1);
    ASSERT_TRUE(CopyHalfSizeYV12(c.width, c.rows, dy.data(), du.data(), dv.data(), ds, y0, u0, v0, 2 * c.stride, 2 * sc,
                                 2 * sc));
    // Here n is the source width in samples, of which n / 2 are kept, and rows is the number of
    // rows expected to be written; the rest of bufferRows must still be guard bytes.
    auto check = [&](const GuardedBuffer& b, int32_t stride, const uint8_t* src0, int32_t step, int32_t n, int32_t rows,
                     int32_t bufferRows) {
      for (int32_t r = 0; r < bufferRows; ++r) {
        for (int32_t i = 0; i < stride; ++i) {
          const uint8_t want = (r < rows && i < n / 2) ? convtest::Row(src0, step, r)[2 * i] : convtest::kGuard;
          if (b.data()[static_cast<size_t>(stride) * r + i] != want) {
            ADD_FAILURE() << "row " << r << " byte " << i;
            // Leaves only the lambda, so one bad plane reports its first wrong byte and the other
            // planes are still checked.
            return;
          }
        }
      }
      EXPECT_TRUE(b.GuardsIntact());
    };
    check(dy, ds, y0, 2 * c.stride, c.width, c.rows, c.rows);
    // For 24x5 this expects 12 / 2 = 6 bytes in chroma rows 0 and 1, and guard bytes in rows 2 to
    // 4.
    check(du, dcs, u0, 2 * sc, c.width / 2, chromaRows, c.rows);
    check(dv, dcs, v0, 2 * sc, c.width / 2, chromaRows, c.rows);
  }
}

}  // namespace
