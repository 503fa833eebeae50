// The kernels that promise a clean MMX register state leave it clean, even when
// the caller's own code left it in use.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "conversion/conversion.h"
#include "test_util.h"

#if defined(__i386__) || defined(__x86_64__)

namespace {

// The x87 tag word: 0xFFFF when every register is empty, as emms leaves it.
uint16_t FpuTagWord() {
  // fnstenv stores 28 bytes in the 32-bit protected-mode layout, where bytes 8 and 9 hold the tag
  // word, low byte first.
  unsigned char environment[28];
  // fnstenv masks the x87 exceptions once it has stored the environment. Loading the same bytes
  // back with fldenv undoes that, so the probe leaves the control word and the tags as it found
  // them.
  __asm__ volatile("fnstenv %0\n\tfldenv %0" : "=m"(environment) : : "memory");
  return static_cast<uint16_t>(environment[8] | (environment[9] << 8));
}

// Any MMX instruction marks the whole register file in use.
void UseMmxRegisters() { __asm__ volatile("pxor %%mm0, %%mm0" : : : "mm0"); }

// Only the tag word and the guard bytes are judged, not the pixels, so the sources can be random
// and the kernels can share their output buffers.
TEST(MmxState, KernelsThatClearItLeaveItClean) {
  const int32_t w = 64, h = 8;
  std::vector<uint8_t> y = convtest::RandomBytes(w * h, 1), u = convtest::RandomBytes(w * h / 4, 2),
                       v = convtest::RandomBytes(w * h / 4, 3);
  // The largest output is 32-bit RGB, 4 * 64 * 8 = 2048 bytes, which fills out exactly. out2
  // doubles as the source of two FastMemCopy calls.
  convtest::GuardedBuffer out(static_cast<size_t>(w) * h * 4), out2(static_cast<size_t>(w) * h),
      out3(static_cast<size_t>(w) * h);
  std::vector<uint8_t> yuy2 = convtest::RandomBytes(2 * w * h, 4);
  uint8_t* d = out.data();
  const struct {
    const char* name;
    std::function<void()> call;
  } kernels[] = {
      {"FastMemCopy MMX", [&] { FastMemCopy(d, y.data(), 200); }},
      {"FastMemCopy SSE2", [&] { FastMemCopyWithCapabilities(0x08, d, out2.data(), 256); }},
      {"FastMemCopy SSE", [&] { FastMemCopyWithCapabilities(0x04, d, out2.data(), 256); }},
      {"CopyI420ToYV12",
       [&] { CopyI420ToYV12(y.data(), w, h, d, out2.data(), out3.data(), u.data(), v.data(), w, w / 2, w / 2); }},
      {"BlendPlane", [&] { BlendPlane(w, d, y.data(), h, w, w); }},
      {"BlendCopyI420",
       [&] { BlendCopyI420(y.data(), d, w, h, out2.data(), out3.data(), w, u.data(), v.data(), w, w / 2, w / 2); }},
      {"PackI420ToYUY2", [&] { PackI420ToYUY2(y.data(), d, w, h, 2 * w, u.data(), v.data(), w, w / 2, w / 2); }},
      {"PackHalfSizeYUY2", [&] { PackHalfSizeYUY2(w, h, d, w, y.data(), u.data(), v.data(), w); }},
      {"CopyHalfSizeYV12",
       [&] {
         // The second argument counts output rows: 4 rows at the doubled luma stride of 128 span
         // the 512 luma bytes.
         CopyHalfSizeYV12(w, h / 2, d, out2.data(), out3.data(), w / 2, y.data(), u.data(), v.data(), 2 * w, w, w);
       }},
      {"ConvertI420ToRGB 32", [&] { ConvertI420ToRGB(w, h, d, 4 * w, 32, y.data(), u.data(), v.data(), w, 0); }},
      {"ConvertI420ToRGB 24", [&] { ConvertI420ToRGB(w - 2, h, d, 3 * w, 24, y.data(), u.data(), v.data(), w, 1); }},
      {"ConvertI420ToRGB 16", [&] { ConvertI420ToRGB(w, h, d, 2 * w, 16, y.data(), u.data(), v.data(), w, 1); }},
      {"ConvertI420ToRGB SSE", [&] {
         ConvertI420ToRGBWithCapabilities(0x05, w, h, d, 4 * w, 32, y.data(), u.data(), v.data(), w, 1);
       }},
      {"ConvertYUY2ToRGB24", [&] { ConvertYUY2ToRGB24(yuy2.data(), d, yuy2.data() + 2 * w * h, 2 * w, 2 * w, 0); }},
      {"ConvertYUY2ToRGB32", [&] { ConvertYUY2ToRGB32(yuy2.data(), d, yuy2.data() + 2 * w * h, 2 * w, 2 * w, 1); }},
  };
  for (const auto& k : kernels) {
    // Dirtied again before each call, so a kernel passes only if it empties the registers itself,
    // and a failure in one kernel doesn't carry over to the next.
    UseMmxRegisters();
    // Without this check, a clean tag word after the call would prove nothing.
    ASSERT_NE(FpuTagWord(), 0xFFFF) << "the MMX state could not be dirtied";
    k.call();
    EXPECT_EQ(FpuTagWord(), 0xFFFF) << k.name << " left the MMX state in use";
  }
  EXPECT_TRUE(out.GuardsIntact() && out2.GuardsIntact() && out3.GuardsIntact());
}

}  // namespace

#endif
