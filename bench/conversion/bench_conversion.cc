// Throughput of the conversion kernels, single thread, as megapixels per second
// and as ratios against baselines measured in the same run: memcpy of the same
// output bytes, and the same conversion by libswscale and by libyuv.
//
// Usage: bench_conversion [seconds per measurement, default 0.25]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "conversion/conversion.h"

#ifdef BENCH_HAVE_SWSCALE
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#endif
#ifdef BENCH_HAVE_LIBYUV
#include <libyuv.h>
#endif

namespace {

// Time budget in seconds for one TimeTogether call, shared by its rounds and functions rather than
// given to each function. main replaces it only with a value above 0 and below 60.
double g_seconds = 0.25;

using Fn = std::function<void()>;

// Seconds per call of each function, measured in interleaved rounds so that a
// change in machine load touches the kernel and its baselines alike; the best
// round of each counts.
std::vector<double> TimeTogether(const std::vector<Fn>& fns) {
  using Clock = std::chrono::steady_clock;
  // An empty function keeps 1e30 in its slot, so results stay lined up with the inputs. Callers
  // have to test the function itself before they use its time.
  std::vector<double> best(fns.size(), 1e30);
  // One untimed call of each first, so that page faults and cold caches of the first run stay out
  // of the rounds.
  for (const Fn& f : fns)
    if (f) f();
  const int rounds = 7;
  // Empty functions count in the divisor too: with 0.25 s and four slots each slice is 0.25 / 7 /
  // 4, about 8.9 ms, even when two slots are skipped.
  const double slice = g_seconds / rounds / static_cast<double>(fns.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < fns.size(); ++i) {
      if (!fns[i]) continue;
      int calls = 0;
      const auto start = Clock::now();
      double elapsed = 0;
      // The body runs before the test, so calls is at least 1 in the division below even when a
      // single call outlasts the slice.
      do {
        fns[i]();
        ++calls;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      } while (elapsed < slice);
      best[i] = std::min(best[i], elapsed / calls);
    }
  }
  return best;
}

struct AlignedBuffer {
  explicit AlignedBuffer(size_t n) : size(n) {
    // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 100
    // bytes become 128. The size field keeps the n asked for.
    data = static_cast<uint8_t*>(std::aligned_alloc(64, (n + 63) / 64 * 64));
    // A fixed pattern that varies from byte to byte, equal in every run: index 0 gives 0x00, index
    // 1 gives 0x9E. Writing it also touches the pages before a kernel is timed.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
  }
  ~AlignedBuffer() { std::free(data); }
  // The destructor frees data, so a copy would free it twice. Picture holds three of these and is
  // therefore passed by reference as well.
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  uint8_t* data;
  size_t size;
};

// A decoded picture as the decoder hands it out: luma rows with edge margins,
// chroma planes at half the luma stride.
struct Picture {
  // Width 1920 gives strides 1984 and 992; width 1366 gives 1430 and 715. The chroma sizes divide
  // by 2 after multiplying by h, which matches h / 2 rows for the even heights used here.
  Picture(int w, int h)
      : width(w),
        height(h),
        strideY(w + 64),
        strideC((w + 64) / 2),
        y(static_cast<size_t>(strideY) * h),
        u(static_cast<size_t>(strideC) * h / 2),
        v(static_cast<size_t>(strideC) * h / 2) {}
  // These stay declared before the buffers: members are initialised in declaration order, and the
  // buffer sizes are computed from the strides.
  int width, height, strideY, strideC;
  AlignedBuffer y, u, v;
};

// One line of the main table. Ratios are baseline time over kernel time, so a kernel at 2 ms
// beside a memcpy at 1 ms stores 0.5.
struct Row {
  std::string kernel;
  std::string size;
  double mps;
  double vsMemcpy, vsSwscale, vsLibyuv;  // < 0: not measured
};

// Measure appends here and main prints after both pictures are done, so the table keeps the order
// of measurement.
std::vector<Row> g_rows;

// The cost of opaque alpha: ARGB32 megapixels per second and RGB32 time / ARGB32 time.
struct AlphaRow {
  std::string kernel, size;
  double mps, vsRgb32;
};
std::vector<AlphaRow> g_alphaRows;

// Measures a kernel beside memcpy of its output bytes and the optional
// libswscale and libyuv equivalents, and records the row.
void Measure(const std::string& kernel, const Picture& p, const Fn& fn, size_t outputBytes, const Fn& sws,
             const Fn& yuv) {
  AlignedBuffer from(outputBytes), to(outputBytes);
  const Fn copy = [&] { std::memcpy(to.data, from.data, outputBytes); };
  // The order of this list fixes the indexes used below: 0 the kernel, 1 memcpy, 2 libswscale, 3
  // libyuv.
  const std::vector<double> t = TimeTogether({fn, copy, sws, yuv});
  // Counts source pixels, whatever the kernel's output size: 1920x1080 is 2.0736 megapixels, so 1
  // ms per call gives 2073.6 MP/s.
  const double mp = double(p.width) * p.height / 1e6;
  g_rows.push_back({kernel, std::to_string(p.width) + "x" + std::to_string(p.height), mp / t[0], t[1] / t[0],
                    sws ? t[2] / t[0] : -1, yuv ? t[3] / t[0] : -1});
}

#ifdef BENCH_HAVE_SWSCALE
// A conversion by libswscale at the same size (its unscaled converters); the
// context lives as long as the returned function.
struct SwsJob {
  SwsJob(const Picture& p, AVPixelFormat from, std::vector<const uint8_t*> src, std::vector<int> srcStride,
         AVPixelFormat to, std::vector<uint8_t*> dst, std::vector<int> dstStride)
      : height(p.height),
        src(std::move(src)),
        srcStride(std::move(srcStride)),
        dst(std::move(dst)),
        dstStride(std::move(dstStride)) {
    ctx = sws_getContext(p.width, p.height, from, p.width, p.height, to, SWS_BILINEAR, nullptr, nullptr, nullptr);
  }
  ~SwsJob() { sws_freeContext(ctx); }
  // The returned function holds this, so the job must outlive each call of it; BenchPicture
  // declares the job in the same block as its Measure call. Without a context the result is an
  // empty function, which ends up as a dash in the table.
  Fn Run() {
    if (!ctx) return Fn();
    return [this] { sws_scale(ctx, src.data(), srcStride.data(), 0, height, dst.data(), dstStride.data()); };
  }
  SwsContext* ctx;
  int height;
  std::vector<const uint8_t*> src;
  std::vector<int> srcStride;
  std::vector<uint8_t*> dst;
  std::vector<int> dstStride;
};
#endif

// Runs each kernel on one source picture and writes into one shared output buffer, so a
// measurement overwrites what the one before it left. Lambdas capture locals by reference and are
// used up before their block ends.
void BenchPicture(int w, int h) {
  Picture p(w, h);
  const size_t pixels = size_t(w) * h;
  // Sized for the largest output, 32-bit RGB at four bytes per pixel.
  AlignedBuffer out(pixels * 4 + 4096);
#ifdef BENCH_HAVE_SWSCALE
  const std::vector<const uint8_t*> i420 = {p.y.data, p.u.data, p.v.data};
  const std::vector<int> i420Strides = {p.strideY, p.strideC, p.strideC};
#endif

  // YV12 copy into a tightly packed buffer.
  uint8_t* yv12 = out.data;
  {
    Fn sws, yuv;
#ifdef BENCH_HAVE_SWSCALE
    // Planes lie back to back without row padding: at 1920x1080 the chroma planes start at bytes
    // 2073600 and 2592000. The kernel below receives the two chroma pointers in the opposite
    // order, but the amount written is the same.
    SwsJob job(p, AV_PIX_FMT_YUV420P, i420, i420Strides, AV_PIX_FMT_YUV420P,
               {yv12, yv12 + pixels, yv12 + pixels + pixels / 4}, {w, w / 2, w / 2});
    sws = job.Run();
#endif
#ifdef BENCH_HAVE_LIBYUV
    yuv = [&] {
      libyuv::I420Copy(p.y.data, p.strideY, p.u.data, p.strideC, p.v.data, p.strideC, yv12, w, yv12 + pixels, w / 2,
                       yv12 + pixels + pixels / 4, w / 2, w, h);
    };
#endif
    Measure(
        "CopyI420ToYV12", p,
        [&] {
          CopyI420ToYV12(p.y.data, w, h, yv12, yv12 + pixels + pixels / 4, yv12 + pixels, p.u.data, p.v.data, p.strideY,
                         p.strideC, p.strideC);
        },
        pixels * 3 / 2, sws, yuv);
  }
  // The destination is the area the copy above wrote, not cleared in between. Empty functions
  // leave both library columns as dashes.
  Measure(
      "BlendCopyI420", p,
      [&] {
        BlendCopyI420(p.y.data, yv12, w, h, yv12 + pixels + pixels / 4, yv12 + pixels, w, p.u.data, p.v.data, p.strideY,
                      p.strideC, p.strideC);
      },
      pixels * 3 / 2, Fn(), Fn());

  {
    Fn sws, yuv;
#ifdef BENCH_HAVE_SWSCALE
    SwsJob job(p, AV_PIX_FMT_YUV420P, i420, i420Strides, AV_PIX_FMT_YUYV422, {out.data}, {2 * w});
    sws = job.Run();
#endif
#ifdef BENCH_HAVE_LIBYUV
    yuv = [&] {
      libyuv::I420ToYUY2(p.y.data, p.strideY, p.u.data, p.strideC, p.v.data, p.strideC, out.data, 2 * w, w, h);
    };
#endif
    Measure(
        "PackI420ToYUY2", p,
        [&] { PackI420ToYUY2(p.y.data, out.data, w, h, 2 * w, p.u.data, p.v.data, p.strideY, p.strideC, p.strideC); },
        pixels * 2, sws, yuv);
  }
  // A quarter of the pixels at two bytes each makes pixels / 2 output bytes. The MP/s figure still
  // counts the full source picture.
  Measure(
      "PackHalfSizeYUY2", p, [&] { PackHalfSizeYUY2(w, h, out.data, w, p.y.data, p.u.data, p.v.data, p.strideY); },
      pixels / 2, Fn(), Fn());
  // Doubled source strides with half the height step over every second row. Output is pixels / 4
  // of luma plus two planes of pixels / 16, together pixels * 3 / 8.
  Measure(
      "CopyHalfSizeYV12", p,
      [&] {
        CopyHalfSizeYV12(w, h / 2, yv12, yv12 + pixels / 4 + pixels / 16, yv12 + pixels / 4, w / 2, p.y.data, p.u.data,
                         p.v.data, 2 * p.strideY, 2 * p.strideC, 2 * p.strideC);
      },
      pixels * 3 / 8, Fn(), Fn());

  // RGB, top-down as delivery does for a negative biHeight.
  for (int bits : {32, 24, 16}) {
    // Rows are packed with no rounding to four bytes: 1366 pixels at 24 bits take 4098 bytes.
    const int stride = w * bits / 8;
    Fn sws, yuv;
#ifdef BENCH_HAVE_SWSCALE
    SwsJob job(p, AV_PIX_FMT_YUV420P, i420, i420Strides,
               bits == 32   ? AV_PIX_FMT_BGRA
               : bits == 24 ? AV_PIX_FMT_BGR24
                            : AV_PIX_FMT_RGB555LE,
               {out.data}, {stride});
    sws = job.Run();
#endif
#ifdef BENCH_HAVE_LIBYUV
    // libyuv names its formats by the little-endian word, so its ARGB is B, G, R, A in memory, the
    // same layout as AV_PIX_FMT_BGRA above.
    yuv = [&] {
      if (bits == 32)
        libyuv::I420ToARGB(p.y.data, p.strideY, p.u.data, p.strideC, p.v.data, p.strideC, out.data, stride, w, h);
      else if (bits == 24)
        libyuv::I420ToRGB24(p.y.data, p.strideY, p.u.data, p.strideC, p.v.data, p.strideC, out.data, stride, w, h);
      else
        libyuv::I420ToARGB1555(p.y.data, p.strideY, p.u.data, p.strideC, p.v.data, p.strideC, out.data, stride, w, h);
    };
#endif
    const std::string name = "ConvertI420ToRGB " + std::to_string(bits);
    // Builds the call to be timed. caps and opaque are copied because they are parameters that end
    // when this returns; stride and bits are held by reference, so the result is good only within
    // this loop pass.
    const auto convert = [&](uint8_t caps, bool opaque = false) {
      return [&, caps, opaque] {
        ConvertI420ToRGBWithCapabilities(caps, w, h, out.data, stride, bits, p.y.data, p.u.data, p.v.data, p.strideY,
                                         1, opaque);
      };
    };
    Measure(name, p, convert(CpuCapabilityByte), pixels * bits / 8, sws, yuv);
    // 1920 is a multiple of 8 and 1366 is not (remainder 6), so these extra rows appear for the
    // larger picture only.
    if (bits != 16 && w % 8 == 0) {
      // The same form held to SSE2, and the non-temporal form that the
      // capability byte never selects.
      LimitSimdWidth(SimdWidth::kSse2);
      Measure(name + " (SSE2 only)", p, convert(CpuCapabilityByte), pixels * bits / 8, sws, yuv);
      // Lifts the limit again, or the measurements that follow would run under the SSE2 limit too.
      LimitSimdWidth(SimdWidth::kAvx2);
      Measure(name + " (SSE form)", p, convert(0x05), pixels * bits / 8, sws, yuv);
      Measure(name + " (table form)", p, convert(0x00), pixels * bits / 8, sws, yuv);
    }
    if (bits == 32) {
      // ARGB32 (opaque alpha) against RGB32 of the same form, timed together.
      struct Form {
        const char* name;
        uint8_t caps;
        SimdWidth width;
      };
      const Form forms[] = {{"", CpuCapabilityByte, SimdWidth::kAvx2},
                            {" (SSE2 only)", CpuCapabilityByte, SimdWidth::kSse2},
                            {" (SSE form)", 0x05, SimdWidth::kAvx2},
                            {" (table form)", 0x00, SimdWidth::kAvx2}};
      for (const Form& form : forms) {
        LimitSimdWidth(form.width);
        // Index 0 is the opaque form and 1 the plain one, so 1.25 ms against 1.00 ms is stored as
        // 0.80.
        const std::vector<double> t = TimeTogether({convert(form.caps, true), convert(form.caps, false)});
        LimitSimdWidth(SimdWidth::kAvx2);
        g_alphaRows.push_back({std::string("ARGB32 vs RGB32") + form.name, std::to_string(w) + "x" + std::to_string(h),
                               double(w) * h / 1e6 / t[0], t[1] / t[0]});
      }
    }
  }

  // Packed YUY2 to bottom-up RGB (nothing in the filter calls these).
  AlignedBuffer yuy2(pixels * 2);
  // Makes the packed input once, outside the timing.
  PackI420ToYUY2(p.y.data, yuy2.data, w, h, 2 * w, p.u.data, p.v.data, p.strideY, p.strideC, p.strideC);
  // Holds for 1920 but not for 1366 (remainder 2), so the second picture adds no YUY2 rows.
  if (w % 4 == 0) {
    for (int bits : {32, 24}) {
      Fn sws, yuv;
#ifdef BENCH_HAVE_SWSCALE
      SwsJob job(p, AV_PIX_FMT_YUYV422, {yuy2.data}, {2 * w}, bits == 32 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24,
                 {out.data}, {w * bits / 8});
      sws = job.Run();
#endif
#ifdef BENCH_HAVE_LIBYUV
      // At 24 bits the function stays empty and the libyuv column shows a dash.
      if (bits == 32) yuv = [&] { libyuv::YUY2ToARGB(yuy2.data, 2 * w, out.data, 4 * w, w, h); };
#endif
      Measure(
          bits == 32 ? "ConvertYUY2ToRGB32" : "ConvertYUY2ToRGB24", p,
          [&] {
            if (bits == 32)
              ConvertYUY2ToRGB32(yuy2.data, out.data, yuy2.data + pixels * 2, 2 * w, 2 * w, 0);
            else
              ConvertYUY2ToRGB24(yuy2.data, out.data, yuy2.data + pixels * 2, 2 * w, 2 * w, 0);
          },
          pixels * bits / 8, sws, yuv);
    }
  }

  // One byte per pixel, so for this row MP/s equals megabytes per second.
  AlignedBuffer frame(pixels);
  Measure(
      "FastMemCopy (one frame)", p, [&] { FastMemCopy(out.data, frame.data, static_cast<uint32_t>(pixels)); }, pixels,
      Fn(), Fn());
}

// Both branches print 11 characters, which keeps the columns under main's header.
void PrintRatio(double r) {
  if (r < 0)
    std::printf(" %10s", "-");
  else
    std::printf(" %10.2f", r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    // atof gives 0 for text that is no number, so such an argument leaves the default in place.
    const double s = std::atof(argv[1]);
    if (s > 0 && s < 60) g_seconds = s;
  }
  // Reads the active width before BenchPicture starts to change the limit.
  std::printf("capability byte 0x%02X, SIMD forms in %s, %.2f s per measurement, single thread\n", CpuCapabilityByte,
              ActiveSimdWidth() == SimdWidth::kAvx2 ? "256-bit AVX2 (where provided) and SSE2" : "SSE2", g_seconds);
  BenchPicture(1920, 1080);
  BenchPicture(1366, 768);
  std::printf("%-32s %-10s %10s %10s %10s %10s\n", "kernel", "size", "MP/s", "x memcpy", "x swscale", "x libyuv");
  for (const Row& r : g_rows) {
    std::printf("%-32s %-10s %10.1f", r.kernel.c_str(), r.size.c_str(), r.mps);
    PrintRatio(r.vsMemcpy);
    PrintRatio(r.vsSwscale);
    PrintRatio(r.vsLibyuv);
    std::printf("\n");
  }
  std::printf(
      "ratios: baseline time / kernel time (above 1: the kernel is faster); memcpy moves the kernel's "
      "output bytes\n");
  std::printf("\n%-32s %-10s %10s %10s\n", "opaque alpha", "size", "MP/s", "x RGB32");
  for (const AlphaRow& r : g_alphaRows)
    std::printf("%-32s %-10s %10.1f %10.3f\n", r.kernel.c_str(), r.size.c_str(), r.mps, r.vsRgb32);
  std::printf("x RGB32: RGB32 time / ARGB32 time of the same form (1: no cost; below 1: ARGB32 is slower)\n");
  return 0;
}
