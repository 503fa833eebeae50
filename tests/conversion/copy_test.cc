/*
 * Checks the block copies and the I420 to YV12 plane copy against random source data, with
 * destinations held in GuardedBuffer so that a byte written outside the expected range shows up as
 * well as a wrong one. The copy tests first call each form directly at alignments it accepts, then
 * go through the dispatch with chosen capability bytes and mixed offsets. The plane test compares
 * the result byte by byte with a scalar model, padding included.
 */
#include "conversion/copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_util.h"

namespace {

using convtest::GuardedBuffer;

using CopyFn = void (*)(void*, const void*, uint32_t);

// Every block copy on counts around its block size and tails, at the
// alignments its choice allows; bytes outside the destination stay untouched.
TEST(FastMemCopy, EveryFormCopiesExactlyCount) {
  struct Form {
    const char* name;
    CopyFn fn;
    // The alignment a form needs for both pointers; 1 marks the dispatch, which takes any address.
    size_t alignment;
  } forms[] = {{"SSE2", FastMemCopySSE2, 16},
               {"SSE", FastMemCopySSE, 16},
               {"MMX", FastMemCopyMMX, 8},
               {"dispatch", FastMemCopy, 1}};
  const uint32_t counts[] = {0, 1, 7, 63, 64, 65, 127, 128, 129, 200, 255, 256, 1366, 1920, 4099};
  for (const Form& f : forms) {
    for (size_t misalign : {size_t{0}, f.alignment == 8 ? size_t{8} : size_t{16}, size_t{1}, size_t{3}}) {
      // Offsets 1 and 3 therefore reach only the dispatch, and of the direct forms MMX alone runs
      // at an offset of 8.
      if (f.alignment > 1 && misalign % f.alignment != 0) continue;
      for (uint32_t count : counts) {
        SCOPED_TRACE(testing::Message() << f.name << " count " << count << " misalign " << misalign);
        // The source holds 64 random bytes beyond count, so a form that copied too much would
        // write those, not guard bytes, into the guards of dst.
        const std::vector<uint8_t> source = convtest::RandomBytes(count + 64, count);
        GuardedBuffer src(count + 64, misalign);
        std::memcpy(src.data(), source.data(), count + 64);
        GuardedBuffer dst(count, misalign);
        f.fn(dst.data(), src.data(), count);
        EXPECT_EQ(0, std::memcmp(dst.data(), source.data(), count));
        EXPECT_TRUE(dst.GuardsIntact());
      }
    }
  }
}

TEST(FastMemCopy, UnalignedAndOddAddressesWithAnyCapabilities) {
  // Bits 0x01, 0x04 and 0x08 stand for MMX, SSE and SSE2, so the list runs from none of them to
  // all three.
  for (uint8_t caps : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x04}, uint8_t{0x08}, uint8_t{0x0D}}) {
    for (size_t srcOffset : {0, 1, 8, 16}) {
      for (size_t dstOffset : {0, 3, 8, 16}) {
        for (uint32_t count : {63u, 127u, 128u, 200u, 1366u}) {
          SCOPED_TRACE(testing::Message() << int(caps) << " " << srcOffset << " " << dstOffset << " " << count);
          const std::vector<uint8_t> source = convtest::RandomBytes(count, count + 7);
          GuardedBuffer src(count, srcOffset);
          std::memcpy(src.data(), source.data(), count);
          GuardedBuffer dst(count, dstOffset);
          FastMemCopyWithCapabilities(caps, dst.data(), src.data(), count);
          EXPECT_EQ(0, std::memcmp(dst.data(), source.data(), count));
          EXPECT_TRUE(dst.GuardsIntact());
        }
      }
    }
  }
  GuardedBuffer empty(16);
  FastMemCopy(empty.data(), nullptr, 0);  // nothing read, nothing written
  EXPECT_TRUE(empty.AllGuard());
}

struct Yv12Case {
  int32_t height;
  int32_t sourceStrideY;
  int32_t destinationStride;  // negative: the destination walks upwards
  int32_t lumaRows;           // rows expected
  int32_t chromaRows;
};

// Scalar model: rows of min(|source stride|, |destination stride|) bytes,
// (height + 1) / 2 chroma rows at half the destination stride.
TEST(CopyI420ToYV12, RowsLengthsAndPadding) {
  const Yv12Case cases[] = {
      {1080, 1952, 1920, 1080, 540}, {5, 64, 64, 5, 3},     {0, 64, 64, 0, 0},      {-4, 64, 64, 0, 0},
      {6, 1952, -1920, 6, 3},        {4, 1952, 2048, 4, 2}, {7, -1952, 1366, 7, 4}, {2, 48, 80, 2, 1},
  };
  for (const Yv12Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.height << " " << c.sourceStrideY << " " << c.destinationStride);
    // A height of 0 or -4 still gets one row of buffer, so the check can see that it stays
    // untouched.
    const int32_t rows = c.height > 0 ? c.height : 1;
    const int32_t sy = c.sourceStrideY, sc = sy / 2;
    const size_t ay = std::abs(sy), ac = std::abs(sc);
    const std::vector<uint8_t> y = convtest::RandomBytes(ay * rows, 1), u = convtest::RandomBytes(ac * rows, 2),
                               v = convtest::RandomBytes(ac * rows, 3);
    // With a negative stride row 0 is the last row in memory: seven rows at -1952 start at offset
    // 1952 * 6 and end at offset 0.
    const uint8_t* y0 = sy < 0 ? y.data() + ay * (rows - 1) : y.data();
    const uint8_t* u0 = sc < 0 ? u.data() + ac * (rows - 1) : u.data();
    const uint8_t* v0 = sc < 0 ? v.data() + ac * (rows - 1) : v.data();

    const int32_t ds = c.destinationStride, dc = ds >> 1;
    const size_t ad = std::abs(ds), adc = std::abs(dc);
    GuardedBuffer dy(ad * rows), du(adc * rows), dv(adc * rows);
    uint8_t* dy0 = ds < 0 ? dy.data() + ad * (rows - 1) : dy.data();
    uint8_t* du0 = dc < 0 ? du.data() + adc * (rows - 1) : du.data();
    uint8_t* dv0 = dc < 0 ? dv.data() + adc * (rows - 1) : dv.data();
    EXPECT_TRUE(CopyI420ToYV12(y0, ds, c.height, dy0, du0, dv0, u0, v0, sy, sc, sc));

    auto check = [&](const uint8_t* s0, int32_t ss, const uint8_t* d0, int32_t dstride, int32_t expectRows,
                     int32_t bufferRows) {
      // Source 1952 against destination 1366 gives 1366 luma bytes and 683 chroma bytes; 48
      // against 80 leaves 32 luma bytes of padding that must still hold kGuard.
      const size_t len = std::min<size_t>(std::abs(ss), std::abs(dstride));
      for (int32_t r = 0; r < bufferRows; ++r) {
        const uint8_t* d = convtest::Row(d0, dstride, r);
        for (size_t i = 0; i < static_cast<size_t>(std::abs(dstride)); ++i) {
          const uint8_t want = (r < expectRows && i < len) ? convtest::Row(s0, ss, r)[i] : convtest::kGuard;
          if (d[i] != want) {
            ADD_FAILURE() << "row " << r << " byte " << i;
            // Stopping at the first mismatch keeps a wrong plane to one failure message.
            return;
          }
        }
      }
    };
    check(y0, sy, dy0, ds, c.lumaRows, rows);
    check(u0, sc, du0, dc, c.chromaRows, rows);
    check(v0, sc, dv0, dc, c.chromaRows, rows);
    EXPECT_TRUE(dy.GuardsIntact() && du.GuardsIntact() && dv.GuardsIntact());
  }
}

}  // namespace
